#include "mux/layer3_requantizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "decoder/mpeg_frame_format.h"
#include "mux/l3_bit_sharing.h"
#include "mux/l3_frame_writer.h"
#include "mux/l3_huffman_coder.h"
#include "mux/l3_pe_reduction.h"
#include "mux/l3_psy.h"
#include "mux/l3_quantizer.h"
#include "mux/layer3_repacker.h"

namespace {

// The perceptual-entropy range the bit sharing starts from, around this centre.
constexpr float kPeCentre = 5760.0f;
// global_gain 255, the largest step, as gain (global_gain - 150).
constexpr int32_t kMaxGain = 105;
// part2_3_length is a 12-bit field; 4092 keeps the '1' stuffing of the writer in whole nibbles.
constexpr int32_t kMaxPart23 = 4092;
// Largest |q| the escape tables code (15 + 2^13 - 1 = 8206 would do; ISO/IEC 11172-3 caps at 8191).
constexpr int32_t kMaxQuantised = 8191;

// {clipSaveLow, clipSaveHigh, minBitSave, maxBitSave, clipSpendLow, clipSpendHigh, minBitSpend, maxBitSpend}
constexpr float kLongShare[8] = {0.2f, 0.9f, 0.0f, 0.0f, 0.2f, 0.9f, 1.0f, 1.0f};
constexpr float kShortShare[8] = {0.2f, 0.9f, -0.05f, 0.2f, 0.2f, 0.8f, -0.03f, 1.0f};

// How the two channels of a granule share its bits; lives for one frame.
struct BitSharingState {
    float peMin = 0;
    float peMax = 0;
    float prevTarget = 0;
    int32_t prevBits = 0;
    float multiplier = 1.0f;
    PeReductionTables reduction;
};

struct BitBudget {
    int32_t bitratePerChannel = 0;
    int32_t reservoir = 0;  // main-data bits of the frame
    int32_t maxBits = 0;
    int32_t meanBits = 0;
    int32_t bitsPerGranule = 0;
    int32_t saved = 0;  // bits left over by the granules coded so far
    int32_t channels = 0;
    float ratio = 0;
};

struct RateControlState {
    int32_t versionIndex = 0;  // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
    int32_t meanBits = 0;
    int32_t maxBits = 0;
    int32_t bitsPerGranule = 0;
    int32_t channels = 0;
    BitSharingState sharing;
    BitBudget budget;
};

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

void bitSharingInit(BitSharingState& s, float peCentre, int32_t bitratePerChannel) {
    s.peMin = 0.8f * peCentre;
    s.peMax = 1.2f * peCentre;
    s.prevTarget = 0;
    s.prevBits = 0;
    s.multiplier = 1.0f;
    peReductionTablesInit(s.reduction, bitratePerChannel);
}

void adaptPeRange(float& peMin, float& peMax, float pe) {
    if (pe > peMax) {
        peMin += 0.3f * (pe - peMax);
        peMax = pe;
    } else if (pe < peMin) {
        const float d = peMin - pe;
        peMin -= 0.14f * d;
        peMax -= 0.07f * d;
    } else {
        peMin += 0.3f * (pe - peMin);
        peMax -= 0.07f * (peMax - pe);
    }
    if (peMax - peMin < 0.25f * pe) {
        const float lo = std::max(0.0f, pe - peMin);
        const float hi = std::max(0.0f, peMax - pe);
        const float sum = lo + hi;
        if (sum > 0) {
            peMax = pe + 0.25f * pe * hi / sum;
            peMin = std::max(0.0f, pe - 0.25f * pe * lo / sum);
        }
    }
}

float bitFactor(BitSharingState& s, int32_t surplus, int32_t spare, int32_t avail, float ratio, float pe,
                bool isShort) {
    const float bitresFactor = avail < spare ? 1.0f : static_cast<float>(spare) / static_cast<float>(avail);
    float factor = 1.0f;
    if (spare >= 1) {
        const float* t = isShort ? kShortShare : kLongShare;
        const float fill = static_cast<float>(surplus) / static_cast<float>(spare);
        const float peMin = s.peMin;
        const float peMax = s.peMax;
        const float p = clampf(pe, peMin, peMax);
        const float bitSave = (t[3] - (clampf(fill, t[0], t[1]) - t[0]) * (t[3] - t[2]) / (t[1] - t[0])) * bitresFactor;
        const float bitSpend =
            (t[6] + (clampf(fill, t[4], t[5]) - t[4]) * (t[7] - t[6]) / (t[5] - t[4])) * bitresFactor;
        adaptPeRange(s.peMin, s.peMax, pe);
        factor = (1.0f - bitSave) + (p - peMin) * (bitSpend + bitSave) / (peMax - peMin);
    }
    const float cap = 0.95f * static_cast<float>(surplus) / static_cast<float>(avail) + 1.0f - 0.1f;
    return std::min(std::min(factor, cap), ratio);
}

void adaptBitMultiplier(BitSharingState& s, float cur) {
    const float u = 1.18f * static_cast<float>(s.prevBits);
    if (s.prevBits > 0 && 0.7f * s.prevTarget < cur && cur < 1.5f * s.prevTarget && 0.8f * u < s.prevTarget &&
        s.prevTarget < 1.2f * u) {
        const float r = s.prevTarget / u;
        if ((r > 1.0f && s.multiplier < 1.0f) || (r < 1.0f && s.multiplier > 1.0f)) s.multiplier = 1.0f;
        s.multiplier = clampf(0.8f * s.multiplier + 0.2f * r, 0.85f, 1.15f);
    } else {
        s.multiplier = 1.0f;
    }
}

}  // namespace

