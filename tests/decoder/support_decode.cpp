/*
 * Decodes a whole MP3 byte vector to interleaved floats with Mp3DecoderImpl and records what each
 * usable decode call produced. DecodeFloatAll alternates two steps in one loop: it feeds input in
 * pieces while the decoder has free space, then asks for one frame. The frame's samples, its
 * status, whether any granule used short blocks, and the output format are appended to a
 * DecodedStream. End of input is signalled once, after the last byte has been fed, so that the
 * decoder can finish the frames it still holds.
 */
#include "support_decode.h"

#include <memory>

#include "decoder/mp3_decoder_impl.h"

const char* const kAllFixtures[24] = {
    "cbr128_js.mp3",      "cbr160_js.mp3",          "cbr192_js.mp3",     "cbr128_stereo.mp3", "cbr160_stereo.mp3",
    "cbr192_stereo.mp3",  "cbr128_noinfo.mp3",      "cbr192_noinfo.mp3", "cbr128_crc.mp3",    "vbr_v2.mp3",
    "sample.mp3",         "tagged_id3v1_id3v2.mp3", "refused_mono.mp3",  "refused_48k.mp3",   "refused_cbr96.mp3",
    "refused_cbr224.mp3", "refused_cbr320.mp3",     "refused_short.mp3", "mpeg2_22050.mp3",   "mpeg2_24000.mp3",
    "mpeg2_16000.mp3",    "mpeg25_11025.mp3",       "mpeg25_12000.mp3",  "mpeg25_8000.mp3",
};

DecodedStream DecodeFloatAll(const std::vector<uint8_t>& bytes, int32_t chunk, int32_t shift, bool mono) {
    DecodedStream out;
    auto dec = std::make_unique<Mp3DecoderImpl>(shift, false, mono);
    // 1152 samples for two channels is the largest frame this loop takes; the size is passed to
    // DecodeFloat in bytes, not in floats.
    std::vector<float> frame(1152 * 2);
    size_t pos = 0;
    bool ended = false;
    // The guard caps the loop at a million rounds, so a decoder that never reports the end cannot
    // hang the test.
    for (int guard = 0; guard < 1000000; ++guard) {
        while (pos < bytes.size() && dec->GetFreeSpace() > 0) {
            const int32_t want = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(chunk), bytes.size() - pos));
            const int32_t n = dec->Feed(bytes.data() + pos, want);
            pos += static_cast<size_t>(n);
            // A short Feed means the decoder took only part of the piece and its buffer is full,
            // so refilling stops until a frame is decoded.
            if (n < want) break;
        }
        // `ended` ensures SetEndOfInput is called exactly once, after pos has reached the end of
        // the bytes.
        if (pos >= bytes.size() && !ended) {
            dec->SetEndOfInput();
            ended = true;
        }
        int32_t got = 0;
        const OscStatus s = dec->DecodeFloat(frame.data(), static_cast<int32_t>(frame.size() * sizeof(float)), &got,
                                             nullptr, nullptr, 0, nullptr, nullptr);
        if (OscIsUsable(s)) {
            out.statuses.push_back(s);
            // got is a byte count and each float is 4 bytes: a stereo frame of 1152 samples gives
            // got = 9216, so 2304 floats are kept.
            out.samples.insert(out.samples.end(), frame.begin(), frame.begin() + got / 4);
            out.frames++;
            bool shortBlock = false;
            // A frame counts as short-block when any granule of any channel has window switching
            // set and block_type 2.
            for (const Layer3ChannelSideInfo& ch : dec->core.side.ch)
                for (const Layer3GranuleInfo& g : ch.gr)
                    shortBlock = shortBlock || (g.window_switching_flag && g.block_type == 2);
            out.shortBlockFrames.push_back(shortBlock);
            // Channels and sample rate are overwritten on each usable frame, so the stream reports
            // the values of its last usable frame.
            out.channels = dec->GetFrameInfo()->outputChannels;
            out.sampleRate = dec->GetFrameInfo()->outputSampleRate;
        }
        // Decoding stops at sync EOF or when the decoder reports that it is finished, whichever
        // comes first.
        if (s == OSC_SYNC_EOF || dec->IsFinished()) break;
    }
    return out;
}
