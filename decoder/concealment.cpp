/*
 * Keeps, for each output channel, a ring of four slots holding the last correctly decoded
 * long-block granules, and rebuilds a lost granule from that ring. Store copies the spectrum and
 * side information into the slot at nextSlot and marks the channel's average as stale. Conceal
 * rebuilds the average from the three newest slots the first time it is needed, then fills the
 * spectrum band by band. Both channels share one random generator and one sign register, so the
 * concealed values depend on the order of Conceal calls across the two channels.
 */
#include "decoder/concealment.h"

#include <cmath>
#include <cstring>

namespace {

constexpr int32_t kModulus = 1000000000;
constexpr int32_t kSeed = 161803398;
constexpr int32_t kLongBands = 22;
constexpr int32_t kLines = 576;

// Granule and channel must each be 0 or 1. Store and Conceal do nothing for any other index or for
// a null spectrum.
bool ValidChannel(int32_t granule, int32_t channel) {
    return granule >= 0 && granule < 2 && channel >= 0 && channel < 2;
}

}  // namespace

void SubtractiveRandom::Reset() {
    std::memset(table, 0, sizeof(table));
    inext = 0;
    inextp = 0;
    initialised = false;
    // Restoring the seed makes the same sequence of Next calls repeat after every Reset.
    idum = 42;
}

float SubtractiveRandom::Next() {
    // The first call after Reset builds the table from idum. After that, idum is not read again
    // until the next Reset.
    if (!initialised) {
        initialised = true;
        const int32_t magnitude = idum < 0 ? -idum : idum;
        int32_t mj = kSeed - magnitude;
        if (mj < 0) mj = -mj;
        mj %= kModulus;
        table[55] = mj;
        int32_t mk = 1;
        // Fill the table in the order 21, 42, 8, ... (stride 21 modulo 55) to spread the seed.
        for (int32_t i = 1; i <= 54; ++i) {
            const int32_t ii = (21 * i) % 55;
            table[ii] = mk;
            mk = mj - mk;
            if (mk < 0) mk += kModulus;
            mj = table[ii];
        }
        // Four warm-up passes.
        for (int32_t k = 1; k <= 4; ++k) {
            for (int32_t i = 1; i <= 55; ++i) {
                table[i] -= table[1 + (i + 30) % 55];
                if (table[i] < 0) table[i] += kModulus;
            }
        }
        inext = 0;
        inextp = 31;
        idum = 1;
    }
    // inext and inextp start 31 apart and step cyclically over 1..55. Each call replaces
    // table[inext] by the difference of the two entries, kept in [0, 10^9) by adding the modulus.
    if (++inext == 56) inext = 1;
    if (++inextp == 56) inextp = 1;
    int32_t mj = table[inext] - table[inextp];
    if (mj < 0) mj += kModulus;
    table[inext] = mj;
    return static_cast<float>(mj * 1.0e-9);
}

void ErrorConcealment::Reset() {
    std::memset(channels, 0, sizeof(channels));
    random.Reset();
    signRegister = kSignRegisterSeed;
}

void ErrorConcealment::Tap(bool conceal, const Layer3FrameInfo& info, Layer3SideInfo& side, float* spectrum,
                           int32_t granule, int32_t channel) {
    if (conceal) {
        Conceal(info, side, spectrum, granule, channel);
    } else {
        Store(info, side, spectrum, granule, channel);
    }
}

void ErrorConcealment::Store(const Layer3FrameInfo& /*info*/, const Layer3SideInfo& side, const float* spectrum,
                             int32_t granule, int32_t channel) {
    if (!ValidChannel(granule, channel) || spectrum == nullptr) return;
    const Layer3GranuleInfo& gi = side.ch[channel].gr[granule];
    // Short blocks are not kept: their lines are ordered by window, and a long-block history makes the
    // better stand-in.
    if (gi.block_type == 2) return;
    Channel& ch = channels[channel];
    ConcealmentSlot& slot = ch.slots[ch.nextSlot];
    std::memcpy(slot.spectrum, spectrum, sizeof(slot.spectrum));
    slot.spectrum[0] = 0.0f;
    slot.info = gi;
    slot.energiesValid = 0;
    // A new slot makes the average stale. Repeated concealments with no Store in between reuse the
    // same average without recomputing it.
    ch.average.energiesValid = 0;
    ch.nextSlot = (ch.nextSlot + 1) % kHistory;
}

