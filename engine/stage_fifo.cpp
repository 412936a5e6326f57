/*
 * A power-of-two byte ring and the 64 KB stage queue built on it. The ring keeps two indices
 * reduced modulo twice its size, so it tells a full ring from an empty one without a spare slot,
 * and the readable count is simply their difference. Callers either copy through Write and Read,
 * or take up to two contiguous pieces of storage (Peek/Reserve, or the Regions functions) and then
 * commit the count they used; only a commit moves an index. StageFifo keeps fill equal to the
 * bytes its ring holds and builds length-prefixed records on the byte calls.
 */
#include "engine/stage_fifo.h"

#include <cstring>

int32_t RingBufferInit(RingBuffer* ring, uint32_t size, uint8_t* storage) {
    // Only powers of two up to 2^30 are accepted: the masks need a power of two, and 2 * size - 1
    // must still fit in 32 bits.
    if (size == 0 || (size & (size - 1)) != 0 || size > 0x40000000u) return -1;
    ring->size = size;
    ring->data = storage;
    ring->bigMask = 2 * size - 1;
    ring->smallMask = size - 1;
    RingBufferReset(ring);
    return 0;
}

void RingBufferReset(RingBuffer* ring) {
    ring->writeIndex = 0;
    ring->readIndex = 0;
}

// Unsigned subtraction followed by the mask copes with a write index that has wrapped below the
// read index: with size 8, write 3 and read 12 give (3 - 12) & 15 = 7.
uint32_t RingBufferReadable(const RingBuffer* ring) { return (ring->writeIndex - ring->readIndex) & ring->bigMask; }

uint32_t RingBufferWritable(const RingBuffer* ring) { return ring->size - RingBufferReadable(ring); }

// Splits count bytes starting at index where they cross the storage's end. With size 8, index 14
// and count 5, start is 6, the first piece is bytes 6 and 7 and the second is bytes 0 to 2.
// Callers have already clamped count to what is readable or writable.
static uint32_t Regions(const RingBuffer* ring, uint32_t index, uint32_t count, RingRegions* regions) {
    uint32_t start = index & ring->smallMask;
    regions->first = ring->data + start;
    if (start + count > ring->size) {
        regions->firstBytes = ring->size - start;
        regions->second = ring->data;
        regions->secondBytes = count - regions->firstBytes;
    } else {
        regions->firstBytes = count;
        regions->second = nullptr;
        regions->secondBytes = 0;
    }
    return count;
}

uint32_t RingBufferWriteRegions(const RingBuffer* ring, uint32_t n, RingRegions* regions) {
    uint32_t writable = RingBufferWritable(ring);
    return Regions(ring, ring->writeIndex, n < writable ? n : writable, regions);
}

uint32_t RingBufferReadRegions(const RingBuffer* ring, uint32_t n, RingRegions* regions) {
    uint32_t readable = RingBufferReadable(ring);
    return Regions(ring, ring->readIndex, n < readable ? n : readable, regions);
}

void RingBufferCommitWrite(RingBuffer* ring, uint32_t n) { ring->writeIndex = (ring->writeIndex + n) & ring->bigMask; }

void RingBufferCommitRead(RingBuffer* ring, uint32_t n) { ring->readIndex = (ring->readIndex + n) & ring->bigMask; }

uint32_t RingBufferWrite(RingBuffer* ring, const uint8_t* source, uint32_t n) {
    RingRegions regions;
    uint32_t count = RingBufferWriteRegions(ring, n, &regions);
    if (regions.firstBytes > 0) std::memcpy(regions.first, source, regions.firstBytes);
    if (regions.secondBytes > 0) std::memcpy(regions.second, source + regions.firstBytes, regions.secondBytes);
    // The index moves only after both copies, and only by the clamped count, so a short write
    // reports fewer than n bytes.
    RingBufferCommitWrite(ring, count);
    return count;
}

uint32_t RingBufferRead(RingBuffer* ring, uint8_t* destination, uint32_t n) {
    RingRegions regions;
    uint32_t count = RingBufferReadRegions(ring, n, &regions);
    if (regions.firstBytes > 0) std::memcpy(destination, regions.first, regions.firstBytes);
    if (regions.secondBytes > 0) std::memcpy(destination + regions.firstBytes, regions.second, regions.secondBytes);
    RingBufferCommitRead(ring, count);
    return count;
}

StageFifo::StageFifo() { RingBufferInit(&ring_, kCapacity, data_); }

int32_t StageFifo::Write(const uint8_t* source, int32_t n) {
    if (n <= 0) return 0;
    // The ring clamps to its free space, so fill grows by exactly what was stored.
    int32_t written = static_cast<int32_t>(RingBufferWrite(&ring_, source, static_cast<uint32_t>(n)));
    fill += written;
    return written;
}

int32_t StageFifo::Read(uint8_t* destination, int32_t n) {
    if (n <= 0) return 0;
    // fill matches the ring's readable count, so this clamp gives the same count the ring would.
    if (n > fill) n = fill;
    int32_t read = static_cast<int32_t>(RingBufferRead(&ring_, destination, static_cast<uint32_t>(n)));
    fill -= read;
    return read;
}

bool StageFifo::WriteRecord(const uint8_t* source, int32_t n) {
    if (n <= 0) return true;
    // The sum is taken in 64 bits so a length near INT32_MAX plus the 4-byte prefix cannot
    // overflow; once this passes, both writes below store in full.
    if (static_cast<int64_t>(n) + 4 > static_cast<int64_t>(RingBufferWritable(&ring_))) return false;
    // Little-endian: a length of 300 (0x12C) is stored as the bytes 44, 1, 0, 0.
    uint8_t length[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 24)};
    Write(length, 4);
    Write(source, n);
    return true;
}

int32_t StageFifo::ReadRecord(uint8_t* destination) {
    // The length prefix is read on the understanding that the FIFO holds only whole records, each
    // one 4 + n held bytes as WriteRecord stores them.
    if (fill == 0) return 0;
    uint8_t length[4] = {0, 0, 0, 0};
    Read(length, 4);
    uint32_t n = static_cast<uint32_t>(length[0]) | (static_cast<uint32_t>(length[1]) << 8) |
                 (static_cast<uint32_t>(length[2]) << 16) | (static_cast<uint32_t>(length[3]) << 24);
    // Read clamps to fill, so the count returned never exceeds the bytes held.
    return Read(destination, static_cast<int32_t>(n));
}

int32_t StageFifo::Peek(int32_t n, RingRegions* regions) const {
    // Neither Peek nor Reserve moves an index, so calling either again returns the same pieces
    // until Consume or Commit.
    if (n <= 0) n = 0;
    if (n > fill) n = fill;
    return static_cast<int32_t>(RingBufferReadRegions(&ring_, static_cast<uint32_t>(n), regions));
}

void StageFifo::Consume(int32_t n) {
    if (n <= 0) return;
    if (n > fill) n = fill;
    RingBufferCommitRead(&ring_, static_cast<uint32_t>(n));
    fill -= n;
}

int32_t StageFifo::Reserve(int32_t n, RingRegions* regions) const {
    if (n <= 0) n = 0;
    return static_cast<int32_t>(RingBufferWriteRegions(&ring_, static_cast<uint32_t>(n), regions));
}

void StageFifo::Commit(int32_t n) {
    if (n <= 0) return;
    // The commit is clamped to the free room so fill never exceeds kCapacity.
    const int32_t room = kCapacity - fill;
    if (n > room) n = room;
    RingBufferCommitWrite(&ring_, static_cast<uint32_t>(n));
    fill += n;
}
