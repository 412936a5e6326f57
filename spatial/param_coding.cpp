#include "spatial/param_coding.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "spatial/pair_tables.h"

namespace {

struct PcmGrouping {
    int group;
    int bits[6];  // bits[m]: width of a group of m values
};

PcmGrouping pcmGroupingFor(int levels) {
    switch (levels) {
    case 3: return {5, {0, 2, 4, 5, 7, 8}};
    case 5: return {3, {0, 3, 5, 7, 0, 0}};
    case 9: return {5, {0, 4, 7, 10, 13, 16}};
    case 11: return {2, {0, 4, 7, 0, 0, 0}};
    case 13: return {4, {0, 4, 8, 12, 15, 0}};
    case 17: return {5, {0, 5, 9, 13, 17, 21}};
    default: {
        int bits = 0;
        while ((1 << bits) < levels && bits < 30) ++bits;
        return {1, {0, bits, 0, 0, 0, 0}};
    }
    }
}

// A pair whose cell lies outside the table (values beyond the LAV) or a LAV without a table
// sends only its sign bits.
const PairCode* cellFor(const PairTable* t, int row, int col) {
    if (t == nullptr || row < 0 || col < 0 || row > t->lav || col > t->lav) return nullptr;
    return &t->cells[row * (t->lav + 1) + col];
}

bool isEscape(const PairTable* t, const PairCode* cell) {
    return t->escape.length != 0 && cell->code == t->escape.code && cell->length == t->escape.length;
}

}  // namespace

int foldPair(int lav, int x, int y, int* row, int* col, uint32_t* signs) {
    int s = x + y;
    int d = x - y;
    int count = 0;
    uint32_t bits = 0;
    if (s != 0) {
        bits = (bits << 1) | (s < 0 ? 1u : 0u);
        ++count;
        if (s < 0) {
            s = -s;
            d = -d;
        }
    }
    if (d != 0) {
        bits = (bits << 1) | (d < 0 ? 1u : 0u);
        ++count;
        d = std::abs(d);
    }
    if (s % 2 == 0) {
        *row = s / 2;
        *col = d / 2;
    } else {
        *row = lav - s / 2;
        *col = lav - d / 2;
    }
    *signs = bits;
    return count;
}

int groupedPcmBits(int count, int levels) {
    const PcmGrouping g = pcmGroupingFor(levels);
    const int values = 2 * count;
    return g.bits[g.group] * (values / g.group) + g.bits[values % g.group];
}

void writeGroupedPcm(BitWriter& w, const int* P, const int* Q, int count, int levels) {
    const PcmGrouping g = pcmGroupingFor(levels);
    const int values = 2 * count;
    for (int pos = 0; pos < values; pos += g.group) {
        const int m = values - pos < g.group ? values - pos : g.group;
        uint32_t number = 0;
        for (int t = 0; t < m; ++t) {
            const int index = pos + t;
            const int v = (index % 2 == 0) ? P[index / 2] : Q[index / 2];
            number = number * static_cast<uint32_t>(levels) + static_cast<uint32_t>(v);
        }
        putBits(w, number, g.bits[m]);
    }
}

