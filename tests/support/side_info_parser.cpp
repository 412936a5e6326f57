/*
 * Decodes a side-information chunk bit by bit so tests can check what was written.
 * ParseSideInfoChunk checks the chunk's 4-byte header and CRC. ParseSideInfoPayload then reads the
 * payload header and, when parameters follow, the level sets with ParseKind. After that it tries
 * up to four readings of the fine flags, each running ParseTail from the same bit position.
 * ParseKind decodes PCM sets through ReadGroupedPcm and differential sets through ReadPairs, whose
 * codeword tables CommittedPairTables loads once from a text file.
 */
#include "side_info_parser.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "crc.h"
#include "files.h"

namespace kvtest {
namespace {

// Reads bits most significant first, with bits the payload length in bits. Reading past the end
// sets failed and yields 0, so callers can check failed once after a run of reads.
struct Reader {
    const uint8_t* data = nullptr;
    int bits = 0;
    int pos = 0;
    bool failed = false;

    int Bit() {
        if (pos >= bits) {
            failed = true;
            return 0;
        }
        const int b = (data[pos / 8] >> (7 - pos % 8)) & 1;
        ++pos;
        return b;
    }
    // Read(0) returns 0 without touching the stream, which the padding checks rely on.
    uint32_t Read(int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 1) | static_cast<uint32_t>(Bit());
        return v;
    }
};

bool Fail(std::string* error, const std::string& what) {
    if (error != nullptr) *error = what;
    return false;
}

// Grouping of PCM values by level count: values per group and bits for 1..5 values.
void PcmGrouping(int levels, int* group, int bits[6]) {
    static const struct {
        int levels, group, bits[6];
    } kGroups[] = {
        {3, 5, {0, 2, 4, 5, 7, 8}},  {5, 3, {0, 3, 5, 7, 0, 0}},    {9, 5, {0, 4, 7, 10, 13, 16}},
        {11, 2, {0, 4, 7, 0, 0, 0}}, {13, 4, {0, 4, 8, 12, 15, 0}}, {17, 5, {0, 5, 9, 13, 17, 21}},
    };
    for (const auto& g : kGroups) {
        if (g.levels == levels) {
            *group = g.group;
            for (int k = 0; k < 6; ++k) bits[k] = g.bits[k];
            return;
        }
    }
    // A level count missing from the table gets one value per group, in the fewest bits that hold
    // levels - 1: 8 levels give 3 bits.
    int b = 0;
    while ((1 << b) < levels) ++b;
    *group = 1;
    bits[0] = 0;
    bits[1] = b;
    for (int k = 2; k < 6; ++k) bits[k] = 0;
}

// Reads 2 x count values in grouped PCM; values come back interleaved.
bool ReadGroupedPcm(Reader& r, int count, int levels, std::vector<int>* values) {
    int group = 1;
    int bits[6];
    PcmGrouping(levels, &group, bits);
    const int total = 2 * count;
    values->assign(static_cast<size_t>(total), 0);
    // Packs up to `group` values into one base-`levels` number, first value most significant. The
    // last group may be shorter and then uses bits[m]. Example with 8 levels: one value per 3-bit
    // group, so bits 101 give 5.
    for (int pos = 0; pos < total; pos += group) {
        const int m = total - pos < group ? total - pos : group;
        uint32_t number = r.Read(bits[m]);
        for (int t = m - 1; t >= 0; --t) {
            (*values)[static_cast<size_t>(pos + t)] = static_cast<int>(number % static_cast<uint32_t>(levels));
            number /= static_cast<uint32_t>(levels);
        }
        if (number != 0) return false;  // the group's number exceeds levels^m
    }
    return !r.failed;
}

// Reads one run of `count` Huffman-coded pairs (with sign bits and the trailing escape list).
bool ReadPairs(Reader& r, int lav, int set, int count, std::vector<int>* xs, std::vector<int>* ys, int* escapes,
               std::string* error) {
    // A table is picked by LAV parity, set and LAV; a table absent from the file has empty cells.
    const TextPairTable& t = CommittedPairTables().table[lav & 1][set][lav];
    if (t.cells.empty()) return Fail(error, "no table for LAV " + std::to_string(lav));
    xs->assign(static_cast<size_t>(count), 0);
    ys->assign(static_cast<size_t>(count), 0);
    std::vector<int> escaped;
    for (int k = 0; k < count; ++k) {
        std::string word;
        int cell = -1;
        bool isEscape = false;
        // Grows the codeword one bit at a time and tests the escape word before every cell, in
        // linear order. Cells written as E hold the escape word too, so the escape test must come
        // first. Sixteen bits without a match fail.
        while (cell < 0 && !isEscape) {
            if (word.size() >= 16 || r.failed) return Fail(error, "no codeword matches");
            word.push_back(r.Bit() ? '1' : '0');
            if (r.failed) return Fail(error, "payload ends inside a codeword");
            if (!t.escape.empty() && word == t.escape) {
                isEscape = true;
                break;
            }
            for (size_t c = 0; c < t.cells.size(); ++c) {
                if (t.cells[c] == word) {
                    cell = static_cast<int>(c);
                    break;
                }
            }
        }
        if (isEscape) {
            escaped.push_back(k);
            continue;
        }
        // Cells form a (lav+1) x (lav+1) grid. The lower triangle gives an even s and d, the upper
        // one odd values, so s and d share parity and (s+d)/2 and (s-d)/2 are exact. Example for
        // LAV 1: cell 3 is row 1, col 1, which gives s = d = 1 and so x 1, y 0. Cell 1 gives s 0,
        // d 2, and so x 1, y -1 before signs.
        const int row = cell / (lav + 1);
        const int col = cell % (lav + 1);
        int s, d;
        if (row + col <= lav) {
            s = 2 * row;
            d = 2 * col;
        } else {
            s = 2 * (lav - row) + 1;
            d = 2 * (lav - col) + 1;
        }
        // A sign bit follows only for a nonzero s or d, and a negative s flips both.
        const int signS = s != 0 ? r.Bit() : 0;
        const int signD = d != 0 ? r.Bit() : 0;
        if (signD) d = -d;
        if (signS) {
            s = -s;
            d = -d;
        }
        (*xs)[static_cast<size_t>(k)] = (s + d) / 2;
        (*ys)[static_cast<size_t>(k)] = (s - d) / 2;
    }
    // Escaped pairs are filled after the run from one grouped PCM list of 2 x escaped values on
    // 2*lav+1 levels. Each value is shifted by -lav, so it lies in -lav..lav.
    if (!escaped.empty()) {
        std::vector<int> v;
        if (!ReadGroupedPcm(r, static_cast<int>(escaped.size()), 2 * lav + 1, &v))
            return Fail(error, "bad escape list");
        for (size_t e = 0; e < escaped.size(); ++e) {
            (*xs)[static_cast<size_t>(escaped[e])] = v[2 * e] - lav;
            (*ys)[static_cast<size_t>(escaped[e])] = v[2 * e + 1] - lav;
        }
    }
    *escapes += static_cast<int>(escaped.size());
    return r.failed ? Fail(error, "payload ends inside a pair run") : true;
}

// Reads one kind of set for blocks b0 (values[0]) and b1 (values[1]). Levels use
// layout.levelParams parameters, 9 PCM levels, LAV 2..8 and indices 0..8. Coherence uses one
// parameter, 8 PCM levels, LAV 1..7 and indices 0..7.
bool ParseKind(Reader& r, bool levels, const SideInfoLayout& layout, ParsedKind* k, std::string* error) {
    const int start = r.pos;
    const int params = levels ? layout.levelParams : 1;
    const int offset = levels ? 4 : 7;
    k->independent = r.Bit();
    bool anyDifferential = false;
    for (int i = 0; i < params; ++i) {
        k->pcm[i] = r.Bit();
        anyDifferential = anyDifferential || k->pcm[i] == 0;
    }
    // The track bit is sent only when some parameter is differential, and is -1 otherwise.
    k->track = anyDifferential ? r.Bit() : -1;
    for (int i = 0; i < params; ++i) {
        const int n = (levels && i == layout.lfeParam) ? 1 : layout.bands;
        int* v0 = k->values[0][i];
        int* v1 = k->values[1][i];
        if (k->pcm[i]) {
            std::vector<int> v;
            if (!ReadGroupedPcm(r, n, levels ? 9 : 8, &v)) return Fail(error, "bad PCM set");
            for (int j = 0; j < n; ++j) {
                v0[j] = v[static_cast<size_t>(2 * j)];
                v1[j] = v[static_cast<size_t>(2 * j + 1)];
            }
            k->option[i] = -1;
            continue;
        }
        // Option flags: 0 frequency-, 1 time-differential per block.
        bool timeB0 = false, timeB1 = false;
        // With track 0 an independent set omits b0's time flag, which keeps b0
        // frequency-differential.
        if (k->track == 0) {
            if (!k->independent) timeB0 = r.Bit() != 0;
            timeB1 = r.Bit() != 0;
        } else {
            timeB0 = r.Bit() != 0;  // track Y: 0 FF, 1 TF (both sets of block b1)
        }
        k->option[i] = (timeB0 ? 2 : 0) + (timeB1 ? 1 : 0);
        const int tableA = timeB0 ? 1 : 0;
        const int tableB = (k->track == 0 && timeB1) ? 1 : 0;
        // An odd band count forces pairing 1, because pairing 0 splits each block's n values into
        // n/2 pairs.
        k->pairing[i] = (n % 2 == 0) ? r.Bit() : 1;
        const int code = static_cast<int>(r.Read(2));
        const int lav = levels ? 2 * (code + 1) : 2 * code + 1;
        k->lav[i] = lav;
        std::vector<int> A, B;
        // Pairing 0 reads A and B as separate runs of n/2 pairs, using set 0 or 2 according to
        // each run's table flag. Pairing 1 reads one run of n pairs with A in the first and B in
        // the second value of each pair, using set 1 when neither table flag is set and set 3
        // otherwise.
        if (k->pairing[i] == 0) {
            std::vector<int> x, y;
            if (!ReadPairs(r, lav, tableA ? 2 : 0, n / 2, &x, &y, &k->escapes[i], error)) return false;
            for (size_t p = 0; p < x.size(); ++p) {
                A.push_back(x[p]);
                A.push_back(y[p]);
            }
            if (!ReadPairs(r, lav, tableB ? 2 : 0, n / 2, &x, &y, &k->escapes[i], error)) return false;
            for (size_t p = 0; p < x.size(); ++p) {
                B.push_back(x[p]);
                B.push_back(y[p]);
            }
        } else {
            if (!ReadPairs(r, lav, (tableA == 0 && tableB == 0) ? 1 : 3, n, &A, &B, &k->escapes[i], error))
                return false;
        }
        const int* hist = levels ? layout.levelHistory[i] : layout.coherenceHistory;
        // Each band adds its difference to the band before; the first band adds its difference to
        // the offset. Example for levels: differences 1, -2, 0 give 5, 3, 3.
        auto integrate = [&](const std::vector<int>& d, int* v) {
            v[0] = d[0] + offset;
            for (int j = 1; j < n; ++j) v[j] = v[j - 1] + d[static_cast<size_t>(j)];
        };
        if (k->track == 1 && timeB0) {
            // A: b1 against b0, B: b1 against its lower neighbour.
            integrate(B, v1);
            for (int j = 0; j < n; ++j) v0[j] = v1[j] - A[static_cast<size_t>(j)];
        } else {
            // A time-differential b0 adds A to the layout's history. On track 0, a
            // time-differential b1 adds B to b0.
            if (timeB0) {
                for (int j = 0; j < n; ++j) v0[j] = hist[j] + A[static_cast<size_t>(j)];
            } else {
                integrate(A, v0);
            }
            if (k->track == 0 && timeB1) {
                for (int j = 0; j < n; ++j) v1[j] = v0[j] + B[static_cast<size_t>(j)];
            } else {
                integrate(B, v1);
            }
        }
        const int maxIndex = levels ? 8 : 7;
        for (int j = 0; j < n; ++j) {
            if (v0[j] < 0 || v0[j] > maxIndex || v1[j] < 0 || v1[j] > maxIndex)
                return Fail(error, "index out of range");
        }
    }
    k->bits = r.pos - start;
    return r.failed ? Fail(error, "payload ends inside a parameter set") : true;
}

// The part after the level sets: fine flags and extra bits, configuration byte, coherence sets,
// padding. present[b]: whether block b's fine flag is sent.
bool ParseTail(Reader r, const SideInfoLayout& layout, const bool present[2], ParsedSideInfo* out, std::string* error) {
    // r is taken by value, so every reading tried by ParseSideInfoPayload starts from the same
    // position.
    const int start = r.pos;
    int flags[2] = {-1, -1};
    for (int b = 0; b < 2; ++b) {
        for (int i = 0; i < layout.levelParams; ++i) {
            const int n = i == layout.lfeParam ? 1 : layout.bands;
            // Every band starts at fine index 8, which is 2 x coarse index 4, so blocks without
            // extra bits still get values.
            for (int j = 0; j < n; ++j) out->fineLevels[b][i][j] = 8;
        }
        if (!present[b]) continue;
        flags[b] = r.Bit();
        if (flags[b] != 1) continue;
        for (int i = 0; i < layout.levelParams; ++i) {
            const int n = i == layout.lfeParam ? 1 : layout.bands;
            for (int j = 0; j < n; ++j) {
                const int c = out->levels.values[b][i][j];
                if (c == 4) continue;
                const int bit = r.Bit();
                // A coarse index other than 4 takes one bit toward 8. Example: 3 with bit 1 gives
                // 7, and 6 with bit 1 gives 11.
                out->fineLevels[b][i][j] = c < 4 ? 2 * c + bit : 2 * c - bit;
            }
        }
    }
    // Flags that are sent all carry the same resolution.
    if (flags[0] >= 0 && flags[1] >= 0 && flags[0] != flags[1]) return Fail(error, "fine flags differ");
    // An unsent flag is -1 and counts as nonzero here, so fine resolution holds when every sent
    // flag is 1, and also when no flag is sent.
    const bool fine = flags[0] != 0 && flags[1] != 0;
    out->fineBits = r.pos - start;
    out->fineFlag[0] = flags[0];
    out->fineFlag[1] = flags[1];
    out->fineResolution = fine;
    if (out->configFrame) {
        out->configValue = r.Bit();
        if (r.Read(7) != 0) return Fail(error, "configuration byte is not value + 7 zero bits");
        out->configBits = 8;
    }
    if (r.failed) return Fail(error, "payload ends before the coherence sets");
    if (!ParseKind(r, false, layout, &out->coherence, error)) return false;
    out->dataBits = r.pos;
    const int rest = r.bits - r.pos;
    // Fewer than 8 bits may remain, as zero padding to the byte boundary.
    if (rest >= 8) return Fail(error, "bytes left after the coherence sets");
    if (r.Read(rest) != 0) return Fail(error, "padding bits are not zero");
    out->paddingBits = rest;
    return true;
}

}  // namespace

