/*
 * Stores bits most significant first in a ring of 32-bit words. Read and write positions are
 * counted in bits and wrap at capacityWords_ * 32, and bitCount_ is the number of bits between
 * them. Small writes go through put, which masks the value and splits it over at most two words.
 * The bulk paths (putBytes, getBytes, and appendWordsFrom through moveBits) copy whole words while
 * no ring end is crossed, and use put/get or take32/append32 at the seams. Words are zeroed
 * lazily: clearedWords_ marks how far writes have reached. putAt and peekAt work at absolute
 * positions and leave the positions and count unchanged.
 */
#include "mux/word_bit_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The first byte becomes the top eight bits, matching the buffer's bit order: bytes 12 34 56 78
// (hex) load as 0x12345678.
uint32_t loadBigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void storeBigEndian32(uint32_t w, uint8_t* p) {
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

}  // namespace

// The count truncates, so 10 bytes give 2 words, and zero or negative sizes give an empty buffer.
// With nothrow, a failed allocation leaves words_ null and capacityWords_ 0, which the methods
// check before touching memory.
WordBitBuffer::WordBitBuffer(int bytes) {
    const int count = bytes > 0 ? bytes / 4 : 0;
    if (count > 0) {
        owned_.reset(new (std::nothrow) uint32_t[count]);
        words_ = owned_.get();
        if (words_ != nullptr) capacityWords_ = count;
    }
}

// The caller's words are zeroed lazily as writes reach them, exactly like owned ones, since
// clearedWords_ starts at 0.
WordBitBuffer::WordBitBuffer(uint32_t* memory, int words) {
    if (memory != nullptr && words > 0) {
        words_ = memory;
        capacityWords_ = words;
    }
}

void WordBitBuffer::clearUpTo(int word) {
    // Words below clearedWords_ hold written data and are left alone. With clearedWords_ 2 and
    // word 5, words 2 to 5 are zeroed.
    if (word < clearedWords_) return;
    std::fill(words_ + clearedWords_, words_ + word + 1, 0u);
    clearedWords_ = word + 1;
}

void WordBitBuffer::put(uint32_t value, int n) {
    // Masking to the n low bits keeps stray high bits of value out of the neighbouring field.
    if (n <= 0 || capacityWords_ == 0) return;
    if (n > 32) n = 32;
    if (n < 32) value &= (uint32_t(1) << n) - 1;
    const int capacity = capacityWords_ * 32;
    const int word = writePos_ >> 5;
    const int used = writePos_ & 31;  // bits already taken in this word, from the top
    const int room = 32 - used;
    // A write touches this word and at most the next; from the last word it spills into word 0, which
    // clearing up to the last word covers as well.
    clearUpTo(n <= room || word + 1 == capacityWords_ ? word : word + 1);
    // For example, writePos_ 28 with n 8 gives room 4 and tail 4: the top four bits fill the low
    // end of this word and the low four go to the top of the next.
    if (n <= room) {
        const int shift = room - n;
        const uint32_t mask = (n == 32 ? 0xFFFFFFFFu : ((uint32_t(1) << n) - 1)) << shift;
        words_[word] = (words_[word] & ~mask) | (value << shift);
    } else {
        // The head goes to the low end of this word, the tail to the top of the next (word 0 after the last).
        const int tail = n - room;
        // Here room is 1 to 31, because a write from a word boundary always fits, so the shift by
        // room stays defined.
        const uint32_t headMask = (uint32_t(1) << room) - 1;
        words_[word] = (words_[word] & ~headMask) | (value >> tail);
        const int next = word + 1 == capacityWords_ ? 0 : word + 1;
        const int shift = 32 - tail;
        const uint32_t tailMask = ((uint32_t(1) << tail) - 1) << shift;
        words_[next] = (words_[next] & ~tailMask) | ((value & ((uint32_t(1) << tail) - 1)) << shift);
    }
    // n is at most 32 and the capacity at least 32 bits, so one subtraction wraps the position.
    // put does not compare bitCount_ with the capacity; the caller keeps within it.
    writePos_ += n;
    if (writePos_ >= capacity) writePos_ -= capacity;
    bitCount_ += n;
}