namespace {

constexpr uint16_t kEscapeCost = 0x8000;  // marks a pair sent as an escape; the low bits are its code length

// Bits one pair costs in table t: its code and sign bits, or only the escape code (flagged), or only the
// sign bits when the pair has no cell.
uint16_t pairCost(const PairTable* t, int lav, int x, int y) {
    int row = 0, col = 0;
    uint32_t signs = 0;
    const int signCount = foldPair(lav, x, y, &row, &col, &signs);
    const PairCode* cell = cellFor(t, row, col);
    if (cell == nullptr) return static_cast<uint16_t>(signCount);
    if (isEscape(t, cell)) return static_cast<uint16_t>(kEscapeCost | cell->length);
    return static_cast<uint16_t>(cell->length + signCount);
}

// The cost of every pair within the LAV for every table, looked up by the bit counting that tries each
// coding option of every frame.
constexpr int kCostLavs = 9;
constexpr int kCostSide = 2 * (kCostLavs - 1) + 1;

// Calls visit(lav, set, table, x, y, at) for every pair within every LAV of the tables, `at` being the
// pair's index in the lookup rows of [kCostLavs][4][kCostSide * kCostSide].
template <class Visit>
void forEachPairWithinLav(Visit visit) {
    for (int lav = 0; lav < kCostLavs; ++lav) {
        for (int set = 0; set < 4; ++set) {
            const PairTable* t = pairTableFor(lav, set);
            for (int x = -lav; x <= lav; ++x) {
                for (int y = -lav; y <= lav; ++y) visit(lav, set, t, x, y, (x + lav) * (2 * lav + 1) + (y + lav));
            }
        }
    }
}

struct PairCostTables {
    uint16_t cost[kCostLavs][4][kCostSide * kCostSide];
    PairCostTables() {
        forEachPairWithinLav([this](int lav, int set, const PairTable* t, int x, int y, int at) {
            cost[lav][set][at] = pairCost(t, lav, x, y);
        });
    }
};

const PairCostTables& pairCostTables() {
    static const PairCostTables tables;
    return tables;
}

// What writePairs writes for one pair within the LAV, looked up: the code followed by its sign bits as one
// word, or the escape code alone, or the sign bits alone when the pair has no cell.
enum class PairWordKind : uint8_t { kCode, kEscape, kNoCell };

struct PairWord {
    uint32_t word;
    uint8_t length;
    PairWordKind kind;
};

struct PairWordTables {
    PairWord word[kCostLavs][4][kCostSide * kCostSide];
    PairWordTables() {
        forEachPairWithinLav([this](int lav, int set, const PairTable* t, int x, int y, int at) {
            int row = 0, col = 0;
            uint32_t signs = 0;
            const int signCount = foldPair(lav, x, y, &row, &col, &signs);
            const PairCode* cell = cellFor(t, row, col);
            PairWord& pw = word[lav][set][at];
            if (cell == nullptr) {
                pw = {signs, static_cast<uint8_t>(signCount), PairWordKind::kNoCell};
            } else if (isEscape(t, cell)) {
                pw = {cell->code, cell->length, PairWordKind::kEscape};
            } else {
                pw = {(static_cast<uint32_t>(cell->code) << signCount) | signs,
                      static_cast<uint8_t>(cell->length + signCount), PairWordKind::kCode};
            }
        });
    }
};

const PairWordTables& pairWordTables() {
    static const PairWordTables tables;
    return tables;
}

}  // namespace

int countPairBits(int lav, int tableSet, const int* x, const int* y, int stride, int count) {
    const PairTable* t = pairTableFor(lav, tableSet);
    const uint16_t* lookup =
        (lav >= 0 && lav < kCostLavs && tableSet >= 0 && tableSet < 4) ? pairCostTables().cost[lav][tableSet] : nullptr;
    int bits = 0;
    int escaped = 0;
    for (int k = 0; k < count; ++k) {
        const int xv = x[k * stride], yv = y[k * stride];
        const uint16_t c = (lookup != nullptr && xv >= -lav && xv <= lav && yv >= -lav && yv <= lav)
                               ? lookup[(xv + lav) * (2 * lav + 1) + (yv + lav)]
                               : pairCost(t, lav, xv, yv);
        bits += c & (kEscapeCost - 1);
        escaped += c >> 15;
    }
    if (escaped > 0) bits += groupedPcmBits(escaped, 2 * lav + 1);
    return bits;
}

