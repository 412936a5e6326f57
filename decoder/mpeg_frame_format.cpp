/*
 * Tables and helpers for MPEG audio frame headers and Layer III frames in memory. The header
 * helpers give the sample rate, bitrate, samples per frame and frame length. The Layer III helpers
 * locate the side information and main_data_begin, check the CRC-16 and test the side information
 * against the frame's room. A last test recognises a Xing, Info or VBRI tag frame that carries no
 * audio. Each function that reads a frame takes a pointer and the bytes available, and returns -1
 * or false when the bytes it needs lie beyond them.
 */
#include "decoder/mpeg_frame_format.h"

#include "decoder/mpeg_tables.h"

// Rows by version index 0 to 2, columns by the header's rate index; index 3 is reserved and reads
// as 0.
const int32_t kMpegSampleRates[3][4] = {
    {44100, 48000, 32000, 0},
    {22050, 24000, 16000, 0},
    {11025, 12000, 8000, 0},
};

namespace {

// kbit/s by [row][bitrateIndex] for Layers I and II: MPEG-1 Layer I, II, then MPEG-2/2.5 Layer I, II.
// Layer III comes from the shared Layer III table.
const int32_t kLayer12Bitrates[4][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

// Samples per frame by [versionIndex][layer - 1].
const int32_t kSamplesPerFrame[3][3] = {{384, 1152, 1152}, {384, 1152, 576}, {384, 1152, 576}};

// Slot size in bits by layer - 1.
const int32_t kSlotBits[3] = {32, 8, 8};

bool KnownVersion(int32_t versionIndex) { return versionIndex >= 0 && versionIndex <= 2; }
bool KnownLayer(int32_t layer) { return layer >= 1 && layer <= 3; }

}  // namespace

int32_t MpegSampleRate(int32_t versionIndex, int32_t sampleRateIndex) {
    // An unknown version, an out-of-range index or the reserved index 3 all give 0.
    if (!KnownVersion(versionIndex) || sampleRateIndex < 0 || sampleRateIndex > 3) return 0;
    return kMpegSampleRates[versionIndex][sampleRateIndex];
}

// Returns -1 when the version, layer or index is out of range; index 15 is refused, and index 0
// reads as 0.
int32_t MpegBitrateKbps(int32_t versionIndex, int32_t layer, int32_t bitrateIndex) {
    if (!KnownVersion(versionIndex) || !KnownLayer(layer) || bitrateIndex < 0 || bitrateIndex >= 15) return -1;
    // Every version other than index 0 shares the lower-rate rows.
    const int32_t lsf = versionIndex == 0 ? 0 : 1;
    if (layer == 3) return kBitrateKbps[lsf][bitrateIndex];
    // Row 2 * lsf + layer - 1: for example, version index 1 with Layer II picks row 3.
    return kLayer12Bitrates[2 * lsf + layer - 1][bitrateIndex];
}

int32_t MpegSamplesPerFrame(int32_t versionIndex, int32_t layer) {
    if (!KnownVersion(versionIndex) || !KnownLayer(layer)) return 0;
    return kSamplesPerFrame[versionIndex][layer - 1];
}

int32_t MpegSlotBits(int32_t layer) { return KnownLayer(layer) ? kSlotBits[layer - 1] : 0; }

// Returns 0 for an unknown version or layer, or a rate of 0 or below.
int32_t MpegFrameBits(int32_t versionIndex, int32_t layer, int32_t bitrate, int32_t sampleRate, int32_t padding) {
    const int32_t slot = MpegSlotBits(layer);
    const int32_t samples = MpegSamplesPerFrame(versionIndex, layer);
    if (slot == 0 || samples == 0 || sampleRate <= 0) return 0;
    // 64-bit products: the result is that of 32-bit arithmetic wherever 32 bits do not overflow.
    const int64_t slots = static_cast<int64_t>(bitrate / slot) * samples / sampleRate + padding;
    return static_cast<int32_t>(slot * slots);
}

namespace {

// Where a Layer III frame's side information starts: after the header word and the CRC, when there is one.
int32_t SideInfoStart(const MpegHeaderFields& f) {
    // Protection bit 0 means a CRC follows the header, so the side information starts after it;
    // the result is in bytes.
    return (kMpegHeaderBits + (f.protectionBit == 0 ? kMpegCrcBits : 0)) / 8;
}

}  // namespace

// Byte offset just past the side information; mode 3 counts as one channel, every other mode as
// two.
int32_t Layer3SideInfoEnd(uint32_t headerWord) {
    const MpegHeaderFields f = SplitMpegHeader(headerWord);
    return SideInfoStart(f) + Layer3SideInfoBytes(f.idBit == 1, f.mode == 3 ? 1 : 2);
}

int32_t Layer3MainDataBeginAt(const uint8_t* frame, int32_t available) {
    if (available < 4) return -1;
    const MpegHeaderFields f = SplitMpegHeader(MpegHeaderWordAt(frame));
    const int32_t at = SideInfoStart(f);
    if (at + 2 > available) return -1;
    const int32_t twoBytes = (frame[at] << 8) | frame[at + 1];
    // main_data_begin is the top Layer3MainDataBeginBits bits of the 16 read at the start of the
    // side information.
    return twoBytes >> (16 - Layer3MainDataBeginBits(f.idBit == 1));
}

namespace {

struct Crc16Table {
    uint16_t t[256];
    // Table for an MSB-first CRC-16 with polynomial 0x8005, built once during static
    // initialisation.
    Crc16Table() {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : (c << 1));
            t[i] = c;
        }
    }
};

