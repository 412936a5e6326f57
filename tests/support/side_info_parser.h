// Test-only reader for side-information chunks and their payloads. It decodes with its own bit
// reader, the bit-serial CRC of crc.h and the pair codes read from spatial/data/pair_tables.txt, so it
// checks the encoder instead of repeating it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

constexpr int kParsedMaxParams = 7;
constexpr int kParsedMaxValues = 100;

// Codewords as bit strings; cells row by row. escape is empty for a table without escape.
struct TextPairTable {
    int lav = 0;
    std::string escape;
    std::vector<std::string> cells;
};

struct TextPairTables {
    TextPairTable table[2][4][9];  // [LAV parity][set][lav]
};

// Path of the committed pair-code data file, found from the test data folder.
std::string PairTableDataPath();
bool LoadTextPairTables(const std::string& path, TextPairTables* out, std::string* error);
// Loaded once from PairTableDataPath(); aborts the test program on failure.
const TextPairTables& CommittedPairTables();

// What the reader must know that the stream does not say.
struct SideInfoLayout {
    int bands = 20;       // parameter bands (20 at 44.1 and 48 kHz, 18 at 32 kHz)
    int levelParams = 5;  // R, C, LFE, Ls, Rs against L
    int lfeParam = 2;     // the LFE parameter carries one value
    int levelHistory[kParsedMaxParams][kParsedMaxValues];
    int coherenceHistory[kParsedMaxValues];
    SideInfoLayout();
};

struct ParsedKind {
    int independent = -1;
    int pcm[kParsedMaxParams] = {};
    int track = -1;                      // -1: not sent (all PCM)
    int option[kParsedMaxParams] = {};   // -1 PCM; 0 FF, 1 FT, 2 TF, 3 TT (track Y: 0 FF, 2 TF)
    int pairing[kParsedMaxParams] = {};  // 0 frequency pairs, 1 time pairs
    int lav[kParsedMaxParams] = {};
    int escapes[kParsedMaxParams] = {};                      // escaped pairs seen
    int values[2][kParsedMaxParams][kParsedMaxValues] = {};  // coded indices, blocks b0 and b1
    int bits = 0;
};

struct ParsedSideInfo {
    int streamKind = 0;
    int gainIndex = 13;
    int configFrame = 0;
    int configValue = -1;
    int headerBits = 0;
    bool hasParameters = false;
    int activity[2][6] = {};
    ParsedKind levels;
    ParsedKind coherence;
    int fineFlag[2] = {-1, -1};   // -1 not sent
    bool fineResolution = false;  // levels coded on 17 steps (fine indices recovered)
    int fineLevels[2][kParsedMaxParams][kParsedMaxValues] = {};
    int fineBits = 0;  // fine flags plus extra bits
    int configBits = 0;
    int dataBits = 0;  // all bits before the padding
    int paddingBits = 0;
};

bool ParseSideInfoPayload(const uint8_t* payload, int bytes, const SideInfoLayout& layout, ParsedSideInfo* out,
                          std::string* error);

// Checks sync, type, length (must equal bytes) and CRC, then parses the payload.
bool ParseSideInfoChunk(const uint8_t* chunk, int bytes, const SideInfoLayout& layout, ParsedSideInfo* out,
                        std::string* error);

}  // namespace kvtest