void writePairs(BitWriter& w, int lav, int tableSet, const int* x, const int* y, int stride, int count) {
    const PairTable* t = pairTableFor(lav, tableSet);
    int escX[kMaxSetValues];
    int escY[kMaxSetValues];
    int escaped = 0;
    const PairWord* words =
        (lav >= 0 && lav < kCostLavs && tableSet >= 0 && tableSet < 4) ? pairWordTables().word[lav][tableSet] : nullptr;
    for (int k = 0; k < count; ++k) {
        const int xv = x[k * stride], yv = y[k * stride];
        if (words != nullptr && xv >= -lav && xv <= lav && yv >= -lav && yv <= lav) {
            const PairWord& pw = words[(xv + lav) * (2 * lav + 1) + (yv + lav)];
            // One write of code and signs puts the same bits as two. Near the end of the buffer the two could
            // differ (one alone may fit), but a frame that overflows the writer is discarded either way.
            if (pw.kind == PairWordKind::kNoCell && (lav & 1)) std::fputs("Wrong LAV!\n", stderr);
            putBits(w, pw.word, pw.length);
            if (pw.kind == PairWordKind::kEscape && escaped < kMaxSetValues) {
                escX[escaped] = xv + lav;
                escY[escaped] = yv + lav;
                ++escaped;
            }
            continue;
        }
        int row = 0, col = 0;
        uint32_t signs = 0;
        const int signCount = foldPair(lav, xv, yv, &row, &col, &signs);
        const PairCode* cell = cellFor(t, row, col);
        if (cell == nullptr) {
            if (lav & 1) std::fputs("Wrong LAV!\n", stderr);
            putBits(w, signs, signCount);
        } else if (isEscape(t, cell)) {
            putBits(w, cell->code, cell->length);
            if (escaped < kMaxSetValues) {
                escX[escaped] = x[k * stride] + lav;
                escY[escaped] = y[k * stride] + lav;
                ++escaped;
            }
        } else {
            putBits(w, cell->code, cell->length);
            putBits(w, signs, signCount);
        }
    }
    if (escaped > 0) writeGroupedPcm(w, escX, escY, escaped, 2 * lav + 1);
}

int chooseLav(int n, const int* X, const int* Y, int kind) {
    int lav = 2;
    for (int k = 0; k < n; ++k) {
        if (std::abs(X[k]) > lav) lav = std::abs(X[k]);
        if (std::abs(Y[k]) > lav) lav = std::abs(Y[k]);
    }
    if (kind == kKindLevels) {
        if (lav % 2 != 0) ++lav;
    } else if (lav % 2 == 0) {
        ++lav;
    }
    return lav;
}

int choosePairing(int n, const int* A, const int* B, int tableA, int tableB, int lav, int* pairing) {
    const int base = 2 + (n % 2 == 0 ? 1 : 0);
    const int timeSet = (tableA == 0 && tableB == 0) ? 1 : 3;
    const int timeCost = base + countPairBits(lav, timeSet, A, B, 1, n);
    if (n % 2 == 0) {
        const int freqCost = base + countPairBits(lav, tableA ? 2 : 0, A, A + 1, 2, n / 2) +
                             countPairBits(lav, tableB ? 2 : 0, B, B + 1, 2, n / 2);
        if (freqCost < timeCost) {
            *pairing = 0;
            return freqCost;
        }
    }
    *pairing = 1;
    return timeCost;
}

void writeDifferentialSets(int n, BitWriter& w, const int* A, const int* B, int tableA, int tableB, int lav,
                           int pairing) {
    if (n % 2 == 0) {
        putBits(w, static_cast<uint32_t>(pairing), 1);
    } else {
        pairing = 1;  // an odd count cannot be cut into frequency pairs
    }
    const int lavCode = (lav % 2 == 0) ? lav / 2 - 1 : lav / 2;
    putBits(w, static_cast<uint32_t>(lavCode) & 3u, 2);
    if (pairing == 0) {
        writePairs(w, lav, tableA ? 2 : 0, A, A + 1, 2, n / 2);
        writePairs(w, lav, tableB ? 2 : 0, B, B + 1, 2, n / 2);
    } else {
        writePairs(w, lav, (tableA == 0 && tableB == 0) ? 1 : 3, A, B, 1, n);
    }
}

