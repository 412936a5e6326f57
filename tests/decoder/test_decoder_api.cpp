// The decoder object: factories, status texts, feeding and the frame delay, output sizes and formats,
// buffer limits, sync loss, end of input, Reset, down-sampling and mono.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/mp3_decoder.h"
#include "decoder/synthesis_filterbank.h"
#include "support_decode.h"
#include "tests/support/files.h"
#include "tests/support/mp3_frames.h"
#include "tests/support/reference_decoders.h"

using namespace kvtest;

namespace {

using DecoderPtr = std::unique_ptr<Mp3Decoder, Mp3DecoderDeleter>;

// Wraps the factory in a unique_ptr with the decoder's deleter. A failed create is recorded by
// EXPECT and returns an empty pointer.
DecoderPtr Create(int32_t shift = 0, bool eightBit = false, bool mono = false) {
    Mp3Decoder* raw = nullptr;
    EXPECT_EQ(Mp3DecoderCreate(shift, eightBit, mono, &raw), OSC_OK);
    return DecoderPtr(raw);
}

// The frames of a stream that starts at a frame, cut by the test-only frame walker.
std::vector<std::vector<uint8_t>> SplitFrames(const std::vector<uint8_t>& bytes) {
    // Each frame span found from offset 0 is copied into its own vector, so frames can be fed one
    // at a time.
    std::vector<std::vector<uint8_t>> frames;
    for (const FrameSpan& f : WalkFrames(bytes, 0))
        frames.emplace_back(bytes.begin() + static_cast<long>(f.offset),
                            bytes.begin() + static_cast<long>(f.offset + f.bytes));
    return frames;
}

TEST(Mp3DecoderApi, FactoriesCheckTheirArguments) {
    // A null output pointer and a shift outside 0 to 2 are refused, and a refused create leaves d
    // null.
    EXPECT_EQ(Mp3DecoderCreate(0, false, false, nullptr), OSC_ERR_PARAMETER);
    EXPECT_EQ(Mp3DecoderCreateDefault(nullptr), OSC_ERR_PARAMETER);
    Mp3Decoder* d = nullptr;
    EXPECT_EQ(Mp3DecoderCreate(3, false, false, &d), OSC_ERR_PARAMETER);
    EXPECT_EQ(Mp3DecoderCreate(-1, false, false, &d), OSC_ERR_PARAMETER);
    EXPECT_EQ(d, nullptr);
    ASSERT_EQ(Mp3DecoderCreateDefault(&d), OSC_OK);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->IsFinished());
    // A new decoder offers 8192 bytes of input space with nothing buffered.
    EXPECT_EQ(d->GetFreeSpace(), 8192);
    EXPECT_EQ(d->GetBufferedBytes(), 0);
    d->Release();
    Mp3DecoderRelease(nullptr);  // safe on a null object
}

TEST(Mp3DecoderApi, StatusTexts) {
    struct Case {
        OscStatus value;
        const char* text;
    };
    // 0x12345678 is not a known status, so it gets the generic unknown text.
    const Case cases[] = {
        {OSC_OK, "(Mp3Osc) success: no error"},
        {OSC_ERR_PARAMETER, "(Mp3Osc) error: at least one parameter is wrong"},
        {OSC_INFO_CRC_ERROR, "(Mp3Osc) info: Decoder - CRC error"},
        {OSC_INFO_NO_MAIN_DATA, "(Mp3Osc) info: Decoder - not enough main data present"},
        {OSC_ERR_BUFFER_TOO_SMALL, "(Mp3Osc) error: Decoder - buffer is too small"},
        {OSC_SYNC_SEARCHED, "(Mp3Osc) warning: Decoder - sync searched"},
        {OSC_SYNC_EOF, "(Mp3Osc) warning: Decoder - sync eof"},
        {0x12345678u, "(Mp3Osc) unknown OSC"},
    };
    for (const Case& c : cases) EXPECT_STREQ(OscStatusText(c.value), c.text);
    // OK and the CRC info status count as usable, so their output can be taken. Sync searched and
    // memory errors do not count.
    EXPECT_TRUE(OscIsUsable(OSC_OK));
    EXPECT_TRUE(OscIsUsable(OSC_INFO_CRC_ERROR));
    EXPECT_FALSE(OscIsUsable(OSC_SYNC_SEARCHED));
    EXPECT_FALSE(OscIsUsable(OSC_ERR_MEMORY));
}