// Everything one frame's coding needs, allocated once with the re-quantiser.
struct RequantizerWork {
    RequantizerWork() = default;
    ~RequantizerWork() {
        l3WriterFree(writer);
        huffmanCoderFree(huffman);
    }

    GranuleCoding granules[2];
    Layer3FrameWriter* writer = nullptr;
    HuffmanCoderState* huffman = nullptr;
    PsyState psy;
    RateControlState rate;
    // Per channel of the granule being coded: its coded entries (22 long bands or 39 short entries).
    int32_t entryCount[2] = {};
    int32_t entryBorders[2][kL3MaxEntries + 1] = {};
    int32_t firstPassBits[2] = {};
    int32_t passes[2] = {};
    // Per channel of the granule being coded: the input's scalefactors, which every pass quantises with.
    int32_t inputSf[2][kL3MaxEntries] = {};
    uint8_t ancillaryFill[1440] = {};

    int32_t granuleCount = 0;
    int32_t frameBits = 0;
    int32_t channels = 0;
    int32_t maxBitrate = 0;
    int32_t maxBitrateIndex = 0;
    int32_t sampleRate = 0;
    bool mpeg1 = true;
    bool intensity = false;
    bool configured = false;
};

Layer3Requantizer::Layer3Requantizer() {
    std::unique_ptr<RequantizerWork> work(new (std::nothrow) RequantizerWork());
    if (!work) return;
    if (l3WriterCreate(&work->writer) != 0 || huffmanCoderCreate(&work->huffman) != 0) return;
    work_ = std::move(work);
}

Layer3Requantizer::~Layer3Requantizer() = default;

const GranuleCoding& Layer3Requantizer::granuleCoding(int gr) const { return work_->granules[gr]; }

int Layer3Requantizer::passes(int gr) const { return work_->passes[gr]; }