void ErrorConcealment::UpdateAverage(Channel& ch, const Layer3FrameInfo& info) {
    ConcealmentSlot& avg = ch.average;
    // The three most recent slots; the oldest (nextSlot itself) is left out.
    const float* a = ch.slots[(ch.nextSlot + 1) % kHistory].spectrum;
    const float* b = ch.slots[(ch.nextSlot + 2) % kHistory].spectrum;
    const float* c = ch.slots[(ch.nextSlot + 3) % kHistory].spectrum;
    for (int32_t i = 0; i < kLines; ++i) {
        avg.spectrum[i] = (std::fabs(a[i]) + std::fabs(b[i]) + std::fabs(c[i])) * 0.33333334f;
    }
    const int16_t* borders = info.bands != nullptr ? info.bands->longBorders : nullptr;
    for (int32_t band = 0; band < kLongBands; ++band) {
        float energy = 0.0f;
        if (borders != nullptr) {
            for (int32_t i = borders[band]; i < borders[band + 1]; ++i) energy += avg.spectrum[i] * avg.spectrum[i];
        }
        avg.bandEnergy[band] = energy;
    }
    avg.energiesValid = 1;
}

// A random sign from the shift register: negative while its top bit is clear.
float ErrorConcealment::NextSign() {
    if ((signRegister & 0x80000000u) == 0) {
        signRegister <<= 1;
        return -1.0f;
    }
    signRegister = ((signRegister ^ 9u) << 1) | 1u;
    return 1.0f;
}

void ErrorConcealment::Conceal(const Layer3FrameInfo& info, Layer3SideInfo& side, float* spectrum, int32_t granule,
                               int32_t channel) {
    if (!ValidChannel(granule, channel) || spectrum == nullptr) return;
    Channel& ch = channels[channel];
    if (!ch.average.energiesValid) UpdateAverage(ch, info);

    Layer3GranuleInfo& gi = side.ch[channel].gr[granule];
    // The side information comes from the newest slot, the one before nextSlot; after a Reset that
    // slot is all zeros.
    gi = ch.slots[(ch.nextSlot + kHistory - 1) % kHistory].info;

    std::memset(spectrum, 0, kLines * sizeof(float));
    if (info.bands == nullptr) {
        gi.nonzeroCount = 1;
        gi.hybridSubbands = 0;
        return;
    }
    const int16_t* borders = info.bands->longBorders;
    for (int32_t band = 0; band < kLongBands; ++band) {
        const float target = ch.average.bandEnergy[band];
        const int32_t start = borders[band];
        const int32_t end = borders[band + 1];
        // A band whose averaged energy is 0 or NaN is skipped and stays silent.
        if (!(target > 0.0f)) continue;  // lines stay 0
        float sum = 0.0f;
        for (int32_t i = start; i < end; ++i) {
            // Band 0 keeps the average's magnitudes with random signs; every other band gets
            // uniform noise in [-0.5, 0.5).
            const float v = band == 0 ? ch.average.spectrum[i] * NextSign() : random.Next() - 0.5f;
            spectrum[i] = v;
            sum += v * v;
        }
        if (sum != 0.0f) {
            // Scaling makes the band's energy equal the target. For example, target 4 and noise
            // energy 1 give scale 2, and 1 x 2^2 = 4.
            const float scale = std::sqrt(target / sum);
            for (int32_t i = start; i < end; ++i) spectrum[i] *= scale;
        }
    }
    // Transform only the subbands below the last long band (0..22) of the concealed granule.
    gi.nonzeroCount = borders[kLongBands];
    gi.hybridSubbands = 22;
}
