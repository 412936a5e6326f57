// Layer3Repacker: the frame-level engine of the multiplexer, used inside mux/ only (the public face is
// mux/side_info_mux.h). One class serves two roles:
//  - the reader takes input frames one at a time and releases each as an "unpacked" frame: its 4 header
//    bytes (protection bit set, no CRC), its side info exactly as in the input, its own main data collected
//    from the bit reservoir and padded to whole bytes, then its ancillary bytes;
//  - the writer takes unpacked frames with their chunks and packs them into real frames again, with a new
//    bit reservoir, a new main_data_begin and a chosen bitrate index.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mux/layer3_requantizer.h"
#include "mux/word_bit_buffer.h"

// How the writer chooses each output frame's bitrate index. Modes only move 3 -> 0 -> 1 during a stream.
using MuxBitrateMode = int;
constexpr MuxBitrateMode kMuxModeSmallestFitting = 0;  // per frame, the smallest bitrate that holds it
constexpr MuxBitrateMode kMuxModeLargest = 1;          // the largest bitrate of the version
constexpr MuxBitrateMode kMuxModeFixed = 3;            // one bitrate chosen at the first frame plus margin

constexpr int kRepackRingSlots = 128;
constexpr int kHeaderSideInfoBufferBytes = 40;
constexpr int kMainDataBufferBytes = 46080;
constexpr int kAncillaryBufferBytes = 11520;
// A re-quantised frame: the largest Layer III frame (MPEG-1, 32 kHz, 320 kbit/s, no padding).
constexpr int kRequantizedFrameBytes = 1440;

enum class RepackerRole { Reader, Writer };

struct RepackFrameHeader {
    int layer = 0;       // the 2 layer bits
    int bitrate = 0;     // bit/s
    int sampleRate = 0;  // Hz
    int padding = 0;
    int id = 0;         // 1 MPEG-1, 0 MPEG-2 or 2.5
    int notMpeg25 = 0;  // bit after the 11 sync bits: 0 only for MPEG-2.5
    int mode = 0;
    int modeExtension = 0;
    int privateBit = 0;
    int copyright = 0;
    int original = 0;
    int protectionBit = 0;  // 0: a 16-bit CRC follows the header
};

// Layer III side information of ISO/IEC 11172-3 2.4.1.7 / ISO/IEC 13818-3, [granule][channel].
struct RepackSideInfo {
    int main_data_begin = 0;
    int private_bits = 0;
    int scfsi[2][4] = {};
    int part2_3_length[2][2] = {};
    int big_values[2][2] = {};
    int global_gain[2][2] = {};
    int scalefac_compress[2][2] = {};
    int window_switching_flag[2][2] = {};
    int block_type[2][2] = {};
    int mixed_block_flag[2][2] = {};
    int table_select[2][2][3] = {};
    int subblock_gain[2][2][3] = {};
    int region0_count[2][2] = {};
    int region1_count[2][2] = {};
    int preflag[2][2] = {};
    int scalefac_scale[2][2] = {};
    int count1table_select[2][2] = {};
};

// Scalefactors, quantised values and dequantised spectrum of the frame being re-quantised,
// [granule][channel]. Scale: 32768 is full scale. Short blocks stay in the bitstream's order (band by band,
// window by window within a band), before any stereo processing.
struct RepackGranuleData {
    int scalefacL[2][2][39];   // long-block scalefactors by band (band 21 carries none: 0)
    int scalefacS[2][2][117];  // short-block scalefactors at 3 x band + window (band 12 carries none: 0)
    // Per band, the scalefactor value that marks a band as not intensity-coded (ISO/IEC 13818-3 illegal
    // intensity position; 7 for MPEG-1).
    int illegalL[2][2][39];
    int illegalS[2][2][39];
    int intensityScale[2][2];  // MPEG-2/2.5 intensity channel: scalefac_compress AND 1
    int ix[2][2][576];         // quantised values, signed
    int nonzero[2][2];         // index of the last non-zero value plus 1
    float xr[2][2][576];       // dequantised spectrum
};