namespace {

// The largest bitrate of the sample rate's MPEG version: the frame is coded at it.
void chooseLargestBitrate(RequantizerWork& w) {
    if (w.sampleRate >= 32000) {
        w.maxBitrate = 320000;
        w.maxBitrateIndex = 14;
        w.rate.versionIndex = 0;
    } else if (w.sampleRate >= 16000) {
        w.maxBitrate = 160000;
        w.maxBitrateIndex = 14;
        w.rate.versionIndex = 1;
    } else {
        w.maxBitrate = 64000;
        w.maxBitrateIndex = 8;
        w.rate.versionIndex = 2;
    }
}

// False for frames this coder cannot code faithfully. A mixed block would need its long part coded with long
// bands and its short part with short ones; the writer writes no mixed blocks. MPEG-2/2.5 intensity positions
// may use every value a partition's width allows except the largest, which the coarser step can make
// unreachable. big_values above 288 describe more than 576 lines.
bool codesFaithfully(const RequantizerWork& w, const RepackSideInfo& sideInfo) {
    for (int gr = 0; gr < w.granuleCount; ++gr) {
        for (int ch = 0; ch < w.channels; ++ch) {
            if (sideInfo.window_switching_flag[gr][ch] && sideInfo.mixed_block_flag[gr][ch]) return false;
            if (sideInfo.big_values[gr][ch] > 288) return false;
        }
    }
    return w.mpeg1 || !w.intensity || w.channels != 2;
}

// The frame writer at the largest bitrate, with the input's stereo mode and flags; false when it refuses them
// or its header and side information would not take the input's headerSideBits.
bool setUpWriter(RequantizerWork& w, const RepackFrameHeader& header, int32_t headerSideBits) {
    L3WriterConfig config;
    config.mode = w.channels == 1 ? 3 : (header.mode == 2 ? 2 : (header.mode == 1 ? 1 : 0));
    config.bitrate = w.maxBitrate;
    config.sampleRate = w.sampleRate;
    config.crcFlag = 0;
    config.privateBit = header.privateBit;
    config.copyrightBit = header.copyright;
    config.originalBit = header.original;
    config.ancillaryFraming = 0;
    if (l3WriterInit(w.writer, &config) != 0) return false;
    return l3WriterHeaderSideBits(w.writer) == headerSideBits;
}

// The analysis block and the granule records start empty.
void resetFrameState(RequantizerWork& w) {
    psyReset(w.psy);
    for (GranuleCoding& g : w.granules) {
        g.granuleBits = 0;
        for (L3ChannelCoding& c : g.ch) {
            c = L3ChannelCoding();
            std::fill(c.sf, c.sf + kL3MaxEntries, kL3NoScalefactor);
        }
    }
    w.passes[0] = w.passes[1] = 0;
}

// Rate control and budgets. The reservoir allowance is what main_data_begin can express, cut so that the frame
// with its reservoir stays within the 7680-bit decoder buffer of ISO/IEC 11172-3.
void setBudgets(RequantizerWork& w, int32_t headerSideBits) {
    const int32_t channels = w.channels;
    RateControlState& rc = w.rate;
    rc.channels = channels;
    int32_t r = (1 << Layer3MainDataBeginBits(w.mpeg1)) - 1;
    if (w.frameBits + 8 * r > 7680) r = std::max(0, (7680 - w.frameBits) / 8);
    rc.maxBits = w.frameBits + 8 * r - headerSideBits;
    const uint32_t perGranule = static_cast<uint32_t>(w.maxBitrate) * 576u / static_cast<uint32_t>(w.sampleRate);
    rc.meanBits = std::min(rc.maxBits, static_cast<int32_t>(perGranule) * w.granuleCount - headerSideBits);
    rc.bitsPerGranule = rc.meanBits / w.granuleCount;
    BitBudget& b = rc.budget;
    b.bitratePerChannel = w.maxBitrate / channels;
    b.reservoir = 0;
    b.maxBits = rc.maxBits;
    b.meanBits = rc.meanBits;
    b.bitsPerGranule = rc.bitsPerGranule;
    b.saved = 0;
    b.channels = channels;
    b.ratio = static_cast<float>(std::min(std::min(channels * 4092, 7680), rc.maxBits)) /
              static_cast<float>(rc.bitsPerGranule);
}

}  // namespace

