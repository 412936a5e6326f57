// Uci: the console program's command-line parameter library. One process-wide table of name/value
// entries, filled from the argument vector, read by name, with help mode and reports on arguments that
// nothing asked for. Diagnostics go to standard error. Single-threaded.
#pragma once

#include <cstdint>
#include <string>

enum UciStatus : int32_t {
    UciOk = 0,
    UciNotRequested = 1,
    UciRangeCheckFailed = 2,
    UciTooFewArguments = 3,
    UciTooManyArguments = 4,
    UciConfigFileNotFound = 5,
    UciTooManyParameters = 6,
    UciExtendedHelpProcessed = 7,
    UciNoEntry = 8,
    UciOutOfMemory = 9,
    UciHelpModeActive = 10,
    UciDestTooShort = 11,
};

struct UciEntry {
    std::string name;          // switch name without its dash, or the decimal index of a bare argument
    std::string value;         // empty for help requests
    int32_t listed = 0;        // 1 once its help line was printed in help mode
    int32_t helpRequest = 0;   // 1 when the name followed -h
    std::string extendedHelp;  // set when a help request is answered
    bool hasExtendedHelp = false;
    int32_t status = UciNotRequested;  // UciNotRequested until the program asks for the entry
    int32_t fromCommandLine = 0;
};

// Capacity of the entry table.
constexpr int32_t kUciMaxEntries = 1000;
// Names are compared over at most this many characters.
constexpr size_t kUciNameCompareLength = 100;

// Fixed description of a status code ("" for 0; "" for codes outside the table).
const char* UciStatusDescription(int32_t status);

int32_t UciInit();
int32_t UciParseArgs(int argc, const char* const* argv);
// Copies at most size - 1 characters of the entry's value into dest (terminated); 11 when the value
// did not fit whole, 8 when there is no entry. Any help text may be null.
int32_t UciGetString(const char* name, const char* shortHelp, const char* extendedHelp, char* dest, int32_t size);
// Reports help requests and unrequested entries, frees the table; in help mode ends the process with
// exit status 0.
int32_t UciDone();
const char* UciNextArg(int argc, const char* const* argv);
int32_t UciAddEntry(const char* name, const char* value, int32_t helpRequest, int32_t fromCommandLine);
UciEntry* UciFindEntry(const char* name);
void UciFreeAll();

// Inspection for tests: entry count (-1 when uninitialised), help mode, entry by position.
int32_t UciEntryCount();
int32_t UciHelpMode();
const UciEntry* UciEntryAt(int32_t index);

// Frees the table and clears help mode: returns the library to its state at process start.
void UciResetForTests();