TEST(Mp3DecoderApi, OneFrameAtATimeComesBackOneCallLateWithTheSameSamples) {
    const std::vector<uint8_t> bytes = ReadFile(FixturePath("cbr128_stereo.mp3"));
    const std::vector<std::vector<uint8_t>> frames = SplitFrames(bytes);
    ASSERT_GT(frames.size(), 10u);
    const DecodedStream whole = DecodeFloatAll(bytes);
    DecoderPtr d = Create();
    std::vector<float> out;
    // 2304 floats are 9216 bytes, one MPEG-1 stereo frame: 1152 samples × 2 channels × 4 bytes.
    std::vector<float> buf(2304);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(d->Feed(frames[i].data(), static_cast<int32_t>(frames[i].size())),
                  static_cast<int32_t>(frames[i].size()));
        int32_t got = -1;
        const OscStatus s = d->DecodeFloat(buf.data(), 9216, &got, nullptr, nullptr, 0, nullptr, nullptr);
        // With only the first frame buffered, the call returns OSC_SYNC_SEARCHED and no bytes.
        // Each later call outputs the frame before, so output runs one frame behind input.
        if (i == 0) {
            EXPECT_EQ(s, OSC_SYNC_SEARCHED);
            EXPECT_EQ(got, 0);
        } else {
            ASSERT_EQ(s, OSC_OK) << i;
            EXPECT_EQ(got, 9216);
            out.insert(out.end(), buf.begin(), buf.end());
        }
    }
    // Marking the end of input lets the last held frame decode without a frame after it.
    d->SetEndOfInput();
    int32_t got = 0;
    ASSERT_EQ(d->DecodeFloat(buf.data(), 9216, &got, nullptr, nullptr, 0, nullptr, nullptr), OSC_OK);
    out.insert(out.end(), buf.begin(), buf.end());
    // Once that frame is out, the decoder returns EOF and reports itself finished.
    EXPECT_EQ(d->DecodeFloat(buf.data(), 9216, &got, nullptr, nullptr, 0, nullptr, nullptr), OSC_SYNC_EOF);
    EXPECT_TRUE(d->IsFinished());
    // The delayed output still equals a whole-stream decode, sample for sample.
    EXPECT_EQ(out, whole.samples);
}

TEST(Mp3DecoderApi, OutputSizesPerFormat) {
    const std::vector<uint8_t> bytes = ReadFile(FixturePath("cbr128_js.mp3"));
    struct Case {
        int32_t shift;
        bool eightBit;
        bool mono;
        bool floatOut;
        int32_t bytes;
        int32_t outRate;
        int32_t outChannels;
    };
    // Bytes = (1152 >> shift) samples × channels × bytes per sample. For example, shift 1, 8-bit,
    // mono gives 576 × 1 × 1 = 576, and shift 2, float, stereo gives 288 × 2 × 4 = 2304.
    const Case cases[] = {
        {0, false, false, true, 9216, 44100, 2}, {0, false, false, false, 4608, 44100, 2},
        {1, true, true, false, 576, 22050, 1},   {1, false, false, true, 4608, 22050, 2},
        {2, false, false, true, 2304, 11025, 2}, {0, true, false, false, 2304, 44100, 2},
        {0, false, true, true, 4608, 44100, 1},
    };
    for (const Case& c : cases) {
        DecoderPtr d = Create(c.shift, c.eightBit, c.mono);
        d->Feed(bytes.data(), 8192);
        std::vector<uint8_t> buf(9216);
        int32_t got = 0;
        const OscStatus s = c.floatOut ? d->DecodeFloat(reinterpret_cast<float*>(buf.data()), 9216, &got, nullptr,
                                                        nullptr, 0, nullptr, nullptr)
                                       : d->DecodePcm(buf.data(), 9216, &got, nullptr, nullptr, 0, nullptr, nullptr);
        ASSERT_EQ(s, OSC_OK);
        EXPECT_EQ(got, c.bytes) << c.shift << c.eightBit << c.mono << c.floatOut;
        const Mp3FrameInfo* fi = d->GetFrameInfo();
        EXPECT_EQ(fi->outputSampleRate, c.outRate);
        EXPECT_EQ(fi->outputChannels, c.outChannels);
        EXPECT_EQ(fi->bitsPerSample, c.eightBit ? 8 : 16);
        EXPECT_EQ(fi->layer, 3);
        // The output options do not change the reported input stream; frameMs is 1152 / 44100 s,
        // about 26.122 ms.
        EXPECT_EQ(fi->sampleRate, 44100);
        EXPECT_EQ(fi->channels, 2);
        EXPECT_EQ(fi->bitrate, 128000);
        EXPECT_EQ(fi->bitrateIndex, 9);
        EXPECT_EQ(fi->versionIndex, 0);
        EXPECT_NEAR(fi->frameMs, 26.122449f, 1e-4f);
    }
}