int Layer3Requantizer::configure(const RepackFrameHeader& header, const RepackSideInfo& sideInfo,
                                 const RepackGranuleData& granules, const int32_t (*bandTables)[39],
                                 const int32_t anc[2], int32_t headerSideBits, int32_t channels) {
    // The coder reads the granule data only in encode, and derives every band border from the sample rate
    // (the same borders as the tables).
    (void)granules;
    (void)bandTables;
    if (!work_) return 1;
    RequantizerWork& w = *work_;
    w.configured = false;
    const int32_t rate = header.sampleRate;
    if (rate <= 0 || channels < 1 || channels > 2) return 1;
    w.mpeg1 = rate >= 32000;
    w.granuleCount = w.mpeg1 ? 2 : 1;
    w.channels = channels;
    w.sampleRate = rate;
    w.intensity = header.mode == 1 && (header.modeExtension & 1) != 0;
    chooseLargestBitrate(w);
    if (!codesFaithfully(w, sideInfo)) return 1;

    // The frame at the largest bitrate without padding.
    w.frameBits = MpegFrameBits(w.rate.versionIndex, 3, w.maxBitrate, rate, 0);
    if (!setUpWriter(w, header, headerSideBits)) return 1;
    resetFrameState(w);
    setBudgets(w, headerSideBits);
    // A granule whose share of the chunk takes all its bits has nothing left to code the audio with.
    for (int gr = 0; gr < w.granuleCount; ++gr)
        if (anc[gr] >= w.rate.bitsPerGranule) return 1;

    bitSharingInit(w.rate.sharing, kPeCentre, w.maxBitrate / channels);
    w.configured = true;
    return 0;
}

void Layer3Requantizer::release() {
    if (work_) work_->configured = false;
}

