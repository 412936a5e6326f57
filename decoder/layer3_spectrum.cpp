/*
 * Runs the Layer III spectral steps on one granule's arrays, using tables built once on first use.
 * Requantize turns the Huffman integers into scaled floats. PrepareIntensity fills channel 1's
 * last-band entries, which ProcessStereo then reads. ProcessStereo applies mid/side, intensity or
 * a mono downmix band by band, and then gives both granule records the larger of each data count.
 * ReorderShortBlocks interleaves short-window lines. ReduceAliasing runs the butterflies across
 * subband boundaries and sets hybridSubbands for the later stages.
 */
#include "decoder/layer3_spectrum.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

#include "decoder/mpeg_tables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Filled by its constructor when Tables() first runs, and read-only after that. Every table is
// indexed directly by a small integer taken from the bitstream or from side information.
struct SpectrumTables {
    float gain[128];
    float pow43[128];
    float signedPow43[255];  // index v + 127: sign(v) |v|^(4/3) for |v| < 128
    float isLeft[7];         // MPEG-1 intensity ratios kL[p], kR[p]
    float isRight[7];
    float isMpeg2[2][16];  // 2^(-i/4) and 2^(-i/2)
    float cs[8];
    float ca[8];
    SpectrumTables() {
        for (int i = 0; i < 128; ++i) {
            // Each index step of 4 halves the gain, so gain[0] is 32768 and gain[8] is 8192.
            gain[i] = static_cast<float>(32768.0 * std::pow(2.0, -i / 4.0));
            pow43[i] = static_cast<float>(std::pow(static_cast<double>(i), 4.0 / 3.0));
        }
        // Offset by 127 so a signed value indexes it directly: v = -3 reads entry 124, which holds
        // -pow43[3], about -4.327.
        for (int v = -127; v <= 127; ++v) signedPow43[v + 127] = v < 0 ? -pow43[-v] : pow43[v];
        for (int p = 0; p < 7; ++p) {
            if (p == 6) {
                isLeft[p] = 1.0f;
                isRight[p] = 0.0f;
                continue;
            }
            // With t = tan(p·pi/12), the two ratios always sum to 1: p = 0 gives 0 and 1, and p =
            // 3 gives t = 1, so 0.5 and 0.5. Position 6 is set above as the limit 1 and 0, because
            // tan(pi/2) is not finite.
            const double t = std::tan(p * kPi / 12.0);
            isLeft[p] = static_cast<float>(t / (1.0 + t));
            isRight[p] = static_cast<float>(1.0 / (1.0 + t));
        }
        for (int i = 0; i < 16; ++i) {
            // The row is chosen by intensityScale & 1; for i = 2, row 0 holds about 0.707 and row
            // 1 holds 0.5.
            isMpeg2[0][i] = static_cast<float>(std::pow(2.0, -i / 4.0));
            isMpeg2[1][i] = static_cast<float>(std::pow(2.0, -i / 2.0));
        }
        for (int i = 0; i < 8; ++i) {
            const double c = kAliasCi[i];
            const double sq = std::sqrt(1.0 + c * c);
            cs[i] = static_cast<float>(1.0 / sq);
            // Stored as magnitudes (c is negative): the butterfly below subtracts where the standard adds
            // c / sqrt(1 + c^2).
            ca[i] = static_cast<float>(-c / sq);
        }
    }
};

// A function-local static, built on the first call and shared by every later call.
const SpectrumTables& Tables() {
    static const SpectrumTables t;
    return t;
}

// Falls back to std::pow in double for magnitudes of 128 or more, then restores the sign; v = -200
// gives -(200^(4/3)).
inline float Pow43(int32_t v, const SpectrumTables& t) {
    const int32_t a = v < 0 ? -v : v;
    const float m = a < 128 ? t.pow43[a] : static_cast<float>(std::pow(static_cast<double>(a), 4.0 / 3.0));
    return v < 0 ? -m : m;
}

// Writes out[k] = sign(v)·|v|^(4/3) · gain[g] for k in [from, to). Adding 127 in unsigned
// arithmetic makes values below -127 wrap to huge indices, so a single compare sends both v = -128
// and v = 128 to Pow43.
void RequantizeLines(const int32_t* values, float* out, int32_t from, int32_t to, int32_t g, const SpectrumTables& t) {
    if (g < 0 || g > 127) {
        // Outside the gain table the band is silenced rather than extrapolated.
        for (int32_t k = from; k < to; ++k) out[k] = 0.0f;
        return;
    }
    const float gain = t.gain[g];
    for (int32_t k = from; k < to; ++k) {
        const int32_t v = values[k];
        const uint32_t idx = static_cast<uint32_t>(v + 127);
        out[k] = (idx < 255u ? t.signedPow43[idx] : Pow43(v, t)) * gain;
    }
}