const Crc16Table kCrc16;

}  // namespace

uint16_t MpegCrc16Byte(uint16_t crc, uint8_t byte) {
    // Folds one byte into the running CRC through the table, high byte first.
    return static_cast<uint16_t>((crc << 8) ^ kCrc16.t[((crc >> 8) ^ byte) & 0xFF]);
}

bool Layer3CrcMatches(const uint8_t* frame, int32_t available) {
    if (available < 4) return false;
    const MpegHeaderFields f = SplitMpegHeader(MpegHeaderWordAt(frame));
    // A frame without a CRC always passes.
    if (f.protectionBit != 0) return true;
    const int32_t end = Layer3SideInfoEnd(MpegHeaderWordAt(frame));
    // When the side information runs past the bytes given, the frame fails.
    if (end > available) return false;
    // The CRC starts at 0xFFFF and covers header bytes 2 and 3, then the side information. It is
    // compared with the big-endian word in bytes 4 and 5.
    uint16_t crc = MpegCrc16Byte(MpegCrc16Byte(0xFFFF, frame[2]), frame[3]);
    for (int32_t at = SideInfoStart(f); at < end; ++at) crc = MpegCrc16Byte(crc, frame[at]);
    return crc == ((frame[4] << 8) | frame[5]);
}

namespace {

// The side information of the Layer III frame at frame[0, available), read into head and granules; false
// when it does not lie in the bytes.
bool ReadSideInfoAt(const uint8_t* frame, int32_t available, Layer3SideInfoLayout* layout, Layer3SideInfoHead* head,
                    Layer3GranuleFields (&granules)[2][2]) {
    if (available < 4) return false;
    const MpegHeaderFields f = SplitMpegHeader(MpegHeaderWordAt(frame));
    *layout = Layer3SideInfoLayoutFor(f.idBit == 1, f.mode == 3 ? 1 : 2);
    const int32_t sideInfo = SideInfoStart(f);
    if (sideInfo + layout->bytes > available) return false;
    int32_t bit = sideInfo * 8;
    // Reads n bits MSB first; bit carries over from one call to the next, walking the side
    // information in order.
    auto readBits = [frame, &bit](int32_t n) {
        uint32_t v = 0;
        for (int32_t k = 0; k < n; ++k, ++bit) v = (v << 1) | ((frame[bit >> 3] >> (7 - (bit & 7))) & 1u);
        return v;
    };
    ReadLayer3SideInfo(readBits, *layout, *head,
                       [&granules](int32_t gr, int32_t ch) -> Layer3GranuleFields& { return granules[gr][ch]; });
    return true;
}

}  // namespace