int splitFineIndices(int centre, uint8_t* bits, int* values, int n) {
    int count = 0;
    for (int k = 0; k < n; ++k) {
        int v = values[k];
        if (v != centre) bits[count++] = static_cast<uint8_t>(v & 1);
        if (v > centre) v += v & 1;
        values[k] = v >> 1;
    }
    return count;
}

namespace {

// Differential options in write order: track X FF, FT, TF, TT, then track Y FF, TF.
enum OptionId { kXFF, kXFT, kXTF, kXTT, kYFF, kYTF, kOptionCount };

struct KindPass {
    int params = 0;
    int n[kMaxParamsPerKind] = {};
    int values[kCoderBlocks][kMaxParamsPerKind][kMaxSetValues] = {};
    int dF[kCoderBlocks][kMaxParamsPerKind][kMaxSetValues] = {};
    int dT[kCoderBlocks][kMaxParamsPerKind][kMaxSetValues] = {};
    int pcmCost[kMaxParamsPerKind] = {};
    bool valid[kMaxParamsPerKind][kOptionCount] = {};
    int cost[kMaxParamsPerKind][kOptionCount] = {};
    int lav[kMaxParamsPerKind][kOptionCount] = {};
    int pairing[kMaxParamsPerKind][kOptionCount] = {};
    int minimum[2][kMaxParamsPerKind] = {};
    int total[2] = {};
};

struct OptionSets {
    const int* A;
    const int* B;
    int tableA;
    int tableB;
};

OptionSets optionSets(const KindPass& p, int i, int option) {
    switch (option) {
    case kXFF: return {p.dF[0][i], p.dF[1][i], 0, 0};
    case kXFT: return {p.dF[0][i], p.dT[1][i], 0, 1};
    case kXTF: return {p.dT[0][i], p.dF[1][i], 1, 0};
    case kXTT: return {p.dT[0][i], p.dT[1][i], 1, 1};
    case kYFF: return {p.dF[0][i], p.dF[1][i], 0, 0};
    default: return {p.dT[1][i], p.dF[1][i], 1, 0};  // both of block b1
    }
}

// Bits of `count` pairs within the LAV, looked up in one cost table, as countPairBits counts them; the count
// stops once it reaches limit (every pair adds bits and the escape list only more), returning a value at least
// limit.
int countPairsUpTo(const uint16_t* lookup, int lav, const int* x, const int* y, int stride, int count, int limit) {
    const int side = 2 * lav + 1;
    int bits = 0;
    int escaped = 0;
    for (int k = 0; k < count; ++k) {
        const uint16_t c = lookup[(x[k * stride] + lav) * side + (y[k * stride] + lav)];
        bits += c & (kEscapeCost - 1);
        escaped += c >> 15;
        if (bits >= limit) return bits;
    }
    if (escaped > 0) bits += groupedPcmBits(escaped, side);
    return bits;
}

// A cost that never wins: the option was found to cost at least what it had to beat.
constexpr int kCannotWin = 1 << 30;

// The four differential sets of one parameter (0: frequency-differential block 0, 1: frequency-differential
// block 1, 2: time-differential block 0, 3: time-differential block 1) and what the options share of their
// costs: each set's largest magnitude (the options' LAVs follow from them) and the bits of a set's frequency
// pairs at a LAV, counted once.
struct ParameterSets {
    const PairCostTables* tables;
    const int* values[4];
    int largest[4];
    int freqBits[4][kCostLavs];  // -1 until counted in full
};

// The sets each option codes, in OptionId order.
constexpr int kOptionSets[kOptionCount][2] = {{0, 1}, {0, 3}, {2, 1}, {2, 3}, {0, 1}, {3, 1}};

int frequencyPairBits(ParameterSets& ps, int set, int lav, int n, int limit) {
    int& cached = ps.freqBits[set][lav];
    if (cached >= 0) return cached;
    const int bits =
        countPairsUpTo(ps.tables->cost[lav][set < 2 ? 0 : 2], lav, ps.values[set], ps.values[set] + 1, 2, n / 2, limit);
    if (bits < limit) cached = bits;  // counted in full
    return bits;
}

// What choosePairing returns for sets a and b, with the same pairing, when that is below limit; kCannotWin
// otherwise. Either pairing's count stops as soon as it cannot decide the result.
int setsCost(ParameterSets& ps, int a, int b, int n, int lav, int limit, int* pairing) {
    const int tableA = a < 2 ? 0 : 1, tableB = b < 2 ? 0 : 1;
    if (lav >= kCostLavs) return choosePairing(n, ps.values[a], ps.values[b], tableA, tableB, lav, pairing);
    const int base = 2 + (n % 2 == 0 ? 1 : 0);
    const int room = limit - base;  // what the pairs must cost less than
    if (room <= 0) return kCannotWin;
    const int timeSet = (tableA == 0 && tableB == 0) ? 1 : 3;
    const int time = countPairsUpTo(ps.tables->cost[lav][timeSet], lav, ps.values[a], ps.values[b], 1, n, room);
    // Frequency pairs are taken only when strictly cheaper than time pairs (and than room).
    int best = time < room ? time : room;
    bool frequency = false;
    if (n % 2 == 0) {
        const int bitsA = frequencyPairBits(ps, a, lav, n, best);
        if (bitsA < best) {
            const int bitsB = frequencyPairBits(ps, b, lav, n, best - bitsA);
            if (bitsA + bitsB < best) {
                best = bitsA + bitsB;
                frequency = true;
            }
        }
    }
    if (!frequency && time >= room) return kCannotWin;
    *pairing = frequency ? 0 : 1;
    return base + best;
}

// Costs every option of every parameter, as choosePairing and chooseLav do, and each track's cheapest coding.
// Options are costed in write order against the cheapest coding found so far on their track: one that cannot
// cost strictly less is not taken (ties go to PCM, then to the earlier option), so its count stops early and
// its cost is kCannotWin, never equal to the minimum.
void runPass(const SpatialEncoderContext& ctx, int kind, KindPass& p) {
    const int offset = kind == kKindLevels ? 4 : 7;
    const int pcmLevels = kind == kKindLevels ? 9 : 8;
    // Only one block pair per frame, so it is always the first pair.
    const bool independentFirst = ctx.independentFrames != 0;
    p.total[0] = p.total[1] = 0;
    const PairCostTables& tables = pairCostTables();
    for (int i = 0; i < p.params; ++i) {
        const int n = p.n[i];
        const uint8_t* history = kind == kKindLevels ? ctx.levelHistory[i] : ctx.coherenceHistory;
        for (int b = 0; b < kCoderBlocks; ++b) {
            const int* v = p.values[b][i];
            p.dF[b][i][0] = v[0] - offset;
            for (int k = 1; k < n; ++k) p.dF[b][i][k] = v[k] - v[k - 1];
            if (b == 1) {
                for (int k = 0; k < n; ++k) p.dT[1][i][k] = v[k] - p.values[0][i][k];
            } else if (!ctx.independentFrames) {
                for (int k = 0; k < n; ++k) p.dT[0][i][k] = v[k] - history[k];
            }
        }
        p.pcmCost[i] = groupedPcmBits(n, pcmLevels);

        ParameterSets ps;
        ps.tables = &tables;
        ps.values[0] = p.dF[0][i];
        ps.values[1] = p.dF[1][i];
        ps.values[2] = p.dT[0][i];
        ps.values[3] = p.dT[1][i];
        for (int set = 0; set < 4; ++set) {
            int largest = 0;
            if (set != 2 || !independentFirst) {
                for (int k = 0; k < n; ++k) largest = std::max(largest, std::abs(ps.values[set][k]));
            }
            ps.largest[set] = largest;
            for (int& bits : ps.freqBits[set]) bits = -1;
        }

        const int flagsX = independentFirst ? 1 : 2;
        int minimum[2] = {p.pcmCost[i], p.pcmCost[i]};  // [0] track X, [1] track Y
        int sharedFF = kCannotWin;                      // the sets' cost of FF, which both tracks code alike
        for (int o = 0; o < kOptionCount; ++o) {
            const bool needsTimeB0 = (o == kXTF || o == kXTT);
            p.valid[i][o] = !(needsTimeB0 && independentFirst);
            if (!p.valid[i][o]) continue;
            int flags = 1;
            if (o == kXFF || o == kXFT) flags = flagsX;
            if (o == kXTF || o == kXTT) flags = 2;
            int& trackMinimum = minimum[o <= kXTT ? 0 : 1];
            const int a = kOptionSets[o][0], b = kOptionSets[o][1];
            // chooseLav: the largest magnitude, at least 2, made even for levels and odd for coherence.
            int lav = std::max(2, std::max(ps.largest[a], ps.largest[b]));
            if ((kind == kKindLevels) == (lav % 2 != 0)) ++lav;
            p.lav[i][o] = lav;
            int cost = kCannotWin;
            if (o == kYFF && sharedFF != kCannotWin) {
                cost = sharedFF;
                p.pairing[i][o] = p.pairing[i][kXFF];
            } else {
                cost = setsCost(ps, a, b, n, lav, trackMinimum - flags, &p.pairing[i][o]);
            }
            if (o == kXFF) sharedFF = cost;
            p.cost[i][o] = cost == kCannotWin ? kCannotWin : cost + flags;
            if (p.cost[i][o] < trackMinimum) trackMinimum = p.cost[i][o];
        }
        p.minimum[0][i] = minimum[0];
        p.minimum[1][i] = minimum[1];
        p.total[0] += minimum[0];
        p.total[1] += minimum[1];
    }
}

void writeOptionFlags(BitWriter& w, int option, int track, bool independentFirst) {
    switch (option) {
    case kXFF:
    case kYFF:
        if (!(track == 0 && independentFirst)) putBits(w, 0, 1);
        if (track == 0) putBits(w, 0, 1);
        break;
    case kXFT:
        if (!independentFirst) putBits(w, 0, 1);
        putBits(w, 1, 1);
        break;
    case kXTF:
    case kYTF:
        putBits(w, 1, 1);
        if (track == 0) putBits(w, 0, 1);
        break;
    default: putBits(w, 3, 2); break;
    }
}

}  // namespace