// Per granule, band flags (1 set): long blocks band b (0..20) at index b, short blocks band b (0..12) of
// window w at 3 x b + w; channel 0's block type decides which.
using RepackBandFlags = int[2][39];
// Scalefactor-band borders: tables 0, 1 and 3 (long blocks) hold 23 borders 0 .. 576, table 2 (short
// blocks) 14 borders 0 .. 192 per window; indexed by block_type.
using RepackBandTables = int[4][39];

// One ring position. Buffers a role never touches are not allocated (capacity 0).
struct FrameSlot {
    // The slot's buffers over memory, which holds words(role) words.
    FrameSlot(RepackerRole role, uint32_t* memory);
    static int words(RepackerRole role);
    WordBitBuffer headerSideInfo;  // 4 header bytes (never a CRC) and the side info, bit-exact
    WordBitBuffer mainData;        // reader: the frame's main data; writer: main data, old ancillary, chunk
    WordBitBuffer inputMainData;   // reader only: input bytes after the side info, not yet consumed
    WordBitBuffer ancillary;       // reader only: the frame's ancillary bits
    int frameBits = 0;             // writer: output frame size in bits, 0 once emitted
    int mainDataBeginBits = 0;     // reader: input main_data_begin x 8; writer: output main_data_begin bits
    bool tagFrame = false;         // the frame carries a Xing, Info or VBRI tag instead of audio
    bool requantized = false;      // writer: the frame's audio was coded again to make room for its chunk
    bool chunkDropped = false;     // writer: the frame goes out without its chunk

    bool allocated(RepackerRole role) const;
    void clear();
};

class Layer3Repacker {
public:
    explicit Layer3Repacker(RepackerRole role);
    Layer3Repacker(const Layer3Repacker&) = delete;
    Layer3Repacker& operator=(const Layer3Repacker&) = delete;

    // False when a buffer could not be allocated.
    bool valid() const { return valid_; }

    // Header parsing shared by both roles. parseHeader: 0 with the header fields set, or -1; the header bits
    // stay unread. frameLength: the frame length in bytes, 0 when the header is refused.
    int parseHeader(WordBitBuffer& in);
    int frameLength(WordBitBuffer& in);
    // Copies one frame's header and side info into the scratch buffer; the sum of its part2_3_length values,
    // 0 when the buffer does not yet hold them, -1 when the header is refused.
    int readHeaderAndSideInfo(WordBitBuffer& in);

    // Reader step: takes one whole input frame (empty: drain) and appends to out the unpacked frame it
    // releases, if any; returns the bits appended. The newest frame is always held back, because its
    // ancillary bits are only known once the next frame's main_data_begin is.
    int unpackFrame(WordBitBuffer& frame, WordBitBuffer* chunk, WordBitBuffer& out);
    int drainUnpacked(WordBitBuffer& out);
    void setEndOfStream() { endOfStream_ = true; }
    // True once a header has fixed the stream's sample rate and layer.
    bool firstHeaderSeen() const { return firstHeaderSeen_; }

    // Writer step: takes one unpacked frame (empty: drain) and its chunk, appends every output frame that is
    // complete to out, never more than outLimitBits bits (frames that do not fit stay held and go out in a
    // later call). Returns the bytes appended, -1 when the header is refused.
    int repackFrame(WordBitBuffer& frame, WordBitBuffer* chunk, WordBitBuffer& out, int outLimitBits);
    int drainRepacked(WordBitBuffer& out, int outLimitBits);

