/*
 * Holds one process-wide table of command-line entries in g_uci, shared by every function here.
 * UciInit creates it, UciParseArgs fills it from argv starting with argv[0], UciGetString reads
 * values by name and marks them requested, and UciDone reports help requests and unrequested
 * entries, frees the table and ends the process in help mode. -h alone (mode 1) makes each request
 * print a help line; -h followed by names (mode 2) collects extended help for those names instead.
 */
#include "cli/uci.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct UciState {
    std::unique_ptr<std::vector<UciEntry>> table;  // absent before UciInit and after UciFreeAll
    // -1 marks the library as uninitialised, which UciInit checks; otherwise it mirrors the table
    // size.
    int32_t count = -1;
    // Index of the argument UciNextArg last returned; -1 makes the first call yield argv[0].
    int32_t argIndex = -1;
    int32_t helpMode = 0;  // 0 off, 1 after -h, 2 once a switch name followed -h
};

UciState g_uci;

const char* const kStatusText[] = {
    "",
    "Parameter not requested",
    "Range check failed",
    "Too few arguments",
    "Too many arguments",
    "Configfile not found",
    "Too many parameters",
    "Extended help processed",
    "No entry found",
    "Uci out of memory",
    "Help mode active",
    "Dest string too short",
};

// A dash followed by a non-digit: "-if" and a bare "-" are switches, "-5" is a value; an empty
// argument fails at its first byte.
bool IsSwitch(const char* arg) { return arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1])); }

}  // namespace

const char* UciStatusDescription(int32_t status) {
    if (status < 0 || status > UciDestTooShort) return "";
    return kStatusText[status];
}

int32_t UciInit() {
    // Called again without UciFreeAll in between, it frees the table and reports UciOutOfMemory,
    // leaving the library uninitialised.
    if (g_uci.count != -1) {
        UciFreeAll();
        return UciOutOfMemory;
    }
    try {
        g_uci.table = std::make_unique<std::vector<UciEntry>>();
        g_uci.table->reserve(kUciMaxEntries);
    } catch (...) {
        g_uci.table.reset();
        return UciOutOfMemory;
    }
    g_uci.count = 0;
    return UciOk;
}

const char* UciNextArg(int argc, const char* const* argv) {
    ++g_uci.argIndex;
    if (g_uci.argIndex < argc) return argv[g_uci.argIndex];
    return nullptr;
}

int32_t UciAddEntry(const char* name, const char* value, int32_t helpRequest, int32_t fromCommandLine) {
    if (g_uci.table == nullptr) return UciOutOfMemory;
    try {
        UciEntry entry;
        // A null name or value is stored as empty; on allocation failure the table and count stay
        // as they were.
        entry.name = name != nullptr ? name : "";
        entry.value = value != nullptr ? value : "";
        entry.helpRequest = helpRequest;
        entry.fromCommandLine = fromCommandLine;
        g_uci.table->push_back(std::move(entry));
    } catch (...) {
        return UciOutOfMemory;
    }
    g_uci.count = static_cast<int32_t>(g_uci.table->size());
    return UciOk;
}

UciEntry* UciFindEntry(const char* name) {
    if (g_uci.table == nullptr || name == nullptr) return nullptr;
    for (UciEntry& entry : *g_uci.table) {
        // The first match wins, so a name given twice is read from its earlier entry; only the
        // first kUciNameCompareLength characters are compared.
        if (std::strncmp(entry.name.c_str(), name, kUciNameCompareLength) == 0) return &entry;
    }
    return nullptr;
}

int32_t UciParseArgs(int argc, const char* const* argv) {
    if (g_uci.table == nullptr) {
        std::fprintf(stderr, "No internal list available, call UciInit() first!!)");
        std::exit(1);
    }
    int32_t result = UciOk;
    bool sawHelp = false;
    const char* arg = UciNextArg(argc, argv);
    while (arg != nullptr) {
        if (g_uci.count >= kUciMaxEntries) return UciTooManyParameters;
        // Taken before any further UciNextArg call, so a bare argument is named by its own argv
        // position: "prog in.mp3" gives entries "0" and "1".
        int32_t index = g_uci.argIndex;
        if (IsSwitch(arg)) {
            const char* name = arg + 1;
            if (std::strcmp(name, "h") == 0) {
                sawHelp = true;
                g_uci.helpMode = 1;
                arg = UciNextArg(argc, argv);
                // Stops at any dash, negative numbers included; each name becomes a help-request
                // entry with an empty value and moves help mode to 2.
                while (arg != nullptr && arg[0] != '-') {
                    if (g_uci.count >= kUciMaxEntries) return UciTooManyParameters;
                    result = UciAddEntry(arg, "", 1, 1);
                    g_uci.helpMode = 2;
                    arg = UciNextArg(argc, argv);
                }
                continue;  // the argument that starts with a dash is classified anew
            }
            // The value is every following argument up to the next switch, joined by blanks (a dash
            // followed by a digit is a negative number, part of the value). It is kept whole: a
            // shortened file name could name a different file.
            std::string value;
            // Example: "-if my song.mp3 -of x" stores "if" as "my song.mp3"; a switch with nothing
            // after it gets an empty value.
            arg = UciNextArg(argc, argv);
            while (arg != nullptr && !IsSwitch(arg)) {
                if (!value.empty()) value += ' ';
                value += arg;
                arg = UciNextArg(argc, argv);
            }
            result = UciAddEntry(name, value.c_str(), 0, 1);
            continue;
        }
        char indexName[16];
        std::snprintf(indexName, sizeof indexName, "%d", index);
        result = UciAddEntry(indexName, arg, 0, 1);
        arg = UciNextArg(argc, argv);
    }
    // UciHelpModeActive whenever -h appeared, otherwise the status of the last UciAddEntry call.
    return sawHelp ? UciHelpModeActive : result;
}