int encodeParameterSets(BitWriter& w, SpatialEncoderContext& ctx, int kind) {
    const SpatialAnalysis& a = ctx.analysis;
    const bool levels = kind == kKindLevels;
    const int bands = a.paramBands.bandCount < kMaxSetValues ? a.paramBands.bandCount : kMaxSetValues;
    const int lfeParam = lfeParameterIndex(a);

    KindPass pass;  // about 18 KB of working storage, no allocation
    pass.params = levels ? (a.levelParams < kMaxParamsPerKind ? a.levelParams : kMaxParamsPerKind) : 1;
    for (int i = 0; i < pass.params; ++i) pass.n[i] = (levels && i == lfeParam) ? 1 : bands;

    // Levels start from the fine indices, split into a 9-step index and one extra bit per value.
    uint8_t extraBits[kCoderBlocks][kMaxParamsPerKind][kMaxSetValues] = {};
    int extraCount[kCoderBlocks][kMaxParamsPerKind] = {};
    int blockExtra[kCoderBlocks] = {};
    int extraTotal = 0;
    for (int b = 0; b < kCoderBlocks; ++b) {
        for (int i = 0; i < pass.params; ++i) {
            for (int k = 0; k < pass.n[i]; ++k) {
                pass.values[b][i][k] = levels ? ctx.blocks[b].fine[i][k] : ctx.blocks[b].coherence[k];
            }
            if (levels) {
                extraCount[b][i] = splitFineIndices(8, extraBits[b][i], pass.values[b][i], pass.n[i]);
                blockExtra[b] += extraCount[b][i];
            }
        }
        extraTotal += blockExtra[b];
    }

    runPass(ctx, kind, pass);
    int track = pass.total[0] > pass.total[1] ? 1 : 0;
    int fine = levels ? 1 : 0;
    ParameterSetStats& stats = ctx.stats[levels ? 0 : 1];
    stats.firstPassTotal = pass.total[track];
    stats.extraBitTotal = extraTotal;
    if (levels && pass.total[track] + extraTotal > ctx.bitBudget) {
        // Too big for the budget: code the indices of the 9-step quantiser instead.
        fine = 0;
        for (int b = 0; b < kCoderBlocks; ++b) {
            for (int i = 0; i < pass.params; ++i) {
                for (int k = 0; k < pass.n[i]; ++k) pass.values[b][i][k] = ctx.blocks[b].coarse[i][k];
            }
        }
        runPass(ctx, kind, pass);
        track = pass.total[0] > pass.total[1] ? 1 : 0;
    }

    const bool independentFirst = ctx.independentFrames != 0;
    int counted = 0;
    if (levels) {
        for (int b = 0; b < kCoderBlocks; ++b) {
            for (int c = 0; c < 6; ++c) putBits(w, ctx.blocks[b].activity[c] ? 1u : 0u, 1);
        }
        counted += 12;
    }
    putBits(w, ctx.independentFrames ? 1u : 0u, 1);
    counted += 1;
    bool anyDifferential = false;
    bool pcm[kMaxParamsPerKind] = {};
    for (int i = 0; i < pass.params; ++i) {
        pcm[i] = pass.pcmCost[i] == pass.minimum[track][i];
        putBits(w, pcm[i] ? 1u : 0u, 1);
        anyDifferential = anyDifferential || !pcm[i];
    }
    counted += pass.params;
    if (anyDifferential) {
        putBits(w, static_cast<uint32_t>(track), 1);
        counted += 1;
    }
    for (int i = 0; i < pass.params; ++i) {
        counted += pass.minimum[track][i];
        if (pcm[i]) {
            writeGroupedPcm(w, pass.values[0][i], pass.values[1][i], pass.n[i], levels ? 9 : 8);
            continue;
        }
        const int first = track == 0 ? kXFF : kYFF;
        const int last = track == 0 ? kXTT : kYTF;
        for (int o = first; o <= last; ++o) {
            if (!pass.valid[i][o] || pass.cost[i][o] != pass.minimum[track][i]) continue;
            const OptionSets s = optionSets(pass, i, o);
            writeOptionFlags(w, o, track, independentFirst);
            writeDifferentialSets(pass.n[i], w, s.A, s.B, s.tableA, s.tableB, pass.lav[i][o], pass.pairing[i][o]);
            break;
        }
    }
    if (levels) {
        // The flag is sent for every block that had extra bits in the fine pass, also when the coarse
        // indices were coded instead (then it is 0).
        for (int b = 0; b < kCoderBlocks; ++b) {
            if (blockExtra[b] == 0) continue;
            putBits(w, static_cast<uint32_t>(fine), 1);
            counted += 1;
            if (!fine) continue;
            for (int i = 0; i < pass.params; ++i) {
                for (int k = 0; k < extraCount[b][i]; ++k) putBits(w, extraBits[b][i][k], 1);
                counted += extraCount[b][i];
            }
        }
    }
    for (int i = 0; i < pass.params; ++i) {
        for (int k = 0; k < pass.n[i]; ++k) {
            const uint8_t v = static_cast<uint8_t>(pass.values[1][i][k]);
            if (levels) {
                ctx.levelHistory[i][k] = v;
            } else {
                ctx.coherenceHistory[k] = v;
            }
        }
    }
    stats.countedBits = counted;
    stats.fine = fine;
    stats.track = track;
    return 1;
}