    void setBitrateMode(MuxBitrateMode mode) { bitrateMode_ = mode; }
    MuxBitrateMode bitrateMode() const { return bitrateMode_; }
    void setMargin(int bytes) { margin_ = bytes; }
    // Frames written so far whose audio was re-quantised.
    int requantizedFrames() const { return requantizedFrames_; }
    // Frames taken that will never be emitted. Reader: damaged frames (side info incomplete, or more main
    // data announced than the reservoir and the frame's area hold) and frames whose main data reaches back
    // before the data held or into a tag frame, with the frame it held back unless that is a tag frame
    // (a tag frame lends no reservoir and goes on whole). Writer: frames whose main data did not fit even
    // when re-quantised.
    int framesLeftOut() const { return framesLeftOut_; }
    // Writer: frames written without their chunk because they could not be re-quantised.
    int framesWithoutChunk() const { return framesWithoutChunk_; }
    // Writer: frames written so far.
    int framesWritten() const { return framesWritten_; }
    // Frames the writer holds that are not yet written (slots whose frameBits is not 0).
    int pendingFrames() const { return pendingFrames_; }

    // Smallest bitrate of the current header's column that holds bits (index 0: none).
    void bitrateForBits(int bits, int* bitrate, int* index) const;
    void largestBitrate(int* bitrate, int* index) const;
    // Size in bits of a frame of the current header at bitrate b (with the header's padding bit).
    int frameBitsAt(int bitrate) const;

    // Spectrum decoding for re-quantisation (writer). Decodes the current frame (header and side info
    // parsed, main data in the current slot's mainData) into granuleData(), msFlags() and isFlags(), valid
    // until the next decode: the scalefactors, Huffman-coded values and dequantised spectrum of every
    // granule and channel, and which bands of a joint-stereo frame are coded mid/side or intensity. The
    // slot's main data is read, not consumed, so a frame that is not re-quantised after all keeps it bit for
    // bit. Returns the bits of the frame's main data, or -1 (nothing decoded) when a granule announces more
    // than 288 big_values.
    int decodeSpectrum();
    // The same for an unpacked frame at the front of frame (header, side info, then its main data): parses
    // its header and side info into the writer's per-frame state as repackFrame does (from a copy of its
    // first bits) and decodes the main data that follows. frame is only read. Writer only, for a writer
    // that is not packing a stream (the header it parses replaces the current frame's); -1 when the header
    // is refused or the side info incomplete.
    int decodeUnpackedFrame(const WordBitBuffer& frame);
    const RepackGranuleData& granuleData() const { return granuleData_; }
    const RepackBandFlags& msFlags() const { return msFlags_; }
    const RepackBandFlags& isFlags() const { return isFlags_; }
    const RepackBandTables& bandTables() const { return bandTables_; }
    int longBandCount() const { return longBandCount_; }

    const RepackFrameHeader& header() const { return header_; }
    const RepackSideInfo& sideInfo() const { return sideInfo_; }
    int channels() const { return channels_; }
    int headerSideInfoBits() const { return headerSideInfoBits_; }
    // The smallest bitrate whose frame is at least margin bytes larger than the current frame (both with its
    // padding bit), else the largest: in mode 3, the stream's one bitrate when chosen at its first frame
    // other than an "Info" frame, and the "Info" frame's before that.
    void marginBitrate(int* bitrate, int* index) const;
    // Mode 3's bitrate and index, 0 until the stream's first frame other than an "Info" frame is repacked.
    int fixedBitrate() const { return fixedBitrate_; }
    int fixedBitrateIndex() const { return fixedBitrateIndex_; }

private:
    int previousSlot(int s) const { return (s + kRepackRingSlots - 1) % kRepackRingSlots; }
    int nextSlot(int s) const { return (s + 1) % kRepackRingSlots; }
    // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5 (decoder/mpeg_frame_format.h) of the current header.
    int versionIndex() const;
    int samplesPerFrame() const;
    // Bitrate of the current header's version at a bitrate index, 65535 for an index not accepted.
    int bitrateAt(int index) const;
    int reservoirLimitBits() const;
    // Every change of a slot's frameBits goes through these, which keep pendingFrames_ the count of slots
    // whose frameBits is not 0.
    void setFrameBits(FrameSlot& slot, int bits);
    void clearSlot(FrameSlot& slot);
    void loadBandTables(int sampleRate);
    void readSideInfo(WordBitBuffer& in);