// 9215 is one byte short of a float stereo frame's 9216.
TEST(Mp3DecoderApi, CapacityOneByteShortKeepsTheFrame) {
    const std::vector<uint8_t> bytes = ReadFile(FixturePath("cbr160_js.mp3"));
    const DecodedStream whole = DecodeFloatAll(bytes);
    DecoderPtr d = Create();
    d->Feed(bytes.data(), 8192);
    std::vector<float> buf(2304);
    int32_t got = 0;
    std::vector<float> out;
    for (int frame = 0; frame < 5; ++frame) {
        // A capacity that is too small writes nothing and keeps the frame, so the next full-size
        // call returns that same frame.
        ASSERT_EQ(d->DecodeFloat(buf.data(), 9215, &got, nullptr, nullptr, 0, nullptr, nullptr),
                  OSC_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(got, 0);
        ASSERT_EQ(d->DecodeFloat(buf.data(), 9216, &got, nullptr, nullptr, 0, nullptr, nullptr), OSC_OK);
        out.insert(out.end(), buf.begin(), buf.end());
    }
    // Only the first five frames were taken, so the check compares that prefix of the whole
    // decode.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.samples.begin()));
}

TEST(Mp3DecoderApi, NullSamplePointerReportsTheFrameAndConsumesNothing) {
    const std::vector<uint8_t> bytes = ReadFile(FixturePath("mpeg2_22050.mp3"));
    DecoderPtr d = Create();
    d->Feed(bytes.data(), 8192);
    const int32_t buffered = d->GetBufferedBytes();
    int32_t got = -1;
    // With a null sample pointer the call reports OK, writes 0 bytes and consumes no input, yet
    // the frame info is already filled in from the header.
    EXPECT_EQ(d->DecodeFloat(nullptr, 0, &got, nullptr, nullptr, 0, nullptr, nullptr), OSC_OK);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(d->GetBufferedBytes(), buffered);
    EXPECT_EQ(d->GetFrameInfo()->sampleRate, 22050);
    EXPECT_EQ(d->GetFrameInfo()->versionIndex, 1);
    std::vector<float> buf(1152);
    // An MPEG-2 frame has 576 samples, so stereo float output is 576 × 2 × 4 = 4608 bytes, and
    // this time input is consumed.
    EXPECT_EQ(d->DecodeFloat(buf.data(), 4608, &got, nullptr, nullptr, 0, nullptr, nullptr), OSC_OK);
    EXPECT_EQ(got, 4608);
    EXPECT_LT(d->GetBufferedBytes(), buffered);
}

TEST(Mp3DecoderApi, AncillaryCountWithoutBufferIsAParameterError) {
    const std::vector<uint8_t> bytes = ReadFile(FixturePath("cbr128_js.mp3"));
    DecoderPtr d = Create();
    d->Feed(bytes.data(), 8192);
    std::vector<float> buf(2304);
    int32_t got = 0;
    int32_t count = 0;
    // A count pointer passed without an ancillary buffer is a parameter error; with a buffer, the
    // same call succeeds.
    EXPECT_EQ(d->DecodeFloat(buf.data(), 9216, &got, nullptr, &count, 0, nullptr, nullptr), OSC_ERR_PARAMETER);
    std::vector<uint8_t> anc(2049);
    EXPECT_EQ(d->DecodeFloat(buf.data(), 9216, &got, anc.data(), &count, 0, nullptr, nullptr), OSC_OK);
}

TEST(Mp3DecoderApi, TruncatedLastFrameEndsWithEof) {
    std::vector<uint8_t> bytes = ReadFile(FixturePath("cbr128_noinfo.mp3"));
    const std::vector<std::vector<uint8_t>> frames = SplitFrames(bytes);
    std::vector<uint8_t> cut;
    for (size_t i = 0; i < 6; ++i) cut.insert(cut.end(), frames[i].begin(), frames[i].end());
    // Six whole frames are followed by only the first 100 bytes of the seventh.
    cut.insert(cut.end(), frames[6].begin(), frames[6].begin() + 100);
    DecoderPtr d = Create();
    d->Feed(cut.data(), static_cast<int32_t>(cut.size()));
    d->SetEndOfInput();
    std::vector<float> buf(2304);
    int32_t got = 0;
    int ok = 0;
    OscStatus s;
    while ((s = d->DecodeFloat(buf.data(), 9216, &got, nullptr, nullptr, 0, nullptr, nullptr)) == OSC_OK) ++ok;
    // The six whole frames decode and the cut seventh frame never does; EOF then repeats on every
    // later call.
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(s, OSC_SYNC_EOF);
    EXPECT_TRUE(d->IsFinished());
    EXPECT_EQ(d->DecodeFloat(buf.data(), 9216, &got, nullptr, nullptr, 0, nullptr, nullptr), OSC_SYNC_EOF);
    EXPECT_TRUE(d->IsFinished());
}

TEST(Mp3DecoderApi, JunkWithAFalseSyncBeforeTheStream) {
    const std::vector<uint8_t> clean = ReadFile(FixturePath("cbr128_noinfo.mp3"));
    // A valid-looking header whose successor does not match, and odd bytes, before the first frame.
    std::vector<uint8_t> bytes = {0x00, 0x13, 0xFF, 0xFB, 0x90, 0x64, 0x55, 0xFF, 0xF0, 0x12, 0x34, 0x00, 0xFF};
    bytes.insert(bytes.end(), clean.begin(), clean.end());
    const DecodedStream ref = DecodeFloatAll(clean);
    const DecodedStream got = DecodeFloatAll(bytes, 1000);
    // The junk is skipped without producing a frame: the frame count and every sample match the
    // clean stream.
    EXPECT_EQ(got.frames, ref.frames);
    EXPECT_EQ(got.samples, ref.samples);
}

TEST(Mp3DecoderApi, SampleRateChangeLosesSyncOnceAndContinues) {
    const std::vector<uint8_t> a = ReadFile(FixturePath("cbr128_noinfo.mp3"));
    const std::vector<uint8_t> b = ReadFile(FixturePath("refused_48k.mp3"));
    std::vector<uint8_t> bytes = a;
    bytes.insert(bytes.end(), b.begin(), b.end());
    DecoderPtr d = Create();
    std::vector<float> buf(2304);
    size_t pos = 0;
    int lost = 0;
    int at44 = 0;
    int at48 = 0;
    for (int guard = 0; guard < 5000; ++guard) {
        if (pos < bytes.size()) {
            // Feed returns how many bytes the ring accepted, which can be fewer than offered, so
            // pos advances by that return value, at most 2000 bytes a call.
            pos += static_cast<size_t>(
                d->Feed(bytes.data() + pos, static_cast<int32_t>(std::min<size_t>(2000, bytes.size() - pos))));
            // End of input is set only after every byte has been accepted.
            if (pos == bytes.size()) d->SetEndOfInput();
        }
        int32_t got = 0;
        const OscStatus s = d->DecodeFloat(buf.data(), 9216, &got, nullptr, nullptr, 0, nullptr, nullptr);
        if (s == OSC_SYNC_LOST) ++lost;
        // Each usable frame is counted under the sample rate it reports.
        if (OscIsUsable(s)) (d->GetFrameInfo()->sampleRate == 44100 ? at44 : at48)++;
        if (s == OSC_SYNC_EOF) break;
    }
    // The switch from 44.1 kHz to 48 kHz loses sync exactly once.
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(at44, static_cast<int>(SplitFrames(a).size()));  // more than 10 frames: the last one is kept
    EXPECT_EQ(at48, static_cast<int>(SplitFrames(b).size()));
    EXPECT_TRUE(d->IsFinished());
}

TEST(Mp3DecoderApi, ResetAndDecodeAgainGivesIdenticalOutput) {
    const std::vector<uint8_t> bytes = ReadFile(FixturePath("vbr_v2.mp3"));
    DecoderPtr d = Create();
    std::vector<float> runs[2];
    std::vector<float> buf(2304);
    for (auto& run : runs) {
        size_t pos = 0;
        for (int guard = 0; guard < 10000; ++guard) {
            if (pos < bytes.size()) {
                pos += static_cast<size_t>(d->Feed(bytes.data() + pos, static_cast<int32_t>(bytes.size() - pos)));
                if (pos == bytes.size()) d->SetEndOfInput();
            }
            int32_t got = 0;
            const OscStatus s = d->DecodeFloat(buf.data(), 9216, &got, nullptr, nullptr, 0, nullptr, nullptr);
            // got is a byte count, so got / 4 is the number of floats.
            if (OscIsUsable(s)) run.insert(run.end(), buf.begin(), buf.begin() + got / 4);
            if (s == OSC_SYNC_EOF) break;
        }
        EXPECT_TRUE(d->IsFinished());
        // After Reset the decoder is unfinished with an empty ring, so the second run starts like
        // a new decoder and must give the same output.
        EXPECT_EQ(d->Reset(), OSC_OK);
        EXPECT_FALSE(d->IsFinished());
        EXPECT_EQ(d->GetBufferedBytes(), 0);
    }
    // Both runs must hold more than 100000 floats, so the comparison covers many frames.
    EXPECT_GT(runs[0].size(), 100000u);
    EXPECT_EQ(runs[0], runs[1]);
}

// 16-bit and 8-bit samples are exact functions of the float samples: x * 32768 clipped to the 16-bit
// range and truncated toward zero; 8-bit is that value shifted right by 8 plus 128.
TEST(Mp3DecoderApi, PcmOutputIsAnExactFunctionOfFloatOutput) {
    for (const char* name : {"cbr192_js.mp3", "refused_cbr320.mp3", "mpeg25_8000.mp3"}) {
        const std::vector<uint8_t> bytes = ReadFile(FixturePath(name));
        const DecodedStream f = DecodeFloatAll(bytes);
        for (bool eightBit : {false, true}) {
            DecoderPtr d = Create(0, eightBit, false);
            std::vector<uint8_t> pcm;
            // 4608 bytes is one 16-bit stereo frame; 8-bit output uses half of it.
            std::vector<uint8_t> buf(4608);
            size_t pos = 0;
            for (int guard = 0; guard < 10000; ++guard) {
                if (pos < bytes.size()) {
                    pos += static_cast<size_t>(d->Feed(bytes.data() + pos, static_cast<int32_t>(bytes.size() - pos)));
                    if (pos == bytes.size()) d->SetEndOfInput();
                }
                int32_t got = 0;
                const OscStatus s = d->DecodePcm(buf.data(), 4608, &got, nullptr, nullptr, 0, nullptr, nullptr);
                if (OscIsUsable(s)) pcm.insert(pcm.end(), buf.begin(), buf.begin() + got);
                if (s == OSC_SYNC_EOF) break;
            }
            const size_t n = f.samples.size();
            // Output is one byte per sample at 8 bits and two bytes per sample at 16 bits.
            ASSERT_EQ(pcm.size(), n * (eightBit ? 1 : 2)) << name;
            size_t clipped = 0;
            for (size_t i = 0; i < n; ++i) {
                const double x = static_cast<double>(f.samples[i]) * 32768.0;
                const int32_t v16 =
                    x >= 32767.0 ? 32767 : (x <= -32768.0 ? -32768 : static_cast<int32_t>(std::trunc(x)));
                clipped += (x >= 32767.0 || x <= -32768.0) ? 1 : 0;
                if (eightBit) {
                    // The shift is arithmetic, so v16 = -1 gives -1 >> 8 = -1 and then 127.
                    ASSERT_EQ(pcm[i], static_cast<uint8_t>((v16 >> 8) + 128)) << name << " " << i;
                } else {
                    int16_t got;
                    // memcpy reads the 16-bit sample in host order without needing an aligned
                    // pointer.
                    std::memcpy(&got, pcm.data() + 2 * i, 2);
                    ASSERT_EQ(got, v16) << name << " " << i << " " << x;
                }
            }
            (void)clipped;
        }
    }
}

TEST(Mp3DecoderApi, SampleConversionEdgeCases) {
    struct Case {
        float synth;
        int16_t pcm16;
        uint8_t pcm8;
        float asFloat;
    };
    // Synthesis values are on the 16-bit scale and ToFloat divides by 32768 without clipping, so
    // 40000 gives 1.2207031. 255.9 truncates to 255, and 255 >> 8 + 128 = 128, while 256 gives
    // 129.
    const Case cases[] = {
        {0.0f, 0, 128, 0.0f},
        {40000.0f, 32767, 255, 1.2207031f},
        {-40000.0f, -32768, 0, -1.2207031f},
        {-0.9f, 0, 128, -0.9f / 32768},
        {-1.5f, -1, 127, -1.5f / 32768},
        {255.9f, 255, 128, 255.9f / 32768},
        {256.0f, 256, 129, 256.0f / 32768},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SynthesisFilterbank::ToPcm16(c.synth), c.pcm16) << c.synth;
        EXPECT_EQ(SynthesisFilterbank::ToPcm8(c.synth), c.pcm8) << c.synth;
        EXPECT_NEAR(SynthesisFilterbank::ToFloat(c.synth), c.asFloat, 1e-6f) << c.synth;
    }
}