// The gain is 32768·2^(-index/4), so this index gives
// 2^((global_gain-210)/4)·2^(-(scalefac_scale+1)(sf+pretab)/2). For example, global_gain 200 with
// a scalefactor of 0 gives index 10. An index outside 0..127 makes RequantizeLines zero the band.
int32_t LongGainIndex(const Layer3GranuleInfo& gi, const Layer3Scalefactors& sf, int32_t band) {
    const int32_t pre = gi.preflag && band < 22 ? kPretab[band] : 0;
    return 2 * ((gi.scalefac_scale + 1) * (sf.longSf[band] + pre)) - gi.global_gain + 210;
}

// Each subblock_gain step adds 8 to the index, which divides that window's gain by 4.
int32_t ShortGainIndex(const Layer3GranuleInfo& gi, const Layer3Scalefactors& sf, int32_t band, int32_t w) {
    return 2 * ((gi.scalefac_scale + 1) * sf.shortSf[w][band] + 4 * gi.subblock_gain[w]) - gi.global_gain + 210;
}

void RequantizeShortBands(const int32_t* values, float* out, int32_t first, int32_t count, const Layer3GranuleInfo& gi,
                          const Layer3Scalefactors& sf, const int16_t* shortB, const SpectrumTables& t) {
    for (int32_t b = first; b < count; ++b) {
        const int32_t width = shortB[b + 1] - shortB[b];
        for (int32_t w = 0; w < 3; ++w) {
            const int32_t start = 3 * shortB[b] + w * width;
            RequantizeLines(values, out, start, start + width, ShortGainIndex(gi, sf, b, w), t);
        }
    }
}

}  // namespace

// The index is masked to 0..127, so 130 reads entry 2.
float Layer3Gain(int32_t index) { return Tables().gain[index & 127]; }

void Requantize(const int32_t* values, float* spectrum, const Layer3GranuleInfo& gi, const Layer3Scalefactors& sf,
                const Layer3FrameInfo& info) {
    const SpectrumTables& t = Tables();
    const int16_t* longB = info.bands->longBorders;
    const int16_t* shortB = info.bands->shortBorders;
    const bool shortBlock = gi.window_switching_flag && gi.block_type == 2;
    // Lines that no band loop reaches stay at zero.
    std::fill(spectrum, spectrum + 576, 0.0f);
    if (!shortBlock) {
        for (int32_t b = 0; b < gi.longSfbCount && b < 22; ++b)
            RequantizeLines(values, spectrum, longB[b], longB[b + 1], LongGainIndex(gi, sf, b), t);
    } else if (!gi.mixed_block_flag) {
        RequantizeShortBands(values, spectrum, 0, std::min(gi.shortSfbCount, 13), gi, sf, shortB, t);
    } else {
        // In a mixed block, the long part has 8 bands for MPEG-1 and 6 for MPEG-2/2.5, and the
        // short part resumes at short band 3.
        const int32_t longBands = info.mpeg1 ? 8 : 6;
        for (int32_t b = 0; b < longBands; ++b)
            RequantizeLines(values, spectrum, longB[b], longB[b + 1], LongGainIndex(gi, sf, b), t);
        // A longOnly granule has its data in the long part, so the short bands keep their zeros.
        if (!gi.longOnly) RequantizeShortBands(values, spectrum, 3, std::min(gi.shortSfbCount, 13), gi, sf, shortB, t);
    }
    // Clears everything from the first line after the last non-zero value; a negative count is
    // treated as 0.
    for (int32_t k = std::max(gi.nonzeroCount, 0); k < 576; ++k) spectrum[k] = 0.0f;
}

// Acts only on two-channel joint-stereo frames with the intensity bit set. When channel 1's data
// fills all 21 long bands (or 12 short bands in a window), the spare band gets position 0 and
// limit 1, so it is intensity-decoded with position 0. Otherwise it copies band 20's (or 11's)
// position and limit.
void PrepareIntensity(const Layer3GranuleInfo& gi0, const Layer3GranuleInfo& gi1, const Layer3FrameInfo& info,
                      Layer3Scalefactors& sf1) {
    if (info.channels != 2 || info.mode != 1 || !(info.modeExtension & 1)) return;
    auto prepareLong = [&]() {
        if (gi1.longSfbCount == 21) {
            sf1.longSf[21] = 0;
            sf1.isLimitLong[21] = 1;
        } else {
            sf1.longSf[21] = sf1.longSf[20];
            sf1.isLimitLong[21] = sf1.isLimitLong[20];
        }
    };
    if (gi0.window_switching_flag && gi0.block_type == 2) {
        // A mixed block needs both the long entry and the short entries.
        if (gi0.mixed_block_flag) prepareLong();
        for (int32_t w = 0; w < 3; ++w) {
            if (gi1.shortSfbCountWindow[w] == 12) {
                sf1.shortSf[w][12] = 0;
                sf1.isLimitShort[12] = 1;
            } else {
                sf1.shortSf[w][12] = sf1.shortSf[w][11];
                sf1.isLimitShort[12] = sf1.isLimitShort[11];
            }
        }
    } else {
        prepareLong();
    }
}