// History starts at the same values that frequency-differential runs integrate from: 4 for levels
// and 7 for coherence.
SideInfoLayout::SideInfoLayout() {
    for (auto& p : levelHistory) {
        for (int& v : p) v = 4;
    }
    for (int& v : coherenceHistory) v = 7;
}

std::string PairTableDataPath() { return SourcePath("spatial/data/pair_tables.txt"); }

bool LoadTextPairTables(const std::string& path, TextPairTables* out, std::string* error) {
    if (!FileExists(path)) return Fail(error, "cannot open " + path);
    const Bytes text = ReadFile(path);
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string line;
    int group = -1, set = -1, tables = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "Even" || first == "Odd") {
            // "Even LAV, set N (...)"
            std::string lavWord, setWord;
            // A group line sets the parity (0 Even, 1 Odd) and the set for the tables after it. A
            // table line before any group line fails.
            words >> lavWord >> setWord >> set;
            if (lavWord != "LAV," || setWord != "set" || set < 0 || set > 3) return Fail(error, "bad line: " + line);
            group = first == "Even" ? 0 : 1;
            continue;
        }
        // "- LAV L (S x S), no escape: cells" or "- LAV L (S x S), escape BITS: cells"
        const size_t colon = line.find(':');
        if (first != "-" || group < 0 || colon == std::string::npos) return Fail(error, "bad line: " + line);
        TextPairTable t;
        std::string lavWord;
        words >> lavWord >> t.lav;
        if (lavWord != "LAV" || t.lav < 1 || t.lav > 8 || (t.lav & 1) != group)
            return Fail(error, "bad table: " + line);
        const std::string head = line.substr(0, colon);
        const size_t esc = head.rfind("escape ");
        if (head.find("no escape") == std::string::npos) {
            if (esc == std::string::npos) return Fail(error, "no escape field: " + line);
            t.escape = head.substr(esc + 7);
            if (t.escape.empty() || t.escape.find_first_not_of("01") != std::string::npos) {
                return Fail(error, "bad escape: " + line);
            }
        }
        std::istringstream cells(line.substr(colon + 1));
        std::string cell;
        while (cells >> cell) {
            // "/" only separates cells. An E cell takes the escape codeword.
            if (cell == "/") continue;
            if (cell != "E" && cell.find_first_not_of("01") != std::string::npos)
                return Fail(error, "bad cell: " + cell);
            if (cell == "E" && t.escape.empty()) return Fail(error, "escape cell without escape: " + line);
            t.cells.push_back(cell == "E" ? t.escape : cell);
        }
        if (static_cast<int>(t.cells.size()) != (t.lav + 1) * (t.lav + 1))
            return Fail(error, "bad cell count: " + line);
        out->table[group][set][t.lav] = t;
        ++tables;
    }
    // Four LAVs per parity, two parities and four sets give 32. The count is of table lines, so a
    // repeated table overwrites the earlier one and still counts again.
    if (tables != 32) return Fail(error, "expected 32 tables, found " + std::to_string(tables));
    return true;
}

