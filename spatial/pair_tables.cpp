/*
 * Looks up a pair-code table by LAV and table set, after a bounds check.
 */
#include "spatial/pair_tables.h"

const PairTable* pairTableFor(int lav, int tableSet) {
    if (lav < 0 || lav > 8 || tableSet < 0 || tableSet > 3) return nullptr;
    // The LAV's parity picks the even or odd table family, and a slot with no cells gives nullptr.
    const PairTable& t = kPairTables[lav & 1][tableSet][lav];
    return t.cells != nullptr ? &t : nullptr;
}