// Down-sampled output is every 2nd (4th) sample of the synthesis of the 16 (8) lowest subbands, which is
// what mpg123's --2to1 and --4to1 compute.
TEST(Mp3DecoderApi, DownsampledOutputMatchesMpg123) {
    struct Case {
        int32_t shift;
        const char* args;
        const char* name;
    };
    // (mpg123 has no output format below 8000 Hz, so no quarter rate of the MPEG-2 files.)
    const Case cases[] = {{1, "--2to1", "cbr128_js.mp3"},
                          {1, "--2to1", "mpeg2_24000.mp3"},
                          {2, "--4to1", "cbr128_js.mp3"},
                          {2, "--4to1", "refused_48k.mp3"}};
    for (const Case& c : cases) {
        {
            const char* name = c.name;
            std::vector<float> ref;
            std::string error;
            // mpg123 runs with the same plain options plus --2to1 or --4to1 for the matching
            // shift.
            ASSERT_TRUE(Mpg123DecodeFloat(FixturePath(name), std::string(kMpg123Plain) + " " + c.args, &ref, &error))
                << error;
            // The shift argument selects half or quarter rate output from our decoder.
            const DecodedStream ours = DecodeFloatAll(ReadFile(FixturePath(name)), 4096, c.shift);
            ASSERT_EQ(ours.samples.size(), ref.size()) << name << c.shift;
            double sum = 0.0;
            double maxDiff = 0.0;
            for (size_t i = 0; i < ref.size(); ++i) {
                const double diff = std::fabs(static_cast<double>(ours.samples[i]) - ref[i]);
                sum += diff * diff;
                maxDiff = std::max(maxDiff, diff);
            }
            // These are the same full-accuracy limits on RMS and maximum difference as in the
            // compliance tests.
            EXPECT_LT(std::sqrt(sum / static_cast<double>(ref.size())), std::pow(2.0, -15) / std::sqrt(12.0))
                << name << c.shift;
            EXPECT_LE(maxDiff, std::pow(2.0, -14)) << name << c.shift;
        }
    }
}