    // Spectrum decoding: reads a frame's main data through a cursor, without consuming it.
    struct MainDataCursor {
        const WordBitBuffer* data = nullptr;
        int start = 0;  // absolute bit position of the main data's first bit
        int size = 0;   // bits readable
        int pos = 0;    // bits read so far
        // Reads buffer's held bits from offset on.
        void open(const WordBitBuffer& buffer, int offset);
        int left() const { return size - pos; }
        // The next n bits (1..32); 0 and nothing read when fewer are left, as WordBitBuffer::get.
        uint32_t get(int n);
        // Up to the next 32 bits, first bit at the top, zero past the end; nothing read.
        uint32_t peek32() const;
    };
    struct StereoWork {
        int isBandFlags[39];  // long blocks band b at b, short blocks band b of window w at 13 x w + b
    };
    int decodeSpectrumFrom(const WordBitBuffer& mainData, int offset);
    int readScalefactors(int channel, int granule);
    int decodeHuffman(int granule, int channel, int part2Bits);
    void dequantize(int granule, int channel);
    void markStereoBands(int granule);

    // Both roles: the frame just read, its part2_3_length values summing to mainBits, is a tag frame when
    // data (the reader: its area; the writer: what follows its side info) holds the tag.
    bool isTagFrame(WordBitBuffer& data, int mainBits);

    // Reader.
    bool isCrcShiftedTag(WordBitBuffer& frame);
    int collectMainData(int s, int mainBits);
    int emitUnpacked(int t, WordBitBuffer& out);
    int oldestOccupiedFrom(int s) const;

    // Writer.
    int reservoirBits(int s);
    bool requantize(int s);
    bool widenReservoir(int s, int deficitBits, int* reservoir);
    bool fitLargestFrame(int s, int mainBits, int reservoir, int* need);
    bool chooseBitrate(int s, int need);
    int emitReadyFrames(int s, WordBitBuffer& out, int outLimitBits);
    int emitRepacked(int j, int end, WordBitBuffer& out);

    RepackerRole role_;
    bool valid_ = false;
    std::unique_ptr<uint32_t[]> slotWords_;  // the memory of every slot's buffers
    std::vector<std::unique_ptr<FrameSlot>> slots_;
    int currentSlot_ = 0;
    bool firstFrame_ = true;
    RepackFrameHeader header_;
    RepackFrameHeader firstHeader_;
    RepackSideInfo sideInfo_;
    WordBitBuffer scratchHeader_;
    // Writer: a copy of an unpacked frame's first bits (header, CRC, side info) for decodeUnpackedFrame.
    WordBitBuffer peekHeader_;
    // Scalefactor-band borders for the frame's sample rate: tables 0, 1 and 3 long blocks, 2 short blocks.
    RepackBandTables bandTables_ = {};
    int bandTablesRate_ = 0;  // the sample rate whose borders bandTables_ holds, 0 before the first
    int longBandCount_ = 22;
    int channels_ = 2;
    int granules_ = 2;
    int chunkBits_ = 0;
    int headerBits_ = 0;
    int sideInfoBits_ = 0;
    int mainDataBits_ = 0;
    int headerSideInfoBits_ = 0;
    int maxFrameBits_ = 0;
    int expectedSideInfoBits_ = 0;
    bool firstHeaderSeen_ = false;
    bool sideInfoComplete_ = false;
    uint32_t headerWord_ = 0;
    bool endOfStream_ = false;
    MuxBitrateMode bitrateMode_ = kMuxModeSmallestFitting;
    int fixedBitrate_ = 0;
    int fixedBitrateIndex_ = 0;
    int margin_ = 0;
    int requantizedFrames_ = 0;
    int framesLeftOut_ = 0;
    int framesWithoutChunk_ = 0;
    int framesWritten_ = 0;
    int pendingFrames_ = 0;
    std::unique_ptr<Layer3Requantizer> requantizer_;
    // Spectrum decoding state, held with the object so that no frame allocates.
    RepackGranuleData granuleData_ = {};
    RepackBandFlags msFlags_ = {};
    RepackBandFlags isFlags_ = {};
    StereoWork stereoWork_ = {};
    MainDataCursor spectrumReader_;
};
