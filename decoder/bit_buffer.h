#pragma once
// A ring of bytes written byte-wise and read bit-wise (most significant bit first). Counters are kept in
// bits so that a reader can step back over what it has read.
#include <cstdint>

// A producer a BitBuffer can pull bytes from when it runs low.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Delivers up to maxBytes into dest; *delivered receives the count.
    virtual void Read(uint8_t* dest, int32_t maxBytes, int32_t* delivered) = 0;
    virtual bool AtEnd() = 0;
};

class BitBuffer {
public:
    // Owning ring of the smallest power of two >= size (1 .. 65536 bytes).
    explicit BitBuffer(int32_t size);
    // Ring over the caller's memory (not owned). Callers pass a power of two; any other size is rounded
    // down so that the ring never reaches past the memory. With full, the whole memory reads as data.
    BitBuffer(uint8_t* memory, int32_t size, bool full);
    virtual ~BitBuffer();
    BitBuffer(const BitBuffer&) = delete;
    BitBuffer& operator=(const BitBuffer&) = delete;

    // Counters to 0, endOfInput false, justReset true; memory and source stay.
    virtual void Reset();

    void SetSource(ByteSource* src) { source = src; }
    bool HasSource() const { return source != nullptr; }
    void SetEndOfInput() { endOfInput = true; }
    bool IsEndOfInput() const { return endOfInput; }

    // Reads n (0..16) bits. Never checks heldBits: reading past the data returns whatever the ring holds.
    uint32_t GetBits(int32_t n) {
        uint32_t v = PeekBits24();
        readPosBits = (readPosBits + n) & (sizeBits - 1);
        heldBits -= n;
        markBits += n;
        return n == 0 ? 0u : (v >> (24 - n)) & ((1u << n) - 1u);
    }
    // Two reads of 16 bits, the first giving the high half.
    uint32_t GetBits32() {
        uint32_t hi = GetBits(16);
        return (hi << 16) | GetBits(16);
    }
    // The next 32 bits without moving the read position.
    uint32_t PeekBits32() const;

    bool Skip(int32_t n);
    bool Unread(int32_t n);
    int32_t FreeBytes() const { return (sizeBits - heldBits) / 8; }
    int32_t Write(const uint8_t* bytes, int32_t n);
    int32_t CopyFrom(BitBuffer& other, int32_t n);
    int32_t Refill();

    ByteSource* source = nullptr;
    int32_t sizeBytes = 0;
    int32_t sizeBits = 0;
    int32_t heldBits = 0;
    int32_t writePos = 0;
    int32_t markBits = 0;
    int32_t readPosBits = 0;
    bool endOfInput = false;
    uint8_t* data = nullptr;
    bool ownsData = false;
    bool justReset = true;

private:
    // The 24 bits starting at the read position, in the low 24 bits of the result.
    uint32_t PeekBits24() const {
        const uint32_t mask = static_cast<uint32_t>(sizeBytes - 1);
        const uint32_t byte = static_cast<uint32_t>(readPosBits) >> 3;
        const uint32_t w = (static_cast<uint32_t>(data[byte & mask]) << 24) |
                           (static_cast<uint32_t>(data[(byte + 1) & mask]) << 16) |
                           (static_cast<uint32_t>(data[(byte + 2) & mask]) << 8);
        return (w << (readPosBits & 7)) >> 8;
    }
};