// Returns false when the side information cannot be read or the frame is shorter than its end. It
// also fails when any granule has big_values above 288, or window switching with block type 0.
// Otherwise the summed part2_3_length must fit in the frame's main data area plus main_data_begin
// bytes. For example, an area of 400 bytes with main_data_begin 100 allows 4000 bits.
bool Layer3SideInfoPlausible(const uint8_t* frame, int32_t available, int32_t frameBytes, int32_t* mainDataBegin) {
    Layer3SideInfoLayout layout;
    Layer3SideInfoHead head;
    Layer3GranuleFields granules[2][2];
    if (!ReadSideInfoAt(frame, available, &layout, &head, granules)) return false;
    const int32_t area = frameBytes - Layer3SideInfoEnd(MpegHeaderWordAt(frame));
    if (area < 0) return false;
    // Only written once the side information has been read and the area is not negative.
    if (mainDataBegin) *mainDataBegin = head.main_data_begin;
    int64_t audioBits = 0;
    for (int32_t gr = 0; gr < layout.granules; ++gr) {
        for (int32_t ch = 0; ch < layout.channels; ++ch) {
            const Layer3GranuleFields& g = granules[gr][ch];
            if (g.big_values > 288 || (g.window_switching_flag == 1 && g.block_type == 0)) return false;
            audioBits += g.part2_3_length;
        }
    }
    return audioBits <= 8 * (static_cast<int64_t>(area) + head.main_data_begin);
}

// Total part2_3_length over every granule and channel, or -1 when the side information cannot be
// read.
int32_t Layer3AudioBitsAt(const uint8_t* frame, int32_t available) {
    Layer3SideInfoLayout layout;
    Layer3SideInfoHead head;
    Layer3GranuleFields granules[2][2];
    if (!ReadSideInfoAt(frame, available, &layout, &head, granules)) return -1;
    int32_t audioBits = 0;
    for (int32_t gr = 0; gr < layout.granules; ++gr)
        for (int32_t ch = 0; ch < layout.channels; ++ch) audioBits += granules[gr][ch].part2_3_length;
    return audioBits;
}

bool Layer3TagFrameAt(const uint8_t* frame, int32_t available) {
    if (available < 4) return false;
    const uint32_t headerWord = MpegHeaderWordAt(frame);
    const MpegHeaderFields f = SplitMpegHeader(headerWord);
    const int32_t sideInfoEnd = Layer3SideInfoEnd(headerWord);
    const int32_t sideInfoBytes = Layer3SideInfoBytes(f.idBit == 1, f.mode == 3 ? 1 : 2);
    // The tag words are compared first: an audio frame rarely holds one, so its side information is seldom
    // walked.
    bool word = false;
    // With a CRC, two positions are tried: just past the side information, and 2 bytes earlier.
    const int32_t shifts = f.protectionBit == 0 ? 2 : 1;
    for (int32_t s = 0; s < shifts && !word; ++s) {
        const int32_t at = sideInfoEnd - 2 * s;  // with a CRC, also where the tag would stand without it
        // The VBRI word is looked for 32 bytes past the start of the side information.
        const int32_t vbriAt = at - sideInfoBytes + 32;
        if (at + 4 <= available) {
            const uint32_t w = MpegHeaderWordAt(frame + at);
            word = w == kXingTagWord || w == kInfoTagWord;
        }
        if (!word && vbriAt + 4 <= available) word = MpegHeaderWordAt(frame + vbriAt) == kVbriTagWord;
    }
    // A tag word is not enough: the frame must also code no audio bits. A result of -1 (unreadable
    // side information) also fails.
    return word && Layer3AudioBitsAt(frame, available) == 0;
}
