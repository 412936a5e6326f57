// Layer3FrameWriter: turns the coded granules of a frame (GranuleCoding records) into a Layer III frame of
// ISO/IEC 11172-3 (and ISO/IEC 13818-3 with its MPEG-2.5 extension for the lower rates): header and side
// information into one bit ring, main data into another, the bit-reservoir pointer, stuffing where the
// reservoir would overflow, ancillary bytes, and a queue that emits each frame once its main data is complete,
// with the optional CRC-16. Used inside mux/ only (the re-quantiser).
//
// One writer serves any number of streams: l3WriterInit empties it completely (rings, queue, reservoir), so
// a caller creates it once and initialises it again before each use; nothing is allocated per frame.
#pragma once

#include <cstdint>
#include <memory>

#include "mux/l3_bit_ring.h"
#include "mux/l3_granule_coding.h"

// Eight int32 fields, copied into the writer by l3WriterInit.
struct L3WriterConfig {
    int32_t mode = 0;        // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    int32_t bitrate = 0;     // bit/s (the frame size comes from the bitrate index given per frame)
    int32_t sampleRate = 0;  // Hz
    int32_t crcFlag = 0;     // 1: protect each frame with the CRC-16
    int32_t privateBit = 0;
    int32_t copyrightBit = 0;
    int32_t originalBit = 0;
    int32_t ancillaryFraming = 0;  // 0: raw ancillary bytes (the only kind written)
};

struct EncoderBitRingDeleter {
    void operator()(EncoderBitRing* ring) const { bitRingFree(ring); }
};
using EncoderBitRingPtr = std::unique_ptr<EncoderBitRing, EncoderBitRingDeleter>;

constexpr int32_t kFrameQueueEntries = 64;

// Frames written but not yet emitted: their header and side information wait in headerRing until mainRing
// holds all of their main-data slot (later frames' main data may start inside it).
struct EncodedFrameQueue {
    struct Entry {
        int32_t sideBits = 0;  // header, CRC and side information
        int32_t mainBits = 0;  // the rest of the frame
    };
    Entry entries[kFrameQueueEntries];
    EncoderBitRing* headerRing = nullptr;  // not owned
    EncoderBitRing* mainRing = nullptr;    // not owned
    int32_t readIndex = 0;
    int32_t writeIndex = 0;
};

void frameQueueInit(EncodedFrameQueue* queue, EncoderBitRing* headerRing, EncoderBitRing* mainRing);
// Queues one frame, then writes every queued frame whose main data is complete to out; returns the bytes
// written.
int32_t frameQueueEmit(EncodedFrameQueue* queue, int32_t crcFlag, int32_t sideBits, int32_t mainBits, uint8_t* out);
// Writes every queued frame to out, completing missing main data with zero bytes; returns the bytes written.
int32_t frameQueueFlush(EncodedFrameQueue* queue, int32_t crcFlag, uint8_t* out);

// One step of the MSB-first CRC register over the eight bits of byte: for each bit, shift left and XOR the
// polynomial when the register's top bit differs from the input bit. Only the low 16 bits are kept.
void crcUpdateMsb(uint16_t polynomial, uint16_t topBit, int32_t* crc, int32_t byte);

struct alignas(16) Layer3FrameWriter {
    L3WriterConfig config;
    int32_t channels = 0;         // 1 or 2
    int32_t version = 0;          // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
    int32_t sampleRateIndex = 0;  // 0..2
    int32_t granules = 0;         // 2 or 1
    int32_t sideInfoBits = 0;     // 256, 136 or 72
    int32_t headerBits = 32;
    int32_t crcBits = 0;         // 16 with CRC
    int32_t headerSideBits = 0;  // headerBits + crcBits + sideInfoBits
    int32_t mode = 0;
    int32_t reservoirBytes = 0;    // main_data_begin of the next frame
    EncoderBitRingPtr headerRing;  // 19456 bits: header, CRC placeholder and side information of 64 frames
    EncoderBitRingPtr mainRing;    // 16384 bits: main data and ancillary bytes
    EncodedFrameQueue queue;
};

// 0 and *out set, or 1 and *out null when memory runs out. The writer must be initialised before use.
int32_t l3WriterCreate(Layer3FrameWriter** out);
// Copies the configuration, derives the frame layout and empties rings, queue and reservoir (a writer used
// before starts over). 0, or 1 for a sample rate Layer III does not have or a mode outside 0..3 (the writer
// must then not be used).
int32_t l3WriterInit(Layer3FrameWriter* writer, const L3WriterConfig* config);
int32_t l3WriterHeaderSideBits(const Layer3FrameWriter* writer);

// Writes one frame from the writer's `granules` records (part2_3_length, Huffman choices, scalefactors and
// values of each channel, consistent with each other). Stuffing that the reservoir cannot keep is added to
// the records' part2_3_length (as '1' bits inside the granules) or written as zero bits after the main data.
// ancillaryBits (whole bytes are used) of ancillary follow the main data. out receives the frames the queue
// completes (room for the frame plus the largest reservoir, 2048 bytes, always suffices); *outBytes their
// byte count. Returns header, side information, main data, ancillary bits and the stuffing bits that do not
// fill a whole 16-bit word; -1 (nothing written) for a bitrate index outside 1..14.
int32_t l3WriteFrame(Layer3FrameWriter* writer, GranuleCoding* granules, int32_t bitrateIndex, int32_t padding,
                     int32_t modeExtension, uint8_t* out, int32_t* outBytes, const uint8_t* ancillary,
                     int32_t ancillaryBits);
// Writes every queued frame into out (missing main data as zero bytes); returns and stores the byte count.
int32_t l3FlushFrames(Layer3FrameWriter* writer, uint8_t* out, int32_t* outBytes);
// Null is ignored.
void l3WriterFree(Layer3FrameWriter* writer);

// The main data of one granule's channel: its scalefactors (partition by partition, slen bits each, the
// partitions with slen 0 left out), its Huffman-coded values, then '1' bits up to part2_3_length. Returns the
// bits written.
int32_t l3WriteMainData(EncoderBitRing* ring, const L3ChannelCoding& channel);
