// Byte queues between the pipeline stages: a single-reader, single-writer power-of-two ring and the
// FIFO record built on it. Both run on the worker thread only.
#pragma once

#include <cstdint>

// Indices run modulo twice the size, so a full ring (readable == size) and an empty one differ.
struct RingBuffer {
    uint32_t size = 0;
    uint32_t writeIndex = 0;
    uint32_t readIndex = 0;
    uint32_t bigMask = 0;    // 2 * size - 1
    uint32_t smallMask = 0;  // size - 1
    uint8_t* data = nullptr;
};

// Up to two contiguous pieces of the storage.
struct RingRegions {
    uint8_t* first = nullptr;
    uint32_t firstBytes = 0;
    uint8_t* second = nullptr;
    uint32_t secondBytes = 0;
};

// 0, or -1 when size is not a power of two (the ring is then left unchanged).
int32_t RingBufferInit(RingBuffer* ring, uint32_t size, uint8_t* storage);
void RingBufferReset(RingBuffer* ring);
uint32_t RingBufferReadable(const RingBuffer* ring);
uint32_t RingBufferWritable(const RingBuffer* ring);
// Regions for min(n, writable) (resp. readable) bytes; returns that count.
uint32_t RingBufferWriteRegions(const RingBuffer* ring, uint32_t n, RingRegions* regions);
uint32_t RingBufferReadRegions(const RingBuffer* ring, uint32_t n, RingRegions* regions);
void RingBufferCommitWrite(RingBuffer* ring, uint32_t n);
void RingBufferCommitRead(RingBuffer* ring, uint32_t n);
uint32_t RingBufferWrite(RingBuffer* ring, const uint8_t* source, uint32_t n);
uint32_t RingBufferRead(RingBuffer* ring, uint8_t* destination, uint32_t n);

// A 64 KB queue between two stages. Sample FIFOs carry raw bytes; frame and chunk FIFOs carry records
// (a 4-byte little-endian length, then that many bytes).
class StageFifo {
public:
    static constexpr int32_t kCapacity = 65536;

    StageFifo();
    StageFifo(const StageFifo&) = delete;
    StageFifo& operator=(const StageFifo&) = delete;

    int32_t Write(const uint8_t* source, int32_t n);
    int32_t Read(uint8_t* destination, int32_t n);
    // A record that does not fit whole is not written (returns false): a partial record would break the
    // record stream for every later reader.
    bool WriteRecord(const uint8_t* source, int32_t n);
    // Length of the record read into destination (which holds at least the longest record written); 0
    // when the FIFO is empty.
    int32_t ReadRecord(uint8_t* destination);
    // The first min(n, fill) held bytes where they lie in the ring (at most two pieces), left held until
    // Consume: a reader that transforms them anyway saves the copy Read would make. Returns that count.
    int32_t Peek(int32_t n, RingRegions* regions) const;
    // Drops the first min(n, fill) held bytes.
    void Consume(int32_t n);
    // Room for min(n, free bytes) after the held bytes (at most two pieces), for a writer that makes its
    // bytes in place; Commit(count) then adds them. Returns that count.
    int32_t Reserve(int32_t n, RingRegions* regions) const;
    void Commit(int32_t n);

    int32_t fill = 0;       // bytes held
    int32_t threshold = 0;  // bytes the consumer needs to run; 0: the consumer is blocked or done
    int32_t ended = 0;      // 1 once the producer adds nothing more

private:
    // Aligned so that floats moved in multiples of four keep the vector kernels on their aligned paths.
    alignas(16) uint8_t data_[kCapacity];
    RingBuffer ring_;
};