uint32_t WordBitBuffer::get(int n) {
    // Nothing is consumed on failure. For n 32 the mask would need a shift by 32, which is why
    // that case is taken apart.
    if (n <= 0 || n > 32 || bitCount_ < n) return 0;
    const int capacity = capacityWords_ * 32;
    const int word = readPos_ >> 5;
    const int used = readPos_ & 31;
    const int room = 32 - used;
    uint32_t value;
    if (n <= room) {
        const uint32_t w = words_[word] >> (room - n);
        value = n == 32 ? w : (w & ((uint32_t(1) << n) - 1));
    } else {
        // For example, readPos_ 30 with n 8: the low 2 bits of this word move up by 6, under the
        // top 6 bits of the next.
        const int tail = n - room;
        const int next = word + 1 == capacityWords_ ? 0 : word + 1;
        const uint32_t head = words_[word] & ((uint32_t(1) << room) - 1);
        value = (head << tail) | (words_[next] >> (32 - tail));
    }
    readPos_ += n;
    if (readPos_ >= capacity) readPos_ -= capacity;
    bitCount_ -= n;
    return value;
}

uint32_t WordBitBuffer::peekAt(int pos, int n) const {
    if (n <= 0 || n > 32 || capacityWords_ == 0) return 0;
    const int capacity = capacityWords_ * 32;
    // Negative positions count back from the end: with a capacity of 64 bits, pos -3 reads from
    // bit 61.
    pos %= capacity;
    if (pos < 0) pos += capacity;
    const int word = pos >> 5;
    const int room = 32 - (pos & 31);
    if (n <= room) {
        const uint32_t w = words_[word] >> (room - n);
        return n == 32 ? w : (w & ((uint32_t(1) << n) - 1));
    }
    const int tail = n - room;
    const int next = word + 1 == capacityWords_ ? 0 : word + 1;
    const uint32_t head = words_[word] & ((uint32_t(1) << room) - 1);
    return (head << tail) | (words_[next] >> (32 - tail));
}

int WordBitBuffer::skip(int n) {
    // On an empty ring only skip(0) succeeds.
    if (capacityWords_ == 0) return n == 0 ? 0 : -1;
    const int capacity = capacityWords_ * 32;
    if (n < 0) {
        // A backward step is not wrapped around the ring; subtracting a negative n makes bitCount_
        // grow by the bits made readable again.
        if (readPos_ + n < 0) {
            readPos_ = 0;
            return -1;
        }
        readPos_ += n;
        bitCount_ -= n;
        return 0;
    }
    int result = 0;
    if (n > bitCount_) {
        // Skipping past the held bits would leave a negative count and a read position beyond the data.
        n = bitCount_;
        result = -1;
    }
    readPos_ += n;
    if (readPos_ >= capacity) readPos_ -= capacity;
    bitCount_ -= n;
    return result;
}

int WordBitBuffer::putAt(uint32_t value, int n, int pos) {
    // Through put, the write gets the same masking and lazy clearing, and may raise clearedWords_.
    // Restoring the write position and count keeps putAt from appending.
    if (capacityWords_ == 0) return n;
    const int capacity = capacityWords_ * 32;
    const int savedWrite = writePos_;
    const int savedCount = bitCount_;
    pos %= capacity;
    if (pos < 0) pos += capacity;
    writePos_ = pos;
    put(value, n);
    writePos_ = savedWrite;
    bitCount_ = savedCount;
    return n;
}

void WordBitBuffer::keepFirst(int bits) {
    if (bits < 0) bits = 0;
    if (bits >= bitCount_ || capacityWords_ == 0) return;
    const int capacity = capacityWords_ * 32;
    // The dropped bits stay in the words until the next put overwrites them.
    writePos_ = readPos_ + bits;
    if (writePos_ >= capacity) writePos_ -= capacity;
    bitCount_ = bits;
}

uint32_t WordBitBuffer::take32() {
    // There is no check of bitCount_ here; moveBits and getBytes call it only with at least 32
    // bits held.
    const int word = readPos_ >> 5;
    const int used = readPos_ & 31;
    uint32_t value = words_[word];
    if (used != 0) {
        const int next = word + 1 == capacityWords_ ? 0 : word + 1;
        value = (value << used) | (words_[next] >> (32 - used));
    }
    readPos_ += 32;
    if (readPos_ >= capacityWords_ * 32) readPos_ -= capacityWords_ * 32;
    bitCount_ -= 32;
    return value;
}

