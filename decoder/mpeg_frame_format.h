#pragma once
// The MPEG audio frame format in one place: the fields of the 32-bit frame header (ISO/IEC 11172-3
// 2.4.1.3 and 2.4.2.3, ISO/IEC 13818-3 2.4.1.3 and 2.4.2.3, and the MPEG-2.5 extension of the version bit),
// the tables and rules that size a frame, and the order and widths of the Layer III side information
// (ISO/IEC 11172-3 2.4.1.7, ISO/IEC 13818-3 2.4.1.7).
//
// Nothing here decides whether a header is acceptable: the frame reader, the decoder, the frame finder and
// the re-packer each refuse different headers, and each applies its own rule to the fields split here.
#include <cstdint>
#include <type_traits>

// ---------------------------------------------------------------------------------------------------
// Header fields

// The raw fields of a header word, bit 31 first, exactly as they stand: nothing is checked or derived.
struct MpegHeaderFields {
    int32_t sync = 0;             // bits 31..21, 0x7FF in a header
    int32_t extensionBit = 0;     // bit 20: 0 only for MPEG-2.5
    int32_t idBit = 0;            // bit 19: 1 for MPEG-1
    int32_t layerBits = 0;        // bits 18..17: 3 Layer I, 2 Layer II, 1 Layer III, 0 reserved
    int32_t protectionBit = 0;    // bit 16: 0 when a 16-bit CRC follows the header
    int32_t bitrateIndex = 0;     // bits 15..12: 0 free format, 15 reserved
    int32_t sampleRateIndex = 0;  // bits 11..10: 3 reserved
    int32_t padding = 0;          // bit 9
    int32_t privateBit = 0;       // bit 8
    int32_t mode = 0;             // bits 7..6: 3 single channel
    int32_t modeExtension = 0;    // bits 5..4
    int32_t copyright = 0;        // bit 3
    int32_t original = 0;         // bit 2
    int32_t emphasis = 0;         // bits 1..0
};

inline MpegHeaderFields SplitMpegHeader(uint32_t word) {
    MpegHeaderFields f;
    f.sync = static_cast<int32_t>((word >> 21) & 0x7FF);
    f.extensionBit = static_cast<int32_t>((word >> 20) & 1);
    f.idBit = static_cast<int32_t>((word >> 19) & 1);
    f.layerBits = static_cast<int32_t>((word >> 17) & 3);
    f.protectionBit = static_cast<int32_t>((word >> 16) & 1);
    f.bitrateIndex = static_cast<int32_t>((word >> 12) & 0xF);
    f.sampleRateIndex = static_cast<int32_t>((word >> 10) & 3);
    f.padding = static_cast<int32_t>((word >> 9) & 1);
    f.privateBit = static_cast<int32_t>((word >> 8) & 1);
    f.mode = static_cast<int32_t>((word >> 6) & 3);
    f.modeExtension = static_cast<int32_t>((word >> 4) & 3);
    f.copyright = static_cast<int32_t>((word >> 3) & 1);
    f.original = static_cast<int32_t>((word >> 2) & 1);
    f.emphasis = static_cast<int32_t>(word & 3);
    return f;
}