namespace {

// Each channel's share of the granule's bits, from the perceptual entropy of its channels. When the PE is
// above what the granule's target can carry, the analysis' thresholds are raised first, which lowers the PE.
void shareBitsBetweenChannels(RequantizerWork& w, int32_t anc, bool isShort, float fraction[2]) {
    RateControlState& rc = w.rate;
    BitBudget& b = rc.budget;
    BitSharingState& s = rc.sharing;
    const int32_t channels = w.channels;
    const float pe = w.psy.peTotal;
    const int32_t avail = rc.bitsPerGranule - anc;
    const int32_t surplus = b.saved + b.reservoir - rc.meanBits;
    const int32_t spare = rc.maxBits - rc.meanBits;
    const float factor = bitFactor(s, surplus, spare, avail, b.ratio, pe, isShort);
    const float target = static_cast<float>(avail) * factor;
    const float t118 = 1.18f * target;
    adaptBitMultiplier(s, std::min(t118, pe));
    if (t118 * s.multiplier < pe) reducePe(s.reduction, channels, t118 * s.multiplier, w.psy);

    const float channelPe[2] = {w.psy.summary[0].pe, w.psy.summary[1].pe};
    channelBitFractions(target, channelPe, w.psy.peTotal, channels, fraction);
    s.prevTarget = t118;
}

// Takes the input's step-size decisions of one channel again (each pass starts from them).
void takeInputSideInfo(L3ChannelCoding& c, const RepackSideInfo& si, int gr, int ch) {
    c.blockType = si.window_switching_flag[gr][ch] ? si.block_type[gr][ch] : 0;
    for (int k = 0; k < 3; ++k) c.subblockGain[k] = c.blockType == 2 ? si.subblock_gain[gr][ch][k] : 0;
    c.preflag = si.preflag[gr][ch];
    c.scalefacScale = si.scalefac_scale[gr][ch];
}

// Quantises channel ch of the granule with its current gain and chooses its scalefactor and Huffman coding;
// false when a value or the channel's length is beyond what the bitstream can carry.
bool codeChannel(RequantizerWork& w, GranuleCoding& g, int ch) {
    L3ChannelCoding& c = g.ch[ch];
    const int32_t n = w.entryCount[ch];
    const int32_t* borders = w.entryBorders[ch];
    l3QuantizeBands(n, borders, w.psy.channel[ch].spectrum, c.gain, c.blockType, c.subblockGain, c.preflag,
                    c.scalefacScale, c.sf, c.q);
    // An intensity band takes its values from the left channel: while the left channel is silent, every band
    // decodes as silence whatever its position, so none is written (and a silenced granule costs no bits).
    const bool intensity =
        ch == 1 && w.intensity && std::any_of(g.ch[0].q, g.ch[0].q + kL3Lines, [](int32_t v) { return v != 0; });
    if (intensity) l3KeepLastBandCoded(c.blockType, borders, w.psy.channel[ch].spectrum, g.ch[0].q, c.sf, c.q);
    if (bandMaxima(n, borders, c.q, c.bandMax) > kMaxQuantised) return false;
    if (intensity) {
        // Bands the coarser step emptied in the right channel read as intensity bands in every decoder, so
        // their scalefactors are set to what they must mean there.
        l3IntensityPositions(w.psy.intensity, c.blockType, borders, g.ch[0].q, c.bandMax, c.sf);
    }
    l3ClearUnusedScalefactors(n, c.sf);
    int32_t part2 = 0;
    if (w.mpeg1) {
        c.scalefacCompress = l3ScalefacCompress(c.blockType, c.sf, c.nrOfSfb, c.slen);
    } else {
        c.scalefacCompress = l3LsfScalefacCompress(0, c.blockType, c.sf, c.preflag, c.nrOfSfb, c.slen, nullptr,
                                                   c.blockType == 2 ? kL3ShortBands : kL3LongBands);
    }
    if (c.scalefacCompress < 0) return false;
    for (int k = 0; k < 4; ++k)
        if (c.nrOfSfb[k] != 0) part2 += c.nrOfSfb[k] * c.slen[k];
    const int32_t huffmanBits = l3CodeGranuleSpectrum(w.huffman, c.q, c.bandMax, c.blockType, n, borders, &c.huff);
    c.part2_3_length = part2 + huffmanBits;
    return c.part2_3_length <= kMaxPart23;
}

void silenceChannel(RequantizerWork& w, L3ChannelCoding& c, int ch) {
    std::fill(w.psy.channel[ch].spectrum, w.psy.channel[ch].spectrum + kL3Lines, 0.0f);
    std::fill(c.q, c.q + kL3Lines, 0);
    std::fill(c.sf, c.sf + kL3MaxEntries, kL3NoScalefactor);
}

// The rate loop of one granule: global_gain rises one step at a time for the channels over their limits
// until the granule fits what is left for it.
void quantizeGranule(RequantizerWork& w, const RepackSideInfo& si, const RepackGranuleData& data, int gr, int32_t anc) {
    GranuleCoding& g = w.granules[gr];
    BitBudget& b = w.rate.budget;
    const int32_t channels = w.channels;
    bool isShort = false;
    for (int ch = 0; ch < channels; ++ch) {
        L3ChannelCoding& c = g.ch[ch];
        takeInputSideInfo(c, si, gr, ch);
        isShort = isShort || c.blockType == 2;
        // Long blocks keep 22 bands (band 21 has no scalefactor of its own but carries audio), short blocks
        // 13 bands of 3 windows.
        if (c.blockType == 2) {
            for (int k = 0; k < kL3MaxEntries; ++k) c.sf[k] = data.scalefacS[gr][ch][k];
        } else {
            for (int k = 0; k < 22; ++k) c.sf[k] = data.scalefacL[gr][ch][k];
        }
        std::copy(c.sf, c.sf + kL3MaxEntries, w.inputSf[ch]);
        c.gain = si.global_gain[gr][ch] - 150;
        const int32_t defaults[4] = {6, 5, 5, 5};
        for (int k = 0; k < 4; ++k) {
            c.nrOfSfb[k] = c.blockType == 2 ? 9 : defaults[k];
            c.slen[k] = k < 2 ? 4 : 3;
        }
        l3ChannelBorders(w.sampleRate, c.blockType, w.entryBorders[ch], &w.entryCount[ch]);
    }

    float fraction[2] = {0.5f, 0.5f};
    shareBitsBetweenChannels(w, anc, isShort, fraction);
    int32_t limit[2] = {0, 0};
    const int64_t room = static_cast<int64_t>(b.saved) - anc - w.rate.meanBits + w.rate.bitsPerGranule + b.reservoir;
    const int32_t sumLimits = channelBitLimits(fraction, room, channels, limit);

    bool silenced[2] = {false, false};
    for (int pass = 0;; ++pass) {
        bool failed[2] = {false, false};
        int32_t total = 0;
        for (int ch = 0; ch < channels; ++ch) {
            L3ChannelCoding& c = g.ch[ch];
            c.channelBits = 0;
            takeInputSideInfo(c, si, gr, ch);
            // The positions a pass wrote into the emptied bands of an intensity right channel are not step
            // sizes: every pass quantises with the input's scalefactors (a silenced channel keeps none).
            if (!silenced[ch]) std::copy(w.inputSf[ch], w.inputSf[ch] + kL3MaxEntries, c.sf);
            failed[ch] = !codeChannel(w, g, ch);
            if (pass == 0) w.firstPassBits[ch] = c.part2_3_length;
            total += c.part2_3_length;
        }
        w.passes[gr] = pass + 1;
        const bool anyFailed = failed[0] || failed[1];
        if (total < sumLimits && !anyFailed) break;
        // Once every channel is silence at the largest step nothing can get smaller: a silenced right channel
        // of an intensity frame still carries its positions, and a budget the chunk has used up stays so.
        if (!anyFailed && silenced[0] && (channels == 1 || silenced[1])) break;
        for (int ch = 0; ch < channels; ++ch) {
            L3ChannelCoding& c = g.ch[ch];
            if (!(limit[ch] <= c.part2_3_length || failed[ch] || pass >= 3)) continue;
            if (c.gain >= kMaxGain) {
                silenceChannel(w, c, ch);
                silenced[ch] = true;
            } else {
                ++c.gain;
            }
        }
    }

    g.granuleBits = 0;
    int32_t firstPass = 0;
    for (int ch = 0; ch < channels; ++ch) {
        L3ChannelCoding& c = g.ch[ch];
        c.channelBits += c.part2_3_length;
        g.granuleBits += c.channelBits;
        firstPass += w.firstPassBits[ch];
        for (int32_t& v : c.sf)
            if (v == kL3NoScalefactor) v = 0;
    }
    w.rate.sharing.prevBits = anc + firstPass;
}

}  // namespace

