/*
 * Decodes a fixture's audio frames into one record per channel and granule for tests. Frames come
 * from ExtractFrames; tag frames and frames whose main data is not available are skipped without
 * being counted. Each kept frame is read with the decoder's own side-info, scalefactor, Huffman
 * and requantisation steps. Selected fields of the granule info, plus a count of silenced values,
 * are copied into each record.
 */
#include "support_real_granules.h"

#include <algorithm>

#include "decoder/bit_buffer.h"
#include "decoder/layer3_bitstream.h"
#include "decoder/layer3_spectrum.h"
#include "tests/support/files.h"
#include "tests/support/main_data_extractor.h"

using namespace kvtest;

namespace quanttest {

std::vector<RealChannel> ReadRealChannels(const std::string& fixture, int32_t maxFrames) {
    std::vector<RealChannel> out;
    const std::vector<uint8_t> bytes = ReadFile(FixturePath(fixture));
    const std::vector<ExtractedFrame> frames = ExtractFrames(bytes);
    int32_t frameIndex = 0;
    for (const ExtractedFrame& f : frames) {
        if (f.isTag || !f.mainDataAvailable) continue;
        // frameIndex counts only decoded frames, so maxFrames 3 reads three audio frames however
        // many tag frames come before them.
        if (maxFrames > 0 && frameIndex >= maxFrames) break;
        const uint8_t h3 = f.headerAndSideInfo[3];
        Layer3FrameInfo info;
        info.channels = f.channels;
        info.mpeg1 = f.mpeg1 ? 1 : 0;
        info.sampleRate = f.sampleRate;
        // Set 1 for MPEG-1; otherwise set 2 below 16000 Hz and set 0 from 16000 Hz up, so 22050 Hz
        // MPEG-2 uses set 0.
        info.bandTableSet = f.mpeg1 ? 1 : (f.sampleRate < 16000 ? 2 : 0);
        info.mode = h3 >> 6;
        info.modeExtension = (h3 >> 4) & 3;
        info.protection = 0;
        info.headerBits = 32;
        info.bands = Layer3BandTable(info.bandTableSet, info.sampleRate);

        // Zero-padded to 64 bytes so the bit reader has room past the end of the side info.
        std::vector<uint8_t> head(64, 0);
        std::copy(f.headerAndSideInfo.begin(), f.headerAndSideInfo.end(), head.begin());
        BitBuffer headReader(head.data(), 64, true);
        headReader.GetBits(16);
        headReader.GetBits(16);
        Layer3SideInfo side{};
        ReadSideInfo(headReader, side, info);

        std::vector<uint8_t> main(8192, 0);
        std::copy(f.mainData.begin(), f.mainData.end(), main.begin());
        BitBuffer reservoir(main.data(), 8192, true);
        // Kept across both granules of a frame so that granule 1 can reuse granule 0's
        // scalefactors where scfsi says so.
        Layer3Scalefactors scalefactors[2] = {};
        const int32_t granules = info.mpeg1 ? 2 : 1;
        for (int32_t gr = 0; gr < granules; ++gr) {
            for (int32_t ch = 0; ch < info.channels; ++ch) {
                Layer3GranuleInfo& gi = side.ch[ch].gr[gr];
                Layer3Scalefactors& sf = scalefactors[ch];
                RealChannel c;
                ReadScalefactors(reservoir, gi, sf, info, side.ch[ch].scfsi, gr, ch);
                DecodeSpectrum(reservoir, c.q, gi, info);
                Requantize(c.q, c.x, gi, sf, info);
                c.frame = frameIndex;
                c.granule = gr;
                c.channel = ch;
                c.sampleRate = info.sampleRate;
                c.mpeg1 = info.mpeg1;
                c.mode = info.mode;
                c.modeExtension = info.modeExtension;
                c.globalGain = gi.global_gain;
                c.blockType = gi.window_switching_flag ? gi.block_type : 0;
                c.mixedBlock = gi.window_switching_flag ? gi.mixed_block_flag : 0;
                for (int32_t w = 0; w < 3; ++w) c.subblockGain[w] = gi.subblock_gain[w];
                c.preflag = gi.preflag;
                c.scalefacScale = gi.scalefac_scale;
                // Short-block scalefactors are stored window-interleaved, so band 4, window 2
                // lands at index 14.
                if (c.blockType == 2) {
                    for (int32_t b = 0; b < 13; ++b)
                        for (int32_t w = 0; w < 3; ++w) c.sf[3 * b + w] = sf.shortSf[w][b];
                } else {
                    for (int32_t b = 0; b < 22; ++b) c.sf[b] = sf.longSf[b];
                }
                // Counts values whose dequantised result is exactly zero although the quantised
                // value is not.
                for (int32_t i = 0; i < 576; ++i)
                    if (c.q[i] != 0 && c.x[i] == 0.0f) ++c.silencedValues;
                out.push_back(c);
            }
        }
        ++frameIndex;
    }
    return out;
}

}  // namespace quanttest