namespace {

// 1/sqrt(2) in double: the float sum or difference is widened, multiplied in double and rounded to float once.
constexpr double kInvSqrt2 = 0.70710678118654752440;

inline float TimesInvSqrt2(float x) { return static_cast<float>(static_cast<double>(x) * kInvSqrt2); }

// The same for four lanes: each half widened to double, multiplied and rounded back to float, so every lane
// gives the scalar bits.
inline __m128 TimesInvSqrt2(__m128 x) {
    const __m128d scale = _mm_set1_pd(kInvSqrt2);
    const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(x), scale));
    // movehl brings the upper two lanes down for the second conversion, and movelh joins the two
    // halves in the original lane order.
    const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), scale));
    return _mm_movelh_ps(low, high);
}

// Holds the per-granule settings every band shares: l and r are channels 0 and 1, and in mono mode
// only l is written.
struct StereoContext {
    float* l;
    float* r;
    bool ms;
    bool is;
    bool mono;
    bool mpeg1;
    int32_t intensityScale;
    const SpectrumTables* t;
};

// Without mid/side and without mono, both channels are left untouched.
void MidSideOrLeftRight(const StereoContext& c, int32_t from, int32_t to) {
    if (c.ms) {
        if (c.mono) {
            // For mono, (L+R)/2 = ((m+s)+(m-s))/(2·sqrt2) = m/sqrt2, so the side channel is not
            // needed.
            for (int32_t k = from; k < to; ++k) c.l[k] = TimesInvSqrt2(c.l[k]);
        } else {
            // Four lines at a time, each with the scalar operations (the two channels never overlap).
            int32_t k = from;
            // Whole groups of four first; the scalar loop below handles the 0 to 3 remaining
            // lines.
            for (; k + 4 <= to; k += 4) {
                const __m128 m = _mm_loadu_ps(c.l + k);
                const __m128 s = _mm_loadu_ps(c.r + k);
                _mm_storeu_ps(c.l + k, TimesInvSqrt2(_mm_add_ps(m, s)));
                _mm_storeu_ps(c.r + k, TimesInvSqrt2(_mm_sub_ps(m, s)));
            }
            for (; k < to; ++k) {
                const float m = c.l[k];
                const float s = c.r[k];
                c.l[k] = TimesInvSqrt2(m + s);
                c.r[k] = TimesInvSqrt2(m - s);
            }
        }
    } else if (c.mono) {
        for (int32_t k = from; k < to; ++k) c.l[k] = (c.l[k] + c.r[k]) * 0.5f;
    }
}

// Intensity decoding of one band with position p; false when p is not an intensity position.
bool Intensity(const StereoContext& c, int32_t from, int32_t to, int32_t p) {
    if (c.mpeg1) {
        // Positions 7..15 are not intensity-coded (ISO/IEC 11172-3 2.4.3.4.9.3).
        if (p < 0 || p >= 7) return false;
        const float kl = c.t->isLeft[p];
        const float kr = c.t->isRight[p];
        for (int32_t k = from; k < to; ++k) {
            const float x = c.l[k];
            if (c.mono) {
                // Because kL + kR is 1, the mono average of the two outputs is x/2.
                c.l[k] = x * 0.5f;
            } else {
                c.l[k] = x * kl;
                c.r[k] = x * kr;
            }
        }
        return true;
    }
    // Odd positions attenuate the left channel and even positions the right: p = 5 gives index 3,
    // so with scale row 0 the left is x·2^(-3/4) (about 0.595x) and the right is x. p = 0 gives 1
    // for both channels.
    const int32_t idx = (p & 1) ? (p + 1) / 2 : p / 2;
    // Position 31 and above maps past the table and returns false, so the caller falls back to
    // mid/side or left/right.
    if (p < 0 || idx > 15) return false;
    const float f = c.t->isMpeg2[c.intensityScale & 1][idx];
    for (int32_t k = from; k < to; ++k) {
        const float x = c.l[k];
        if (c.mono) {
            // This is the average of the two outputs, (f·x + x)/2.
            c.l[k] = x * (1.0f + f) * 0.5f;
        } else if (p & 1) {
            c.l[k] = x * f;
            c.r[k] = x;
        } else {
            c.l[k] = x;
            c.r[k] = x * f;
        }
    }
    return true;
}