int32_t UciGetString(const char* name, const char* shortHelp, const char* extendedHelp, char* dest, int32_t size) {
    UciEntry* entry = UciFindEntry(name);
    // Mode 1 only: each switch the program asks for prints one help line, once per name.
    if (g_uci.helpMode == 1 && name != nullptr) {
        bool print = false;
        if (entry == nullptr) {
            // An unknown name is added already requested and listed, so UciDone does not report it
            // and a repeated request prints nothing; entry stays null, so UciNoEntry is still
            // returned.
            if (UciAddEntry(name, "", 0, 0) == UciOk) {
                UciEntry& added = g_uci.table->back();
                added.status = UciOk;
                added.listed = 1;
            }
            print = true;
        } else if (entry->listed == 0) {
            entry->listed = 1;
            print = true;
        }
        if (print) {
            std::fprintf(stderr, "-%s string\t\t", name);
            if (shortHelp != nullptr) {
                std::fprintf(stderr, "%s\n", shortHelp);
            } else {
                std::fprintf(stderr, "\n");
            }
        }
    }
    if (entry == nullptr) return UciNoEntry;
    if (dest == nullptr || size <= 0) return UciDestTooShort;
    size_t length = entry->value.size();
    // Size 4 with value "abcde" copies "abc" and returns UciDestTooShort; a 3-character value fits
    // whole.
    size_t copy = length < static_cast<size_t>(size) - 1 ? length : static_cast<size_t>(size) - 1;
    std::memcpy(dest, entry->value.data(), copy);
    dest[copy] = '\0';
    int32_t status = length >= static_cast<size_t>(size) ? UciDestTooShort : UciOk;
    // Any status but UciNotRequested, a truncated read included, marks the entry as asked for.
    entry->status = status;
    if (entry->helpRequest != 0 && extendedHelp != nullptr) {
        entry->extendedHelp = extendedHelp;
        entry->hasExtendedHelp = true;
    }
    return status;
}

int32_t UciDone() {
    int32_t result = UciOk;
    if (g_uci.table != nullptr) {
        std::vector<UciEntry>& table = *g_uci.table;
        // Starts at 1: entry 0 holds argv[0] unless that looked like a switch.
        for (size_t i = 1; i < table.size(); ++i) {
            const UciEntry& entry = table[i];
            if (entry.helpRequest != 0) {
                if (entry.hasExtendedHelp) {
                    std::fprintf(stderr, "Extended Help for commandline argument -%s:\n%s\n\n", entry.name.c_str(),
                                 entry.extendedHelp.c_str());
                    result = UciExtendedHelpProcessed;
                } else {
                    std::fprintf(stderr, "No extended help available for commandline argument -%s\n",
                                 entry.name.c_str());
                }
            }
            if (entry.status == UciNotRequested) {
                // Reported only when the first entry of that name is unrequested too: a repeated
                // switch whose first occurrence was read passes silently.
                const UciEntry* first = UciFindEntry(entry.name.c_str());
                if (first != nullptr && first->status == UciNotRequested) {
                    std::fprintf(stderr, "***\nIllegal parameter in configuration, no request to %s \"%s\".\n***\n",
                                 entry.name.c_str(), entry.value.c_str());
                    result = UciNotRequested;
                }
            }
        }
    }
    UciFreeAll();
    // Help mode ends the process with status 0 after freeing the table, so the caller continues
    // past UciDone only outside help mode.
    if (g_uci.helpMode != 0) {
        g_uci.helpMode = 0;
        std::fflush(stderr);
        std::exit(0);
    }
    return result;
}

void UciFreeAll() {
    g_uci.table.reset();
    g_uci.count = -1;
    g_uci.argIndex = -1;
}

int32_t UciEntryCount() { return g_uci.count; }
int32_t UciHelpMode() { return g_uci.helpMode; }

const UciEntry* UciEntryAt(int32_t index) {
    if (g_uci.table == nullptr || index < 0 || index >= static_cast<int32_t>(g_uci.table->size())) return nullptr;
    return &(*g_uci.table)[static_cast<size_t>(index)];
}

void UciResetForTests() {
    UciFreeAll();
    g_uci.helpMode = 0;
}