void WordBitBuffer::append32(uint32_t value) {
    if (capacityWords_ == 0) return;
    const int word = writePos_ >> 5;
    const int used = writePos_ & 31;
    // From a word boundary the whole word is replaced. Otherwise the low room bits of this word
    // and the top used bits of the next are rewritten.
    if (used == 0) {
        clearUpTo(word);
        words_[word] = value;
    } else {
        const int next = word + 1 == capacityWords_ ? 0 : word + 1;
        // When next wraps to word 0, clearing up to the last word already covers word 0.
        clearUpTo(next == 0 ? word : next);
        const int room = 32 - used;
        words_[word] = (words_[word] & ~((uint32_t(1) << room) - 1)) | (value >> used);
        words_[next] = (words_[next] & ((uint32_t(1) << room) - 1)) | (value << room);
    }
    writePos_ += 32;
    if (writePos_ >= capacityWords_ * 32) writePos_ -= capacityWords_ * 32;
    bitCount_ += 32;
}

int WordBitBuffer::appendWordsFrom(WordBitBuffer& from, int maxBits) {
    int moved = 0;
    // Each pass moves one run of whole words, bounded by the request, by the words left before
    // this ring's end, and, for an unaligned source, one word fewer, because src[i + 1] is read. A
    // source at bit 40 of a 4-word ring has readWord 1 and shift 8, and moves at most 2 words.
    while (maxBits - moved >= 32) {
        const int readWord = from.readPos_ >> 5;
        const int shift = from.readPos_ & 31;
        const int writeWord = writePos_ >> 5;
        // A run stops at the end of either ring; a read off a word boundary also takes the word after its last.
        int words = (maxBits - moved) >> 5;
        words = std::min(words, capacityWords_ - writeWord);
        words = std::min(words, from.capacityWords_ - readWord - (shift != 0 ? 1 : 0));
        // At a ring end the bound is 0, and a single word crosses it through take32 and append32,
        // which wrap.
        if (words <= 0) {
            append32(from.take32());
            moved += 32;
            continue;
        }
        // Only the gap before the run is zeroed; the run itself is fully overwritten, so
        // clearedWords_ is raised past it afterwards.
        if (writeWord > clearedWords_) clearUpTo(writeWord - 1);
        const uint32_t* src = from.words_ + readWord;
        uint32_t* dst = words_ + writeWord;
        if (shift == 0) {
            std::memcpy(dst, src, sizeof(uint32_t) * static_cast<size_t>(words));
        } else {
            const int back = 32 - shift;
            for (int i = 0; i < words; ++i) dst[i] = (src[i] << shift) | (src[i + 1] >> back);
        }
        clearedWords_ = std::max(clearedWords_, writeWord + words);
        const int bits = 32 * words;
        from.readPos_ += bits;
        if (from.readPos_ >= from.capacityWords_ * 32) from.readPos_ -= from.capacityWords_ * 32;
        from.bitCount_ -= bits;
        writePos_ += bits;
        if (writePos_ >= capacityWords_ * 32) writePos_ -= capacityWords_ * 32;
        bitCount_ += bits;
        moved += bits;
    }
    return moved;
}

void WordBitBuffer::putBytes(const uint8_t* bytes, int n) {
    if (n <= 0 || capacityWords_ == 0) return;
    int i = 0;
    // The word path needs a word-aligned write position. Each pass stops at the ring's end, and
    // the next pass continues from word 0, so every pass moves at least one word.
    if ((writePos_ & 31) == 0) {
        while (n - i >= 4) {
            const int writeWord = writePos_ >> 5;
            const int words = std::min((n - i) / 4, capacityWords_ - writeWord);
            if (writeWord > clearedWords_) clearUpTo(writeWord - 1);
            uint32_t* dst = words_ + writeWord;
            for (int k = 0; k < words; ++k, i += 4) dst[k] = loadBigEndian32(bytes + i);
            clearedWords_ = std::max(clearedWords_, writeWord + words);
            writePos_ += 32 * words;
            if (writePos_ >= capacityWords_ * 32) writePos_ -= capacityWords_ * 32;
            bitCount_ += 32 * words;
        }
    }
    // The leftover bytes go through put: all of them when the start is unaligned, otherwise fewer
    // than four.
    for (; i + 4 <= n; i += 4) put(loadBigEndian32(bytes + i), 32);
    for (; i < n; ++i) put(bytes[i], 8);
}