// Bands below start lie where channel 1 still carries its own data, and a position equal to the
// band's limit marks the band as not intensity-coded; both cases take the mid/side or left/right
// path, as does a position that Intensity rejects.
void StereoBand(const StereoContext& c, int32_t from, int32_t to, int32_t band, int32_t start, int32_t p,
                int32_t limit) {
    if (band < start || (c.is && p == limit) || !c.is) {
        MidSideOrLeftRight(c, from, to);
        return;
    }
    if (!Intensity(c, from, to, p)) MidSideOrLeftRight(c, from, to);
}

// After stereo processing, either channel may hold data wherever the other one did, so both
// records get the larger of each count. This keeps later steps that read per-channel counts from
// cutting off lines.
void MergeCounts(Layer3GranuleInfo& gi0, Layer3GranuleInfo& gi1) {
    gi0.nonzeroCount = std::max(gi0.nonzeroCount, gi1.nonzeroCount);
    gi0.longSfbCount = std::max(gi0.longSfbCount, gi1.longSfbCount);
    gi0.shortSfbCount = std::max(gi0.shortSfbCount, gi1.shortSfbCount);
    for (int32_t w = 0; w < 3; ++w)
        gi0.shortSfbCountWindow[w] = std::max(gi0.shortSfbCountWindow[w], gi1.shortSfbCountWindow[w]);
    gi1.nonzeroCount = gi0.nonzeroCount;
    gi1.longSfbCount = gi0.longSfbCount;
    gi1.shortSfbCount = gi0.shortSfbCount;
    for (int32_t w = 0; w < 3; ++w) gi1.shortSfbCountWindow[w] = gi0.shortSfbCountWindow[w];
}

}  // namespace

void ProcessStereo(float* spec0, float* spec1, Layer3GranuleInfo& gi0, Layer3GranuleInfo& gi1,
                   const Layer3Scalefactors& sf1, const Layer3FrameInfo& info, bool mono) {
    // Single-channel frames need no work here.
    if (info.channels != 2) return;
    const SpectrumTables& t = Tables();
    const int16_t* longB = info.bands->longBorders;
    const int16_t* shortB = info.bands->shortBorders;
    if (info.mode != 1) {
        if (mono) {
            // Outside joint stereo, the only work is the mono downmix, up to the further-reaching
            // channel's non-zero count.
            const int32_t n = std::min(std::max(gi0.nonzeroCount, gi1.nonzeroCount), 576);
            for (int32_t k = 0; k < n; ++k) spec0[k] = (spec0[k] + spec1[k]) * 0.5f;
            // The downmix reaches as far as either channel.
            MergeCounts(gi0, gi1);
        }
        return;
    }
    // Mid/side comes from mode-extension bit 2 and intensity from bit 1.
    StereoContext c{spec0,
                    spec1,
                    (info.modeExtension & 2) != 0,
                    (info.modeExtension & 1) != 0,
                    mono,
                    info.mpeg1 != 0,
                    gi1.intensityScale,
                    &t};
    const bool shortBlock = gi0.window_switching_flag && gi0.block_type == 2;
    auto longBands = [&](int32_t count, int32_t start) {
        for (int32_t b = 0; b < count && b < 22; ++b)
            StereoBand(c, longB[b], longB[b + 1], b, start, sf1.longSf[b], sf1.isLimitLong[b]);
    };
    auto shortBands = [&](int32_t first, int32_t count, const int32_t* starts) {
        for (int32_t b = first; b < count && b < 13; ++b) {
            const int32_t width = shortB[b + 1] - shortB[b];
            for (int32_t w = 0; w < 3; ++w) {
                const int32_t from = 3 * shortB[b] + w * width;
                StereoBand(c, from, from + width, b, starts[w], sf1.shortSf[w][b], sf1.isLimitShort[b]);
            }
        }
    };
    if (!shortBlock) {
        // Intensity starts at the band after channel 1's last data band. Without intensity, 22
        // puts every band on the mid/side or left/right path.
        const int32_t start = c.is ? gi1.longSfbCount : 22;
        longBands(std::max(gi0.longSfbCount, gi1.longSfbCount), start);
    } else if (!gi0.mixed_block_flag) {
        int32_t starts[3];
        // Each short window has its own intensity start, taken from channel 1's per-window band
        // counts.
        for (int32_t w = 0; w < 3; ++w) starts[w] = c.is ? gi1.shortSfbCountWindow[w] : 13;
        shortBands(0, std::max(gi0.shortSfbCount, gi1.shortSfbCount), starts);
    } else {
        // The long part of a mixed block is intensity-coded only when channel 1's data ends inside
        // it (longOnly). In that case all short bands start at 0 and are intensity-coded;
        // otherwise they use the per-window counts.
        const int32_t start = (c.is && gi1.longOnly) ? gi1.longSfbCount : 22;
        longBands(info.mpeg1 ? 8 : 6, start);
        int32_t starts[3];
        for (int32_t w = 0; w < 3; ++w) starts[w] = !c.is ? 13 : (gi1.longOnly ? 0 : gi1.shortSfbCountWindow[w]);
        shortBands(3, std::max(gi0.shortSfbCount, gi1.shortSfbCount), starts);
    }
    MergeCounts(gi0, gi1);
}