// A byte source pulled by the input ring instead of Feed: the same frames, and end of input from AtEnd.
class PieceSource : public ByteSource {
public:
    explicit PieceSource(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    void Read(uint8_t* dest, int32_t maxBytes, int32_t* delivered) override {
        // Deliver at most 700 bytes a request, so the ring is refilled often and in odd pieces.
        const size_t n = std::min<size_t>({static_cast<size_t>(std::max(maxBytes, 0)), 700, bytes_.size() - pos_});
        std::memcpy(dest, bytes_.data() + pos_, n);
        pos_ += n;
        *delivered = static_cast<int32_t>(n);
    }
    bool AtEnd() override { return pos_ >= bytes_.size(); }

private:
    // Only a reference to the bytes is kept, so the vector must outlive the source.
    const std::vector<uint8_t>& bytes_;
    size_t pos_ = 0;
};

TEST(Mp3DecoderApi, ByteSourceFeedsTheInputRing) {
    const std::vector<uint8_t> bytes = ReadFile(FixturePath("cbr160_stereo.mp3"));
    const DecodedStream ref = DecodeFloatAll(bytes);
    PieceSource source(bytes);
    DecoderPtr d = Create();
    // Nothing is fed: the ring pulls from the source while decoding, and end of input comes from
    // AtEnd, so SetEndOfInput is never called.
    d->SetSource(&source);
    std::vector<float> out;
    std::vector<float> buf(2304);
    OscStatus s = OSC_OK;
    for (int guard = 0; guard < 5000 && s != OSC_SYNC_EOF; ++guard) {
        int32_t got = 0;
        s = d->DecodeFloat(buf.data(), 9216, &got, nullptr, nullptr, 0, nullptr, nullptr);
        if (OscIsUsable(s)) out.insert(out.end(), buf.begin(), buf.begin() + got / 4);
    }
    EXPECT_EQ(s, OSC_SYNC_EOF);
    EXPECT_TRUE(d->IsFinished());
    // Pulling through the source gives exactly the samples of a whole-stream decode.
    EXPECT_EQ(out, ref.samples);
}

TEST(Mp3DecoderApi, MonoOutputIsTheMeanOfBothChannels) {
    for (const char* name : {"cbr128_stereo.mp3", "cbr128_js.mp3"}) {
        const std::vector<uint8_t> bytes = ReadFile(FixturePath(name));
        const DecodedStream stereo = DecodeFloatAll(bytes);
        const DecodedStream mono = DecodeFloatAll(bytes, 4096, 0, true);
        EXPECT_EQ(mono.channels, 1);
        // Mono output has half as many samples as stereo.
        ASSERT_EQ(mono.samples.size() * 2, stereo.samples.size());
        for (size_t i = 0; i < mono.samples.size(); ++i) {
            // The 2e-6 tolerance allows for float rounding when the two channels are averaged.
            const double mean = (static_cast<double>(stereo.samples[2 * i]) + stereo.samples[2 * i + 1]) / 2.0;
            ASSERT_NEAR(mono.samples[i], mean, 2e-6) << name << " " << i;
        }
    }
    // A mono stream reports one channel even without the mono option.
    const DecodedStream single = DecodeFloatAll(ReadFile(FixturePath("refused_mono.mp3")));
    EXPECT_EQ(single.channels, 1);
}

}  // namespace