void WordBitBuffer::getBytes(uint8_t* bytes, int n) {
    if (n <= 0) return;
    int i = 0;
    // The word path runs only when all n bytes are held. Otherwise every group goes through get,
    // so groups beyond the held bits read as zeros.
    if (static_cast<int64_t>(bitCount_) >= 8 * static_cast<int64_t>(n)) {
        while (n - i >= 4) {
            const int readWord = readPos_ >> 5;
            const int shift = readPos_ & 31;
            const int words = std::min((n - i) / 4, capacityWords_ - readWord - (shift != 0 ? 1 : 0));
            // An unaligned read in the last word cannot use src[k + 1], so take32 bridges the wrap
            // for that word.
            if (words <= 0) {
                storeBigEndian32(take32(), bytes + i);
                i += 4;
                continue;
            }
            const uint32_t* src = words_ + readWord;
            if (shift == 0) {
                for (int k = 0; k < words; ++k, i += 4) storeBigEndian32(src[k], bytes + i);
            } else {
                const int back = 32 - shift;
                for (int k = 0; k < words; ++k, i += 4)
                    storeBigEndian32((src[k] << shift) | (src[k + 1] >> back), bytes + i);
            }
            readPos_ += 32 * words;
            if (readPos_ >= capacityWords_ * 32) readPos_ -= capacityWords_ * 32;
            bitCount_ -= 32 * words;
        }
    }
    for (; i + 4 <= n; i += 4) storeBigEndian32(get(32), bytes + i);
    for (; i < n; ++i) bytes[i] = static_cast<uint8_t>(get(8));
}

int moveBits(WordBitBuffer& from, WordBitBuffer& to, int n) {
    // n is clipped to the held bits; zero or negative n is returned without moving anything.
    if (n > from.bitCount()) n = from.bitCount();
    if (n <= 0) return n;
    if (to.capacityWords_ == 0) {
        // Nothing can be written: the bits are consumed all the same.
        from.skip(n);
        return n;
    }
    int left = n;
    if (&from == &to) {
        // A move within one ring: 32 bits at a time, each read before it is written.
        for (; left >= 32; left -= 32) to.append32(from.take32());
        if (left > 0) to.put(from.get(left), left);
        return n;
    }
    // Up to the destination's next word boundary bit by bit, then whole words, then the tail.
    const int toBoundary = (32 - (to.writePos_ & 31)) & 31;
    if (toBoundary > 0) {
        // For example, a write position with 20 bits used in its word gives 12 bits here. The & 31
        // turns an aligned position into 0 rather than 32, so appendWordsFrom gets the word
        // boundary it needs.
        const int k = std::min(left, toBoundary);
        to.put(from.get(k), k);
        left -= k;
    }
    left -= to.appendWordsFrom(from, left);
    if (left > 0) to.put(from.get(left), left);
    return n;
}

void swap(WordBitBuffer& a, WordBitBuffer& b) noexcept {
    // owned_ moves with words_, so ownership follows the memory, and a buffer over the caller's
    // words stays non-owning.
    std::swap(a.owned_, b.owned_);
    std::swap(a.words_, b.words_);
    std::swap(a.clearedWords_, b.clearedWords_);
    std::swap(a.readPos_, b.readPos_);
    std::swap(a.writePos_, b.writePos_);
    std::swap(a.bitCount_, b.bitCount_);
    std::swap(a.capacityWords_, b.capacityWords_);
}

void putZeroBits(WordBitBuffer& to, int n) {
    // put takes at most 32 bits, so zeros go in 32-bit pieces; n of zero or less appends nothing.
    while (n >= 32) {
        to.put(0, 32);
        n -= 32;
    }
    if (n > 0) to.put(0, n);
}