int Layer3Requantizer::encode(const RepackFrameHeader& header, const RepackSideInfo& sideInfo,
                              const RepackGranuleData& granules, const int32_t (*bandTables)[39],
                              const int32_t (*msFlags)[39], const int32_t (*isFlags)[39], const int32_t anc[2],
                              int32_t headerSideBits, uint8_t* out, int32_t* outLen) {
    (void)bandTables;
    *outLen = 0;
    if (!work_ || !work_->configured) return 1;
    RequantizerWork& w = *work_;
    BitBudget& b = w.rate.budget;
    for (int gr = 0; gr < w.granuleCount; ++gr) {
        int32_t blockTypes[2] = {0, 0};
        for (int ch = 0; ch < w.channels; ++ch)
            blockTypes[ch] = sideInfo.window_switching_flag[gr][ch] ? sideInfo.block_type[gr][ch] : 0;
        const int32_t* rightScalefactors = nullptr;
        if (w.channels == 2)
            rightScalefactors = blockTypes[1] == 2 ? granules.scalefacS[gr][1] : granules.scalefacL[gr][1];
        psyAnalyseGranule(w.psy, blockTypes, w.sampleRate, w.channels, msFlags[gr], isFlags[gr], &granules.xr[gr][0][0],
                          rightScalefactors);
        if (gr == 0) {
            b.reservoir += w.frameBits - headerSideBits;
            b.saved = 0;
        }
        quantizeGranule(w, sideInfo, granules, gr, anc[gr]);
        b.saved += w.rate.bitsPerGranule - (w.granules[gr].granuleBits + anc[gr]);
    }
    int32_t d = 0;
    for (int gr = 0; gr < w.granuleCount; ++gr) d += anc[gr];
    d -= d % 8;
    int32_t written = 0;
    const int32_t bits = l3WriteFrame(w.writer, w.granules, w.maxBitrateIndex, 0, header.modeExtension, out, &written,
                                      w.ancillaryFill, d);
    // The coded granules and the chunk's room do not fit the frame: nothing to take.
    if (bits < 0) return 1;
    int32_t flushed = 0;
    l3FlushFrames(w.writer, out + written, &flushed);
    *outLen = (bits + 7) / 8 - (d + 7) / 8;
    return 0;
}