const TextPairTables& CommittedPairTables() {
    // The tables are loaded once on first use. Bad data aborts the test program, since no pair run
    // can be read without the tables.
    static const TextPairTables tables = [] {
        TextPairTables t;
        std::string error;
        if (!LoadTextPairTables(PairTableDataPath(), &t, &error)) {
            std::fprintf(stderr, "pair tables: %s\n", error.c_str());
            std::abort();
        }
        return t;
    }();
    return tables;
}

bool ParseSideInfoPayload(const uint8_t* payload, int bytes, const SideInfoLayout& layout, ParsedSideInfo* out,
                          std::string* error) {
    *out = ParsedSideInfo{};
    Reader r;
    r.data = payload;
    r.bits = bytes * 8;
    // The header starts with bit 0. Then a 1 marks stream kind 1. Otherwise a 0, the 3-bit value 2
    // and a 1 marker give kind 2, which adds an optional 7-bit gain index (13 when absent).
    if (r.Bit() != 0) return Fail(error, "first header bit is not 0");
    if (r.Bit() == 1) {
        out->streamKind = 1;
    } else {
        if (r.Read(3) != 2) return Fail(error, "stream kind field is not 2");
        if (r.Bit() != 1) return Fail(error, "stream kind marker is not 1");
        out->streamKind = 2;
        out->gainIndex = r.Bit() ? static_cast<int>(r.Read(7)) : 13;
    }
    if (r.Bit() != 1) return Fail(error, "header marker bit is not 1");
    // Configuration code 1 must be followed by the 6-bit value 2 and a 0 bit. It marks a
    // configuration frame, whose tail then carries a configuration byte.
    const uint32_t config = r.Read(3);
    if (config == 1) {
        if (r.Read(6) != 2 || r.Bit() != 0) return Fail(error, "bad configuration header");
        out->configFrame = 1;
    } else if (config != 0) {
        return Fail(error, "bad configuration field");
    }
    if (r.Read(6) != 3) return Fail(error, "header does not end with 000011");
    if (r.failed) return Fail(error, "payload shorter than its header");
    out->headerBits = r.pos;
    if (r.bits - r.pos < 8) {
        // Header only (downmix-only frames).
        out->dataBits = r.pos;
        out->paddingBits = r.bits - r.pos;
        if (r.Read(out->paddingBits) != 0) return Fail(error, "padding bits are not zero");
        return true;
    }
    out->hasParameters = true;
    for (int b = 0; b < 2; ++b) {
        for (int c = 0; c < 6; ++c) out->activity[b][c] = r.Bit();
    }
    ParsedKind levels;
    const int levelStart = r.pos;
    if (!ParseKind(r, true, layout, &levels, error)) return false;
    // Adds the 12 activity bits read just before the set.
    levels.bits = r.pos - levelStart + 12;
    out->levels = levels;

    // Whether a block's fine flag is sent follows from the indices only when the levels were coded
    // on 17 steps; after a fall back to 9 steps a block without visible extra bits may still carry a
    // 0 flag. Try the readings and keep the one that parses to the end.
    int count[2] = {0, 0};
    // count[b] is the number of bands of block b whose coarse index is not 4, that is, the bands
    // that carry an extra bit when the flag is 1.
    for (int b = 0; b < 2; ++b) {
        for (int i = 0; i < layout.levelParams; ++i) {
            const int n = i == layout.lfeParam ? 1 : layout.bands;
            for (int j = 0; j < n; ++j) count[b] += levels.values[b][i][j] != 4 ? 1 : 0;
        }
    }
    std::string firstError;
    for (int h = 0; h < 4; ++h) {
        bool present[2];
        bool skip = false;
        for (int b = 0; b < 2; ++b) {
            // Bit b of h makes block b's flag sent even without extra bits. Example: with counts 3
            // and 0, h 0 tries a flag for b0 only and h 2 flags for both, while h 1 and h 3 would
            // repeat those readings.
            present[b] = count[b] > 0 || ((h >> b) & 1);
            if (count[b] > 0 && ((h >> b) & 1)) skip = true;  // same reading as h without the bit
        }
        if (skip) continue;
        // Each reading parses into a copy, so a failed reading leaves *out untouched; the first
        // consistent reading wins.
        ParsedSideInfo trial = *out;
        std::string e;
        if (!ParseTail(r, layout, present, &trial, &e)) {
            if (firstError.empty())
                firstError = e;
            else
                firstError += " / " + e;
            continue;
        }
        // A flag sent for a block without extra bits can only be the 0 of the coarse fall-back.
        bool consistent = true;
        for (int b = 0; b < 2; ++b) {
            if (count[b] == 0 && present[b] && trial.fineFlag[b] != 0) consistent = false;
        }
        if (trial.fineResolution) {
            for (int b = 0; b < 2; ++b) {
                if (count[b] == 0 && present[b]) consistent = false;
            }
        }
        if (!consistent) continue;
        *out = trial;
        return true;
    }
    return Fail(error, firstError.empty() ? "no consistent reading of the fine flags" : firstError);
}

bool ParseSideInfoChunk(const uint8_t* chunk, int bytes, const SideInfoLayout& layout, ParsedSideInfo* out,
                        std::string* error) {
    if (bytes < 4) return Fail(error, "chunk shorter than its header");
    if (chunk[0] != 0xCF) return Fail(error, "bad sync byte");
    if ((chunk[1] >> 4) != 3) return Fail(error, "bad chunk type");
    // The 8-bit length spans the low nibble of byte 1 and the high nibble of byte 2 and counts the
    // whole chunk, header included. Example: bytes 0x31, 0x4A give length 20. The 12-bit CRC in
    // the rest of bytes 2 and 3 must equal Crc12 over the payload.
    const int length = ((chunk[1] & 0xF) << 4) | (chunk[2] >> 4);
    if (length != bytes) return Fail(error, "length field " + std::to_string(length) + " != " + std::to_string(bytes));
    const uint32_t crc = static_cast<uint32_t>(((chunk[2] & 0xF) << 8) | chunk[3]);
    if (Crc12(chunk + 4, bytes - 4) != crc) return Fail(error, "CRC mismatch");
    return ParseSideInfoPayload(chunk + 4, bytes - 4, layout, out, error);
}

}  // namespace kvtest