void ReorderShortBlocks(float* spectrum, const Layer3GranuleInfo& gi, const Layer3FrameInfo& info) {
    if (!(gi.window_switching_flag && gi.block_type == 2)) return;
    const int16_t* shortB = info.bands->shortBorders;
    float tmp[3 * 192];
    for (int32_t b = gi.mixed_block_flag ? 3 : 0; b < 13; ++b) {
        const int32_t width = shortB[b + 1] - shortB[b];
        const int32_t base = 3 * shortB[b];
        for (int32_t w = 0; w < 3; ++w)
            for (int32_t k = 0; k < width; ++k) tmp[3 * k + w] = spectrum[base + w * width + k];
        std::copy(tmp, tmp + 3 * width, spectrum + base);
    }
}

void ReduceAliasing(float* spectrum, Layer3GranuleInfo& gi, const Layer3FrameInfo& info, int32_t downsampleShift) {
    const SpectrumTables& t = Tables();
    const bool shortBlock = gi.window_switching_flag && gi.block_type == 2;
    int32_t limit = gi.nonzeroCount;
    // A mixed granule whose data lies in its long part has no short band count: its non-zero region holds.
    if (shortBlock) limit = std::max(3 * info.bands->shortBorders[std::min(std::max(gi.shortSfbCount, 0), 13)], limit);
    limit = std::min(std::max(limit, 0), 576);
    // Rounds up to whole 18-line subbands: a limit of 40 gives 3.
    gi.hybridSubbands = (limit + 17) / 18;
    int32_t butterflies;
    if (shortBlock && !gi.mixed_block_flag) {
        butterflies = 0;
    } else if (shortBlock) {
        // A mixed block has one long/short boundary, and three for the band set 2 table at 8000
        // Hz. A pure short block gets none.
        butterflies = (info.bandTableSet == 2 && info.sampleRate == 8000) ? 3 : 1;
    } else {
        // Only boundaries inside the output band count: 31, 15 or 7 for shifts 0, 1 and 2, and
        // never more than the subbands that hold data.
        butterflies = std::min((32 >> downsampleShift) - 1, gi.hybridSubbands);
    }
    butterflies = std::min(butterflies, 31);
    // Four butterflies at a time: lane j of u holds up[-(k + j)], read and written through reversed vectors.
    // The butterflies of one boundary touch disjoint values, and no two boundaries share a value.
    for (int32_t i = 0; i < butterflies; ++i) {
        // up is the last line of subband i and down is the first line of subband i+1. Butterfly k
        // pairs up[-k] with down[k] for k = 0..7.
        float* up = spectrum + 18 * i + 17;
        float* down = spectrum + 18 * (i + 1);
        for (int32_t k = 0; k < 8; k += 4) {
            const __m128 cs = _mm_loadu_ps(t.cs + k);
            const __m128 ca = _mm_loadu_ps(t.ca + k);
            const __m128 r = _mm_loadu_ps(up - k - 3);
            const __m128 u = _mm_shuffle_ps(r, r, _MM_SHUFFLE(0, 1, 2, 3));
            const __m128 d = _mm_loadu_ps(down + k);
            // down becomes d·cs - u·ca and up becomes u·cs + d·ca, both computed from the values
            // read before either store.
            _mm_storeu_ps(down + k, _mm_sub_ps(_mm_mul_ps(d, cs), _mm_mul_ps(u, ca)));
            const __m128 nu = _mm_add_ps(_mm_mul_ps(u, cs), _mm_mul_ps(d, ca));
            _mm_storeu_ps(up - k - 3, _mm_shuffle_ps(nu, nu, _MM_SHUFFLE(0, 1, 2, 3)));
        }
    }
}
