// The one home of the MPEG audio frame format: header fields, frame sizes of every version and layer, and the
// Layer III side-information layout, read and written against a test-only writer of the standards' syntax.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/bit_buffer.h"
#include "decoder/mpeg_frame_format.h"
#include "tests/support/bits.h"

namespace {

using kvtest::BitWriter;

// ---------------------------------------------------------------------------------------------------
// Header fields

TEST(MpegFrameFormat, HeaderWordSplitsIntoItsFields) {
    // Each case pairs a header word with the fields it must split into. The same fields must also
    // join back into that word, so one table checks both directions.
    struct Case {
        uint32_t word;
        MpegHeaderFields f;
    };
    // sync, extension, id, layer bits, protection, bitrate, rate, padding, private, mode, extension, copyright,
    // original, emphasis
    const Case cases[] = {
        {0xFFFB9064u, {0x7FF, 1, 1, 1, 1, 9, 0, 0, 0, 1, 2, 0, 1, 0}},
        {0xFFE35B9Bu, {0x7FF, 0, 0, 1, 1, 5, 2, 1, 1, 2, 1, 1, 0, 3}},
        {0xFFFEC2C0u, {0x7FF, 1, 1, 3, 0, 12, 0, 1, 0, 3, 0, 0, 0, 0}},
        {0x0000FFFFu, {0, 0, 0, 0, 0, 15, 3, 1, 1, 3, 3, 1, 1, 3}},
        {0xFFE00000u, {0x7FF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Each field is compared on its own so that a failure names the field, and the hex word in
    // every message names the case. The last check joins the expected fields rather than the split
    // ones, so a split error and a join error show up separately.
    for (const Case& c : cases) {
        const MpegHeaderFields f = SplitMpegHeader(c.word);
        EXPECT_EQ(f.sync, c.f.sync) << std::hex << c.word;
        EXPECT_EQ(f.extensionBit, c.f.extensionBit) << std::hex << c.word;
        EXPECT_EQ(f.idBit, c.f.idBit) << std::hex << c.word;
        EXPECT_EQ(f.layerBits, c.f.layerBits) << std::hex << c.word;
        EXPECT_EQ(f.protectionBit, c.f.protectionBit) << std::hex << c.word;
        EXPECT_EQ(f.bitrateIndex, c.f.bitrateIndex) << std::hex << c.word;
        EXPECT_EQ(f.sampleRateIndex, c.f.sampleRateIndex) << std::hex << c.word;
        EXPECT_EQ(f.padding, c.f.padding) << std::hex << c.word;
        EXPECT_EQ(f.privateBit, c.f.privateBit) << std::hex << c.word;
        EXPECT_EQ(f.mode, c.f.mode) << std::hex << c.word;
        EXPECT_EQ(f.modeExtension, c.f.modeExtension) << std::hex << c.word;
        EXPECT_EQ(f.copyright, c.f.copyright) << std::hex << c.word;
        EXPECT_EQ(f.original, c.f.original) << std::hex << c.word;
        EXPECT_EQ(f.emphasis, c.f.emphasis) << std::hex << c.word;
        EXPECT_EQ(JoinMpegHeader(c.f), c.word) << std::hex << c.word;
    }
}

// Split followed by join must return any 32-bit word unchanged, including words with no sync or
// with reserved values. Neither function may therefore drop, clamp or normalise a bit.
TEST(MpegFrameFormat, JoinRestoresEveryWord) {
    uint32_t x = 0x12345678u;
    for (int i = 0; i < 100000; ++i) {
        // This linear congruential step wraps modulo 2^32 through unsigned arithmetic, so from the
        // fixed start the 100000 words are spread over the whole range and repeat on every run.
        // ASSERT stops at the first bad word instead of flooding the log.
        x = x * 1664525u + 1013904223u;
        ASSERT_EQ(JoinMpegHeader(SplitMpegHeader(x)), x) << std::hex << x;
    }
}

TEST(MpegFrameFormat, VersionsAndLayers) {
    // Bits 20..19: 11 MPEG-1, 10 MPEG-2, 00 MPEG-2.5, 01 reserved (read as MPEG-1 and flagged).
    EXPECT_EQ(MpegVersionIndex(1, 1), 0);
    // The two arguments follow the bit pattern of bits 20..19. So 1,0 is pattern 10, which is
    // MPEG-2 with index 1.
    EXPECT_EQ(MpegVersionIndex(1, 0), 1);
    EXPECT_EQ(MpegVersionIndex(0, 0), 2);
    // Pattern 01 gets index 0, the same as MPEG-1, so tables indexed by version stay in range.
    // Only MpegVersionReserved tells this pattern apart.
    EXPECT_EQ(MpegVersionIndex(0, 1), 0);
    EXPECT_FALSE(MpegVersionReserved(1, 1));
    EXPECT_FALSE(MpegVersionReserved(1, 0));
    EXPECT_FALSE(MpegVersionReserved(0, 0));
    EXPECT_TRUE(MpegVersionReserved(0, 1));
    // The layer bits count down: 3 is Layer I, 2 is Layer II and 1 is Layer III. The reserved
    // pattern 0 becomes 4, a layer the sizing functions answer with zero or -1.
    EXPECT_EQ(MpegLayer(3), 1);
    EXPECT_EQ(MpegLayer(2), 2);
    EXPECT_EQ(MpegLayer(1), 3);
    EXPECT_EQ(MpegLayer(0), 4);
}

// ---------------------------------------------------------------------------------------------------
// Frame sizes

TEST(MpegFrameFormat, FrameSizesOfEveryVersionAndLayer) {
    // Lengths by the standards' slot rule: Layer I 4 x (12 x bitrate / rate + padding) bytes, Layers II and III
    // (samples / 8) x bitrate / rate + padding bytes, worked out by hand.
    struct Case {
        // Expected results for one header: version index, layer, sample rate in Hz, bitrate in
        // kbit/s, samples per frame and frame length in bytes.
        uint32_t word;
        int32_t versionIndex;
        int32_t layer;
        int32_t sampleRate;
        int32_t kbps;
        int32_t samples;
        int32_t frameBytes;
    };
    // MPEG-2 and MPEG-2.5 Layer III have 576 samples, so the factor is 72: 72 x 64000 / 22050 =
    // 208.98 gives 208 bytes. For MPEG-2 Layer II with 1152 samples, 144 x 64000 / 16000 = 576.
    const Case cases[] = {
        {0xFFFB9064u, 0, 3, 44100, 128, 1152, 417},  // 144 x 128000 / 44100 = 417.9
        {0xFFFBEA00u, 0, 3, 32000, 320, 1152, 1441}, {0xFFFDC400u, 0, 2, 48000, 256, 1152, 768},
        {0xFFFEC2C0u, 0, 1, 44100, 384, 384, 420},  // 4 x (104 + 1)
        {0xFFF38040u, 1, 3, 22050, 64, 576, 208},    {0xFFF3E6C0u, 1, 3, 24000, 160, 576, 481},
        {0xFFF58800u, 1, 2, 16000, 64, 1152, 576},   {0xFFF78400u, 1, 1, 24000, 128, 384, 256},
        {0xFFE38840u, 2, 3, 8000, 64, 576, 576},     {0xFFE31240u, 2, 3, 11025, 8, 576, 53},  // 52.2 + padding
        {0xFFE54400u, 2, 2, 12000, 32, 1152, 384},   {0xFFE73800u, 2, 1, 8000, 56, 384, 336},
        {0xFFFB0240u, 0, 3, 44100, 0, 1152, 1},  // free format: only the padding slot is known
    };
    for (const Case& c : cases) {
        const MpegHeaderFields f = SplitMpegHeader(c.word);
        const int32_t version = MpegVersionIndex(f);
        const int32_t layer = MpegLayer(f.layerBits);
        EXPECT_EQ(version, c.versionIndex) << std::hex << c.word;
        EXPECT_EQ(layer, c.layer) << std::hex << c.word;
        const int32_t rate = MpegSampleRate(version, f.sampleRateIndex);
        EXPECT_EQ(rate, c.sampleRate) << std::hex << c.word;
        const int32_t kbps = MpegBitrateKbps(version, layer, f.bitrateIndex);
        EXPECT_EQ(kbps, c.kbps) << std::hex << c.word;
        EXPECT_EQ(MpegSamplesPerFrame(version, layer), c.samples) << std::hex << c.word;
        const int32_t bits = MpegFrameBits(version, layer, kbps * 1000, rate, f.padding);
        EXPECT_EQ(bits, 8 * c.frameBytes) << std::hex << c.word;
        EXPECT_EQ(bits % MpegSlotBits(layer), 0) << std::hex << c.word;
    }
}

// The decoder sizes a frame slot by slot, the frame finder as floor(samples x bitrate / rate / 8) + padding
// bytes and the re-packer as the bits samples x bitrate / rate rounded down to whole bytes plus the padding
// byte: for every Layer III bitrate of the tables they are one rule.
TEST(MpegFrameFormat, Layer3FrameBitsAgreeWithEveryFormulation) {
    // Covers three versions, three rate indices, bitrate indices 0..14 and both padding values.
    // Index 15 is reserved and answers -1, so it is left out. Index 0 is free format with bitrate
    // 0, so all three formulas give just the padding.
    for (int32_t version = 0; version < 3; ++version) {
        for (int32_t rateIndex = 0; rateIndex < 3; ++rateIndex) {
            const int32_t rate = MpegSampleRate(version, rateIndex);
            // Layer III frames hold 1152 samples in MPEG-1 and 576 in MPEG-2 and 2.5.
            const int64_t samples = version == 0 ? 1152 : 576;
            for (int32_t index = 0; index < 15; ++index) {
                const int64_t bitrate = MpegBitrateKbps(version, 3, index) * 1000;
                for (int32_t padding = 0; padding < 2; ++padding) {
                    const int32_t bits = MpegFrameBits(version, 3, static_cast<int32_t>(bitrate), rate, padding);
                    // Worked for 1152 samples at 128000 bit/s and 44100 Hz: 147456000 / 44100 =
                    // 3343 bits. The finder gives 3343 / 8 = 417 bytes. The re-packer gives 3343 -
                    // 7 = 3336 bits, which is also 417 bytes. Truncating twice in integer division
                    // equals truncating once, so the two always agree; the test ties MpegFrameBits
                    // to both.
                    const int64_t finderBytes = samples * bitrate / rate / 8 + padding;
                    const int64_t b = samples * bitrate / rate;
                    const int64_t repackerBits = b - b % 8 + 8 * padding;
                    EXPECT_EQ(bits, 8 * finderBytes) << version << " " << rate << " " << bitrate;
                    EXPECT_EQ(bits, repackerBits) << version << " " << rate << " " << bitrate;
                }
            }
        }
    }
}

// Reserved or out-of-range inputs size to zero rather than failing: rate index 3, version 3 or -1,
// layer 4 and a zero sample rate. A zero rate therefore never reaches a division. Bitrate index 15
// and layer 4 answer -1, which keeps them apart from the 0 of free format.
TEST(MpegFrameFormat, ReservedValuesSizeNothing) {
    EXPECT_EQ(MpegSampleRate(0, 3), 0);
    EXPECT_EQ(MpegSampleRate(2, 3), 0);
    EXPECT_EQ(MpegSampleRate(3, 0), 0);
    EXPECT_EQ(MpegBitrateKbps(0, 3, 15), -1);
    EXPECT_EQ(MpegBitrateKbps(1, 4, 9), -1);
    EXPECT_EQ(MpegBitrateKbps(0, 3, 0), 0);
    EXPECT_EQ(MpegSamplesPerFrame(0, 4), 0);
    EXPECT_EQ(MpegSlotBits(4), 0);
    EXPECT_EQ(MpegFrameBits(0, 4, 128000, 44100, 0), 0);
    EXPECT_EQ(MpegFrameBits(0, 3, 128000, 0, 1), 0);
    EXPECT_EQ(MpegFrameBits(-1, 3, 128000, 44100, 0), 0);
}

// ---------------------------------------------------------------------------------------------------
// Layer III side information

TEST(MpegFrameFormat, SideInfoLayouts) {
    // Expected layout for one version and channel count: side information length in bytes,
    // granules per frame, and the widths of main_data_begin, private bits, scfsi per band,
    // scalefac_compress and preflag. A width of 0 means the layout does not send that field.
    struct Case {
        bool mpeg1;
        int32_t channels;
        int32_t bytes, granules, mainDataBeginBits, privateBits, scfsiBits, scalefacCompressBits, preflagBits;
    };
    // Each MPEG-1 granule takes 59 bits, so mono is 9 + 5 + 4 + 2 x 59 = 136 bits = 17 bytes. An
    // MPEG-2 granule takes 63 bits (9-bit scalefac_compress, no preflag), so stereo is 8 + 2 + 2 x
    // 63 = 136 bits = 17 bytes.
    const Case cases[] = {
        {true, 1, 17, 2, 9, 5, 1, 4, 1},
        {true, 2, 32, 2, 9, 3, 1, 4, 1},
        {false, 1, 9, 1, 8, 1, 0, 9, 0},
        {false, 2, 17, 1, 8, 2, 0, 9, 0},
    };
    for (const Case& c : cases) {
        // The layout record and the standalone helpers for length and main_data_begin width must
        // agree.
        const Layer3SideInfoLayout l = Layer3SideInfoLayoutFor(c.mpeg1, c.channels);
        EXPECT_EQ(l.channels, c.channels);
        EXPECT_EQ(l.bytes, c.bytes);
        EXPECT_EQ(Layer3SideInfoBytes(c.mpeg1, c.channels), c.bytes);
        EXPECT_EQ(l.granules, c.granules);
        EXPECT_EQ(l.mainDataBeginBits, c.mainDataBeginBits);
        EXPECT_EQ(Layer3MainDataBeginBits(c.mpeg1), c.mainDataBeginBits);
        EXPECT_EQ(l.privateBits, c.privateBits);
        EXPECT_EQ(l.scfsiBits, c.scfsiBits);
        EXPECT_EQ(l.scalefacCompressBits, c.scalefacCompressBits);
        EXPECT_EQ(l.preflagBits, c.preflagBits);
    }
}

// The four side-information layouts: MPEG-1 and MPEG-2/2.5, one and two channels.
struct SideInfoLayoutCase {
    bool mpeg1;
    int32_t channels;
};
// Shared by the round-trip test and the audio-bits test, so both go through the same four layouts.
const SideInfoLayoutCase kLayouts[] = {{true, 1}, {true, 2}, {false, 1}, {false, 2}};

// A side information as sent, [granule][channel].
struct SentSideInfo {
    // Sized for the largest layout, two granules by two channels. The writer, the reader checks
    // and the sums only touch the granules and channels of the layout in use.
    Layer3SideInfoHead head;
    Layer3GranuleFields g[2][2];
};

// Same generator as the header round trip. It returns the upper 24 bits of the state, because the
// low bits of a power-of-two-modulus generator repeat with a short period; `& 1` therefore takes
// bit 8 of the state.
uint32_t Next(uint32_t& x) {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
}

// Every value is drawn below its field's width, for example private bits below 32, 8, 2 or 4 for
// widths 5, 3, 1 or 2, so the writer never truncates. x is passed by reference so successive calls
// continue one stream. The number of draws depends on window_switching_flag.
SentSideInfo RandomSideInfo(uint32_t& x, bool mpeg1, int32_t channels) {
    SentSideInfo s;
    s.head.main_data_begin = static_cast<int32_t>(Next(x) % (mpeg1 ? 512 : 256));
    s.head.private_bits = static_cast<int32_t>(Next(x) % (mpeg1 ? (channels == 1 ? 32 : 8) : (channels == 1 ? 2 : 4)));
    for (int32_t ch = 0; ch < channels && mpeg1; ++ch)
        for (int32_t& bit : s.head.scfsi[ch]) bit = static_cast<int32_t>(Next(x) & 1);
    for (int32_t gr = 0; gr < (mpeg1 ? 2 : 1); ++gr) {
        for (int32_t ch = 0; ch < channels; ++ch) {
            Layer3GranuleFields& g = s.g[gr][ch];
            g.part2_3_length = static_cast<int32_t>(Next(x) % 4096);
            g.big_values = static_cast<int32_t>(Next(x) % 512);
            g.global_gain = static_cast<int32_t>(Next(x) % 256);
            g.scalefac_compress = static_cast<int32_t>(Next(x) % (mpeg1 ? 16 : 512));
            g.window_switching_flag = static_cast<int32_t>(Next(x) & 1);
            if (g.window_switching_flag) {
                // block_type takes every 2-bit value, 0 included, so the reader is tested on all
                // patterns the field can carry.
                g.block_type = static_cast<int32_t>(Next(x) % 4);
                g.mixed_block_flag = static_cast<int32_t>(Next(x) & 1);
                g.table_select[0] = static_cast<int32_t>(Next(x) % 32);
                g.table_select[1] = static_cast<int32_t>(Next(x) % 32);
                for (int32_t& gain : g.subblock_gain) gain = static_cast<int32_t>(Next(x) % 8);
            } else {
                for (int32_t& t : g.table_select) t = static_cast<int32_t>(Next(x) % 32);
                g.region0_count = static_cast<int32_t>(Next(x) % 16);
                g.region1_count = static_cast<int32_t>(Next(x) % 8);
            }
            if (mpeg1) g.preflag = static_cast<int32_t>(Next(x) & 1);
            g.scalefac_scale = static_cast<int32_t>(Next(x) & 1);
            g.count1table_select = static_cast<int32_t>(Next(x) & 1);
        }
    }
    return s;
}

// Test-only writer of the side-information syntax, from ISO/IEC 11172-3 2.4.1.7 (MPEG-1) and ISO/IEC
// 13818-3 2.4.1.7 (lower sampling frequencies: one granule, 8-bit main_data_begin, no scfsi, 9-bit
// scalefac_compress, no preflag).
std::vector<uint8_t> WriteBySyntax(const SentSideInfo& s, bool mpeg1, int32_t channels, int64_t* bits) {
    // Fields are put in transmission order with the widths of the standards. *bits receives the
    // total so the caller can check it against the layout's length.
    BitWriter w;
    if (mpeg1) {
        w.Put(static_cast<uint32_t>(s.head.main_data_begin), 9);
        w.Put(static_cast<uint32_t>(s.head.private_bits), channels == 1 ? 5 : 3);
        for (int32_t ch = 0; ch < channels; ++ch)
            for (int32_t band = 0; band < 4; ++band) w.Put(static_cast<uint32_t>(s.head.scfsi[ch][band]), 1);
    } else {
        w.Put(static_cast<uint32_t>(s.head.main_data_begin), 8);
        w.Put(static_cast<uint32_t>(s.head.private_bits), channels == 1 ? 1 : 2);
    }
    for (int32_t gr = 0; gr < (mpeg1 ? 2 : 1); ++gr) {
        for (int32_t ch = 0; ch < channels; ++ch) {
            const Layer3GranuleFields& g = s.g[gr][ch];
            w.Put(static_cast<uint32_t>(g.part2_3_length), 12);
            w.Put(static_cast<uint32_t>(g.big_values), 9);
            w.Put(static_cast<uint32_t>(g.global_gain), 8);
            w.Put(static_cast<uint32_t>(g.scalefac_compress), mpeg1 ? 4 : 9);
            w.Put(static_cast<uint32_t>(g.window_switching_flag), 1);
            // Both branches spend 22 bits: 2 + 1 + 2 x 5 + 3 x 3, or 3 x 5 + 4 + 3. So the side
            // information length depends only on version and channels.
            if (g.window_switching_flag) {
                w.Put(static_cast<uint32_t>(g.block_type), 2);
                w.Put(static_cast<uint32_t>(g.mixed_block_flag), 1);
                for (int32_t r = 0; r < 2; ++r) w.Put(static_cast<uint32_t>(g.table_select[r]), 5);
                for (int32_t win = 0; win < 3; ++win) w.Put(static_cast<uint32_t>(g.subblock_gain[win]), 3);
            } else {
                for (int32_t r = 0; r < 3; ++r) w.Put(static_cast<uint32_t>(g.table_select[r]), 5);
                w.Put(static_cast<uint32_t>(g.region0_count), 4);
                w.Put(static_cast<uint32_t>(g.region1_count), 3);
            }
            if (mpeg1) w.Put(static_cast<uint32_t>(g.preflag), 1);
            w.Put(static_cast<uint32_t>(g.scalefac_scale), 1);
            w.Put(static_cast<uint32_t>(g.count1table_select), 1);
        }
    }
    *bits = w.bits;
    return w.bytes;
}

// Fields sent in every layout are compared as they are. Fields present on only one side of
// window_switching_flag must read as the standard's implied values or as zero, which shows the
// reader overwrites them instead of keeping what the record held before.
void ExpectSameGranule(const Layer3GranuleFields& read, const Layer3GranuleFields& sent, const char* where) {
    EXPECT_EQ(read.part2_3_length, sent.part2_3_length) << where;
    EXPECT_EQ(read.big_values, sent.big_values) << where;
    EXPECT_EQ(read.global_gain, sent.global_gain) << where;
    EXPECT_EQ(read.scalefac_compress, sent.scalefac_compress) << where;
    EXPECT_EQ(read.window_switching_flag, sent.window_switching_flag) << where;
    EXPECT_EQ(read.preflag, sent.preflag) << where;
    EXPECT_EQ(read.scalefac_scale, sent.scalefac_scale) << where;
    EXPECT_EQ(read.count1table_select, sent.count1table_select) << where;
    EXPECT_EQ(read.table_select[0], sent.table_select[0]) << where;
    EXPECT_EQ(read.table_select[1], sent.table_select[1]) << where;
    if (sent.window_switching_flag) {
        EXPECT_EQ(read.block_type, sent.block_type) << where;
        EXPECT_EQ(read.mixed_block_flag, sent.mixed_block_flag) << where;
        for (int32_t win = 0; win < 3; ++win) EXPECT_EQ(read.subblock_gain[win], sent.subblock_gain[win]) << where;
        // Not sent: the standard's implicit region0_count, nothing else.
        EXPECT_EQ(read.table_select[2], 0) << where;
        // block_type 2 without mixed blocks gives 8. block_type 2 with mixed blocks, or block_type
        // 1 or 3, gives 7.
        EXPECT_EQ(read.region0_count, sent.block_type == 2 && !sent.mixed_block_flag ? 8 : 7) << where;
        EXPECT_EQ(read.region1_count, 0) << where;
    } else {
        EXPECT_EQ(read.table_select[2], sent.table_select[2]) << where;
        EXPECT_EQ(read.region0_count, sent.region0_count) << where;
        EXPECT_EQ(read.region1_count, sent.region1_count) << where;
        EXPECT_EQ(read.block_type, 0) << where;
        EXPECT_EQ(read.mixed_block_flag, 0) << where;
        for (int32_t win = 0; win < 3; ++win) EXPECT_EQ(read.subblock_gain[win], 0) << where;
    }
}

// Reads what the test-only writer wrote, through the decoder's BitBuffer, and writes it back.
TEST(MpegFrameFormat, SideInfoReadsAndWritesTheStandardSyntax) {
    // A fixed seed makes every failure repeatable. The stream carries on across layouts and
    // rounds, so each round gets fresh values.
    uint32_t x = 2024;
    for (const SideInfoLayoutCase& lay : kLayouts) {
        const Layer3SideInfoLayout layout = Layer3SideInfoLayoutFor(lay.mpeg1, lay.channels);
        for (int round = 0; round < 300; ++round) {
            const SentSideInfo sent = RandomSideInfo(x, lay.mpeg1, lay.channels);
            int64_t bits = 0;
            std::vector<uint8_t> bytes = WriteBySyntax(sent, lay.mpeg1, lay.channels, &bits);
            // The writer must fill exactly the layout's byte count, from 9 to 32 bytes.
            ASSERT_EQ(bits, 8 * layout.bytes);
            // The 0xA5 filler lets the markBits check catch any read that runs past the side
            // information.
            bytes.resize(64, 0xA5);  // a ring of 64 bytes; what follows the side info must stay unread

            BitBuffer ring(bytes.data(), 64, true);
            // Stale values in the records must not survive a read.
            SentSideInfo read;
            // The test compares all eight scfsi flags, so the reader must bring this seeded 1 back
            // to the sent value even where the layout sends no scfsi for channel 1.
            read.head.scfsi[1][2] = 1;
            for (auto& granule : read.g)
                for (Layer3GranuleFields& g : granule) g.subblock_gain[1] = g.region1_count = g.table_select[2] = 5;
            // The reader pulls n bits at a time through the first lambda. It fills the head, and
            // fills each granule record through the accessor, which returns a reference into
            // `read`.
            ReadLayer3SideInfo([&ring](int32_t n) { return ring.GetBits(n); }, layout, read.head,
                               [&read](int32_t gr, int32_t ch) -> Layer3GranuleFields& { return read.g[gr][ch]; });
            // The reader must have taken exactly the written bits, none of the filler.
            ASSERT_EQ(ring.markBits, bits);
            const char* where = lay.mpeg1 ? (lay.channels == 1 ? "MPEG-1 mono" : "MPEG-1 stereo")
                                          : (lay.channels == 1 ? "MPEG-2 mono" : "MPEG-2 stereo");
            EXPECT_EQ(read.head.main_data_begin, sent.head.main_data_begin) << where;
            EXPECT_EQ(read.head.private_bits, sent.head.private_bits) << where;
            for (int32_t ch = 0; ch < 2; ++ch)
                for (int32_t band = 0; band < 4; ++band)
                    EXPECT_EQ(read.head.scfsi[ch][band], sent.head.scfsi[ch][band]) << where;
            // Only the granules and channels of the layout are compared; the other entries of the
            // 2 x 2 array are never filled.
            for (int32_t gr = 0; gr < layout.granules; ++gr)
                for (int32_t ch = 0; ch < layout.channels; ++ch)
                    ExpectSameGranule(read.g[gr][ch], sent.g[gr][ch], where);

            // Writing the records read gives the same bits (the implicit fields are not written).
            BitWriter back;
            // The mirror of the reader, writing through a sink lambda and a const accessor. Its
            // bytes must equal the first layout.bytes of the buffer, with the filler left out.
            WriteLayer3SideInfo(
                [&back](uint32_t value, int32_t n) { back.Put(value, n); }, layout, read.head,
                [&read](int32_t gr, int32_t ch) -> const Layer3GranuleFields& { return read.g[gr][ch]; });
            ASSERT_EQ(back.bits, bits) << where;
            EXPECT_EQ(back.bytes, std::vector<uint8_t>(bytes.begin(), bytes.begin() + layout.bytes)) << where;
        }
    }
}

// The header word of a 128 kbit/s Layer III frame at 44.1 kHz (MPEG-1) or 22.05 kHz, and its four bytes.
uint32_t Layer3HeaderWord(bool mpeg1, int32_t channels, int32_t protectionBit) {
    // Layer bits 1 select Layer III, and bitrate index 9 is 128 kbit/s, as in the first frame-size
    // case. Mode 3 is single channel and mode 1 is joint stereo. A protection bit of 0 means a CRC
    // follows the header.
    MpegHeaderFields f;
    f.sync = kMpegSyncWord;
    f.extensionBit = 1;
    f.idBit = mpeg1 ? 1 : 0;
    f.layerBits = 1;
    f.protectionBit = protectionBit;
    f.bitrateIndex = 9;
    f.mode = channels == 1 ? 3 : 1;
    return JoinMpegHeader(f);
}
// Most significant byte first, the order in which the header is sent.
std::vector<uint8_t> HeaderBytes(uint32_t word) {
    return {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 8),
            static_cast<uint8_t>(word)};
}

// The audio data a frame announces, read from its bytes behind the header word and any CRC.
TEST(MpegFrameFormat, AudioBitsAddUpTheGranulesPart23Lengths) {
    // Each layout is run with and without the two CRC bytes after the header, so the side
    // information starts at byte 6 or byte 4.
    uint32_t x = 77;
    for (const SideInfoLayoutCase& lay : kLayouts) {
        for (const int32_t protectionBit : {1, 0}) {
            const Layer3SideInfoLayout layout = Layer3SideInfoLayoutFor(lay.mpeg1, lay.channels);
            const uint32_t word = Layer3HeaderWord(lay.mpeg1, lay.channels, protectionBit);
            const SentSideInfo sent = RandomSideInfo(x, lay.mpeg1, lay.channels);
            int64_t bits = 0;
            const std::vector<uint8_t> side = WriteBySyntax(sent, lay.mpeg1, lay.channels, &bits);
            std::vector<uint8_t> frame = HeaderBytes(word);
            if (protectionBit == 0) frame.insert(frame.end(), {0x12, 0x34});
            frame.insert(frame.end(), side.begin(), side.end());
            int32_t sum = 0;
            for (int32_t gr = 0; gr < layout.granules; ++gr)
                for (int32_t ch = 0; ch < layout.channels; ++ch) sum += sent.g[gr][ch].part2_3_length;
            // Header, optional CRC and side information. MPEG-1 stereo ends at 4 + 32 = 36, or 38
            // with the CRC, the same offsets the tag test uses.
            const int32_t end = Layer3SideInfoEnd(word);
            ASSERT_EQ(end, static_cast<int32_t>(frame.size()));
            // The announced audio data is the sum of part2_3_length over the layout's granules and
            // channels. One byte short of the side information's end gives -1 instead of a sum.
            EXPECT_EQ(Layer3AudioBitsAt(frame.data(), end), sum);
            EXPECT_EQ(Layer3AudioBitsAt(frame.data(), end - 1), -1) << "the side information must lie in the bytes";
        }
    }
}

// A Xing/Info or VBRI tag frame: no audio data and a tag word where tag writers put it, with or without the
// CRC's two bytes counted.
TEST(MpegFrameFormat, TagFramesAreKnownByTheirWordAndTheirMissingAudioData) {
    struct Case {
        const char* name;
        bool crc;
        const char* word;
        int32_t at;     // where the word stands, from the header
        bool audio;     // part2_3_length of the first granule set
        int32_t cutTo;  // bytes given (0: the whole frame)
        bool tag;
    };
    // For MPEG-1 stereo the side information ends at 36, or at 38 with the CRC, and 36 is also 32
    // bytes after the header. With a CRC both 36 and 38 are accepted; without one, only 36 is. A
    // cut to 30 bytes falls inside the side information, and a cut to 38 splits the word at
    // 36..39.
    const Case cases[] = {
        {"Info after the side information", false, "Info", 36, false, 0, true},
        {"Xing after the side information", false, "Xing", 36, false, 0, true},
        {"VBRI 32 bytes after the header", false, "VBRI", 36, false, 0, true},
        {"Xing after the side information and the CRC", true, "Xing", 38, false, 0, true},
        {"Xing where it stands without the CRC", true, "Xing", 36, false, 0, true},
        {"VBRI after the CRC", true, "VBRI", 38, false, 0, true},
        {"VBRI where it stands without the CRC", true, "VBRI", 36, false, 0, true},
        {"a frame with audio data", false, "Info", 36, true, 0, false},
        {"the word one byte late", false, "Info", 37, false, 0, false},
        {"the word two bytes late without a CRC", false, "Xing", 38, false, 0, false},
        {"another word", false, "Lame", 36, false, 0, false},
        {"the side information cut", false, "Info", 36, false, 30, false},
        {"the word cut", false, "Info", 36, false, 38, false},
    };
    for (const Case& c : cases) {
        // MPEG-1 stereo at 128 kbit/s and 44.1 kHz fills 417 bytes, as in the frame-size table.
        // The zeroed bytes give every granule a part2_3_length of 0, so the frame carries no audio
        // data.
        const uint32_t word = Layer3HeaderWord(true, 2, c.crc ? 0 : 1);
        std::vector<uint8_t> frame = HeaderBytes(word);
        frame.resize(417, 0);
        // part2_3_length of granule 0, channel 0: side-information bits 20..31 of MPEG-1 stereo.
        if (c.audio) frame[Layer3SideInfoEnd(word) - 32 + 2] = 0x01;
        // Exactly four characters are copied; the string terminator stays out of the frame.
        std::copy(c.word, c.word + 4, frame.begin() + c.at);
        // A cutTo of 0 gives the whole 417-byte frame; any other value gives only that many bytes.
        const int32_t given = c.cutTo > 0 ? c.cutTo : static_cast<int32_t>(frame.size());
        EXPECT_EQ(Layer3TagFrameAt(frame.data(), given), c.tag) << c.name;
    }
}

}  // namespace
