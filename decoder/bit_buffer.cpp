/*
 * A byte ring of power-of-two size, written in whole bytes and read in bits. Write, CopyFrom and
 * Refill append at writePos; readers move readPosBits modulo sizeBits, and the power-of-two size
 * lets positions wrap by mask. heldBits counts written but unread bits and markBits the net bits
 * consumed since Reset; Skip, Unread and the aligned CopyFrom path change both together with the
 * read position.
 */
#include "decoder/bit_buffer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kMaxRingBytes = 65536;

// Smallest power of two not below size, capped: 1000 gives 1024, 100000 gives 65536, and 0 or 1
// give 1.
int32_t RoundUpPow2(int32_t size) {
    int32_t r = 1;
    while (r < size && r < kMaxRingBytes) r <<= 1;
    return r;
}

// Largest power of two not above size, so the ring stays inside the caller's memory: 1000 gives
// 512.
int32_t RoundDownPow2(int32_t size) {
    int32_t r = 1;
    while (r * 2 <= size && r < kMaxRingBytes) r <<= 1;
    return r;
}

}  // namespace

BitBuffer::BitBuffer(int32_t size) {
    sizeBytes = RoundUpPow2(size);
    sizeBits = sizeBytes * 8;
    data = new uint8_t[static_cast<size_t>(sizeBytes)]();
    ownsData = true;
}

BitBuffer::BitBuffer(uint8_t* memory, int32_t size, bool full) {
    sizeBytes = RoundDownPow2(size);
    sizeBits = sizeBytes * 8;
    data = memory;
    ownsData = false;
    // The whole ring counts as unread data, readable without any Write.
    if (full) heldBits = sizeBits;
}

BitBuffer::~BitBuffer() {
    if (ownsData) delete[] data;
}

void BitBuffer::Reset() {
    heldBits = 0;
    writePos = 0;
    markBits = 0;
    readPosBits = 0;
    endOfInput = false;
    justReset = true;
}

// Next 32 bits without consuming them, taken from the five bytes covering them: readPosBits 13
// starts at byte 1, bit 5, and shifting the 40-bit word right by 3 leaves those bits in the low
// 32.
uint32_t BitBuffer::PeekBits32() const {
    const uint32_t mask = static_cast<uint32_t>(sizeBytes - 1);
    const uint32_t byte = static_cast<uint32_t>(readPosBits) >> 3;
    uint64_t w = 0;
    for (uint32_t i = 0; i < 5; ++i) w = (w << 8) | data[(byte + i) & mask];
    return static_cast<uint32_t>(w >> (8 - (readPosBits & 7)));
}

bool BitBuffer::Skip(int32_t n) {
    if (n < 1) return false;
    readPosBits = static_cast<int32_t>((static_cast<int64_t>(readPosBits) + n) % sizeBits);
    markBits += n;
    heldBits -= n;
    return true;
}

bool BitBuffer::Unread(int32_t n) {
    if (n < 1) return false;
    int64_t p = (static_cast<int64_t>(readPosBits) - n) % sizeBits;
    // The % keeps a negative sign: position 4 minus 12 in an 8192-bit ring gives -8, corrected to
    // 8184.
    if (p < 0) p += sizeBits;
    readPosBits = static_cast<int32_t>(p);
    markBits -= n;
    heldBits += n;
    return true;
}

int32_t BitBuffer::Write(const uint8_t* bytes, int32_t n) {
    // A reader that ran past the data leaves heldBits negative; never write more than one ring.
    int32_t count = std::min({n, FreeBytes(), sizeBytes});
    if (count <= 0 || bytes == nullptr) return 0;
    // Split at the ring's end: with 1024 bytes, writePos 1000 and 50 bytes, 24 go to the end and
    // 26 to the start, leaving writePos at 26.
    const int32_t first = std::min(count, sizeBytes - writePos);
    std::memcpy(data + writePos, bytes, static_cast<size_t>(first));
    if (count > first) std::memcpy(data, bytes + first, static_cast<size_t>(count - first));
    writePos = (writePos + count) & (sizeBytes - 1);
    heldBits += 8 * count;
    return count;
}

int32_t BitBuffer::CopyFrom(BitBuffer& other, int32_t n) {
    int32_t count = std::min({n, other.heldBits / 8, FreeBytes(), sizeBytes});
    if (count <= 0) return 0;
    if ((other.readPosBits & 7) == 0) {
        // Byte-aligned source: the same bytes GetBits(8) would give, without the bit arithmetic.
        // Copied in runs that end at either ring's end.
        int32_t src = other.readPosBits >> 3;
        for (int32_t left = count; left > 0;) {
            const int32_t run = std::min({left, other.sizeBytes - src, sizeBytes - writePos});
            std::memcpy(data + writePos, other.data + src, static_cast<size_t>(run));
            src = (src + run) & (other.sizeBytes - 1);
            writePos = (writePos + run) & (sizeBytes - 1);
            left -= run;
        }
        // Advances the source exactly as other.Skip(8 * count) would.
        other.readPosBits =
            static_cast<int32_t>((static_cast<int64_t>(other.readPosBits) + 8 * count) % other.sizeBits);
        other.heldBits -= 8 * count;
        other.markBits += 8 * count;
    } else {
        for (int32_t i = 0; i < count; ++i) {
            data[writePos] = static_cast<uint8_t>(other.GetBits(8));
            writePos = (writePos + 1) & (sizeBytes - 1);
        }
    }
    heldBits += 8 * count;
    return count;
}

// Fills free space in at most two pieces, wrapping once to the ring's start; a short read ends the
// loop. Without a source it returns 0.
int32_t BitBuffer::Refill() {
    if (source == nullptr) return 0;
    int32_t total = 0;
    int32_t want = std::min(FreeBytes(), sizeBytes);
    for (int piece = 0; piece < 2 && want > 0; ++piece) {
        const int32_t ask = std::min(want, sizeBytes - writePos);
        int32_t got = 0;
        source->Read(data + writePos, ask, &got);
        got = std::max(0, std::min(got, ask));
        writePos = (writePos + got) & (sizeBytes - 1);
        heldBits += 8 * got;
        total += got;
        want -= got;
        if (got < ask) break;
    }
    if (source->AtEnd()) endOfInput = true;
    return total;
}