// The header word stored at bytes[0..3], most significant byte first.
inline uint32_t MpegHeaderWordAt(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// The header word of the fields (each field keeps only its own bits).
inline uint32_t JoinMpegHeader(const MpegHeaderFields& f) {
    auto bits = [](int32_t v, int32_t width, int32_t shift) {
        return (static_cast<uint32_t>(v) & ((1u << width) - 1u)) << shift;
    };
    return bits(f.sync, 11, 21) | bits(f.extensionBit, 1, 20) | bits(f.idBit, 1, 19) | bits(f.layerBits, 2, 17) |
           bits(f.protectionBit, 1, 16) | bits(f.bitrateIndex, 4, 12) | bits(f.sampleRateIndex, 2, 10) |
           bits(f.padding, 1, 9) | bits(f.privateBit, 1, 8) | bits(f.mode, 2, 6) | bits(f.modeExtension, 2, 4) |
           bits(f.copyright, 1, 3) | bits(f.original, 1, 2) | bits(f.emphasis, 2, 0);
}

constexpr int32_t kMpegSyncWord = 0x7FF;
// Sync word, version, layer and sample-rate index: the bits every frame of one stream shares.
constexpr uint32_t kMpegStreamMask = 0xFFFE0C00u;
constexpr int32_t kMpegHeaderBits = 32;
constexpr int32_t kMpegCrcBits = 16;

// 0 MPEG-1 (bit 19 set), 1 MPEG-2 (bit 20 set), 2 MPEG-2.5. The reserved combination reads as MPEG-1;
// every reader refuses it (MpegVersionReserved).
inline int32_t MpegVersionIndex(int32_t extensionBit, int32_t idBit) {
    return idBit == 1 ? 0 : (extensionBit == 1 ? 1 : 2);
}
inline int32_t MpegVersionIndex(const MpegHeaderFields& f) { return MpegVersionIndex(f.extensionBit, f.idBit); }
// Bit 20 clear with bit 19 set has no meaning.
inline bool MpegVersionReserved(int32_t extensionBit, int32_t idBit) { return extensionBit == 0 && idBit == 1; }
inline bool MpegVersionReserved(const MpegHeaderFields& f) { return MpegVersionReserved(f.extensionBit, f.idBit); }

// 1, 2 or 3 from the two layer bits; 4 for the reserved code.
inline int32_t MpegLayer(int32_t layerBits) { return 4 - (layerBits & 3); }

// ---------------------------------------------------------------------------------------------------
// Frame size

// Sample rate in Hz by [versionIndex][sampleRateIndex] (index 3 reserved, 0).
extern const int32_t kMpegSampleRates[3][4];

// Hz, or 0 for a reserved version or sample-rate index.
int32_t MpegSampleRate(int32_t versionIndex, int32_t sampleRateIndex);
// kbit/s from the standards' tables by version, layer (1..3) and bitrate index (0..14; 0 is free format and
// gives 0); -1 for an index or layer outside the tables.
int32_t MpegBitrateKbps(int32_t versionIndex, int32_t layer, int32_t bitrateIndex);
// 384 (Layer I), 1152 (Layer II, Layer III of MPEG-1) or 576 (Layer III of MPEG-2 and 2.5); 0 outside.
int32_t MpegSamplesPerFrame(int32_t versionIndex, int32_t layer);
// Slot size in bits: 32 for Layer I, 8 for Layers II and III; 0 outside.
int32_t MpegSlotBits(int32_t layer);
// Whole frame length in bits, header included: slot x (((bitrate / slot) x samples) / sampleRate + padding)
// with each division truncating, in that order; for the standards' bitrates this is the whole number of
// slots of samples x bitrate / sampleRate plus the padding slot. 0 for a sample rate of 0 or a layer or
// version outside the tables.
int32_t MpegFrameBits(int32_t versionIndex, int32_t layer, int32_t bitrate, int32_t sampleRate, int32_t padding);

// ---------------------------------------------------------------------------------------------------
// Layer III side information

// The widths by which MPEG-1 and MPEG-2/2.5 side information differ, for a channel count.
struct Layer3SideInfoLayout {
    int32_t granules = 2;              // 2 MPEG-1, 1 MPEG-2/2.5
    int32_t channels = 2;              // 1 or 2
    int32_t mainDataBeginBits = 9;     // 9 MPEG-1, 8 MPEG-2/2.5
    int32_t privateBits = 3;           // MPEG-1: 5 single channel, else 3; MPEG-2/2.5: 1 and 2
    int32_t scfsiBits = 1;             // per band and channel: 1 MPEG-1, 0 MPEG-2/2.5 (none sent)
    int32_t scalefacCompressBits = 4;  // 4 MPEG-1, 9 MPEG-2/2.5
    int32_t preflagBits = 1;           // 1 MPEG-1, 0 MPEG-2/2.5 (derived from scalefac_compress)
    int32_t bytes = 32;                // 17 / 32 MPEG-1, 9 / 17 MPEG-2/2.5 (one / two channels)
};

// main_data_begin counts bytes back into the bit reservoir in 9 bits (MPEG-1) or 8 bits.
inline int32_t Layer3MainDataBeginBits(bool mpeg1) { return mpeg1 ? 9 : 8; }

inline Layer3SideInfoLayout Layer3SideInfoLayoutFor(bool mpeg1, int32_t channels) {
    Layer3SideInfoLayout l;
    const bool mono = channels == 1;
    l.channels = mono ? 1 : 2;
    l.granules = mpeg1 ? 2 : 1;
    l.mainDataBeginBits = Layer3MainDataBeginBits(mpeg1);
    l.privateBits = mpeg1 ? (mono ? 5 : 3) : (mono ? 1 : 2);
    l.scfsiBits = mpeg1 ? 1 : 0;
    l.scalefacCompressBits = mpeg1 ? 4 : 9;
    l.preflagBits = mpeg1 ? 1 : 0;
    l.bytes = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    return l;
}

inline int32_t Layer3SideInfoBytes(bool mpeg1, int32_t channels) {
    return Layer3SideInfoLayoutFor(mpeg1, channels).bytes;
}

// Bytes from a Layer III frame's header word to the end of its side information (header, CRC when the
// protection bit asks for one, side information), by the header word.
int32_t Layer3SideInfoEnd(uint32_t headerWord);
// The main_data_begin of the Layer III frame whose header word starts frame[0, available), or -1 when the
// bytes stop before the field.
int32_t Layer3MainDataBeginAt(const uint8_t* frame, int32_t available);

// Whether the bytes frame[0, available) start with the header word, CRC and side information of a Layer III
// frame of frameBytes bytes whose audio data fits where it can lie: the granules' part2_3_length add up to
// no more than the frame's own main-data area plus the main_data_begin bytes it reaches back, no big_values
// exceeds the 288 pairs of a granule, and no granule switches windows into a normal block. Every encoder's
// frames pass; a header-like word in other data rarely does. *mainDataBegin (when given) receives the
// field; false when the side information does not lie in the bytes.
bool Layer3SideInfoPlausible(const uint8_t* frame, int32_t available, int32_t frameBytes, int32_t* mainDataBegin);

// The bits of audio data (scalefactors and Huffman code: the granules' part2_3_length added up) that the
// Layer III frame whose header word starts frame[0, available) announces, or -1 when the bytes stop before
// its side information ends.
int32_t Layer3AudioBitsAt(const uint8_t* frame, int32_t available);

// The words that open the tag of a Xing/Info or VBRI tag frame, a frame that codes no audio and describes
// the stream after it: "Xing" or "Info" right after the side information, "VBRI" 32 bytes after the header.
// Tag writers place them so as if there were no CRC; some put them after it.
constexpr uint32_t kXingTagWord = 0x58696E67u;
constexpr uint32_t kInfoTagWord = 0x496E666Fu;
constexpr uint32_t kVbriTagWord = 0x56425249u;

// Whether the Layer III frame whose header word starts frame[0, available) is a tag frame: it announces no
// audio data and holds a tag word at its place (for a frame with a CRC, at the place with or without the
// CRC's two bytes). False when the bytes stop before its side information ends.
bool Layer3TagFrameAt(const uint8_t* frame, int32_t available);

// The CRC-16 of ISO/IEC 11172-3 2.4.3.1 (polynomial 0x8005, most significant bit first) carried on over one
// more byte.
uint16_t MpegCrc16Byte(uint16_t crc, uint8_t byte);

// Whether the CRC word of a Layer III frame whose header word, CRC and side information lie in
// frame[0, available) matches: the CRC-16 of ISO/IEC 11172-3 2.4.3.1 (polynomial 0x8005, initial value
// 0xFFFF) over the header's last two bytes and the side information. True for a frame without a CRC; false
// when the bytes stop before the side information ends.
bool Layer3CrcMatches(const uint8_t* frame, int32_t available);

// The side information before the granules.
struct Layer3SideInfoHead {
    int32_t main_data_begin = 0;
    int32_t private_bits = 0;
    int32_t scfsi[2][4] = {};  // [channel][band group]; 0 where none is sent
};

// The 18 fields of one granule and channel, named as in ISO/IEC 11172-3.
struct Layer3GranuleFields {
    int32_t part2_3_length = 0;
    int32_t big_values = 0;
    int32_t global_gain = 0;
    int32_t scalefac_compress = 0;
    int32_t window_switching_flag = 0;
    int32_t block_type = 0;
    int32_t mixed_block_flag = 0;
    int32_t table_select[3] = {};
    int32_t subblock_gain[3] = {};
    int32_t region0_count = 0;
    int32_t region1_count = 0;
    int32_t preflag = 0;
    int32_t scalefac_scale = 0;
    int32_t count1table_select = 0;
};

// Walks the side information in the standards' order with field(value, bits), which either reads the field
// into value (FieldIo::kReads true) or writes value. A field of 0 bits (scfsi and preflag of MPEG-2/2.5)
// reads as 0 and writes nothing. granuleAt(gr, ch) names the record of each granule and channel present;
// any record with the standard's field names serves. When reading, the fields the bitstream does not carry
// are set too: scfsi of an absent channel is 0; with window switching table_select[2] and region1_count
// are 0 and region0_count takes its implicit value (8 for short blocks that are not mixed, 7 otherwise);
// without it block_type, mixed_block_flag and subblock_gain are 0.
template <class FieldIo, class Head, class GranuleAt>
void TransferLayer3SideInfo(FieldIo& field, const Layer3SideInfoLayout& layout, Head& head, GranuleAt&& granuleAt) {
    field(head.main_data_begin, layout.mainDataBeginBits);
    field(head.private_bits, layout.privateBits);
    for (int32_t ch = 0; ch < 2; ++ch) {
        for (int32_t band = 0; band < 4; ++band) {
            if (ch < layout.channels) {
                field(head.scfsi[ch][band], layout.scfsiBits);
            } else if constexpr (FieldIo::kReads) {
                head.scfsi[ch][band] = 0;
            }
        }
    }
    for (int32_t gr = 0; gr < layout.granules; ++gr) {
        for (int32_t ch = 0; ch < layout.channels; ++ch) {
            auto& g = granuleAt(gr, ch);
            field(g.part2_3_length, 12);
            field(g.big_values, 9);
            field(g.global_gain, 8);
            field(g.scalefac_compress, layout.scalefacCompressBits);
            field(g.window_switching_flag, 1);
            if (g.window_switching_flag) {
                field(g.block_type, 2);
                field(g.mixed_block_flag, 1);
                field(g.table_select[0], 5);
                field(g.table_select[1], 5);
                for (int32_t w = 0; w < 3; ++w) field(g.subblock_gain[w], 3);
                if constexpr (FieldIo::kReads) {
                    g.table_select[2] = 0;
                    g.region0_count = (g.block_type == 2 && !g.mixed_block_flag) ? 8 : 7;
                    g.region1_count = 0;
                }
            } else {
                for (int32_t r = 0; r < 3; ++r) field(g.table_select[r], 5);
                field(g.region0_count, 4);
                field(g.region1_count, 3);
                if constexpr (FieldIo::kReads) {
                    g.block_type = 0;
                    g.mixed_block_flag = 0;
                    for (int32_t w = 0; w < 3; ++w) g.subblock_gain[w] = 0;
                }
            }
            field(g.preflag, layout.preflagBits);
            field(g.scalefac_scale, 1);
            field(g.count1table_select, 1);
        }
    }
}

// The two field operations of TransferLayer3SideInfo.
template <class ReadBits>
struct Layer3FieldReader {
    static constexpr bool kReads = true;
    ReadBits& read;
    void operator()(int32_t& value, int32_t bits) { value = bits > 0 ? static_cast<int32_t>(read(bits)) : 0; }
};
template <class WriteBits>
struct Layer3FieldWriter {
    static constexpr bool kReads = false;
    WriteBits& write;
    void operator()(const int32_t& value, int32_t bits) {
        if (bits > 0) write(static_cast<uint32_t>(value), bits);
    }
};

// Reads the side information with readBits(n), any callable giving the next n bits (1 <= n <= 12) of the
// bit source at hand, first bit most significant.
template <class ReadBits, class GranuleAt>
void ReadLayer3SideInfo(ReadBits&& readBits, const Layer3SideInfoLayout& layout, Layer3SideInfoHead& head,
                        GranuleAt&& granuleAt) {
    Layer3FieldReader<std::remove_reference_t<ReadBits>> field{readBits};
    TransferLayer3SideInfo(field, layout, head, granuleAt);
}

// Writes the side information with writeBits(value, n), any callable appending the n low bits of value,
// most significant first. The records are only read (granuleAt may name const records).
template <class WriteBits, class GranuleAt>
void WriteLayer3SideInfo(WriteBits&& writeBits, const Layer3SideInfoLayout& layout, const Layer3SideInfoHead& head,
                         GranuleAt&& granuleAt) {
    Layer3FieldWriter<std::remove_reference_t<WriteBits>> field{writeBits};
    TransferLayer3SideInfo(field, layout, head, granuleAt);
}
