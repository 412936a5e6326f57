#include "mux/word_bit_buffer.h"

#include <algorithm>
#include <new>

WordBitBuffer::WordBitBuffer(int bytes) {
    const int count = bytes > 0 ? bytes / 4 : 0;
    if (count > 0) {
        words_.reset(new (std::nothrow) uint32_t[count]);
        if (words_) capacityWords_ = count;
    }
}

void WordBitBuffer::clearUpTo(int word) {
    if (word < clearedWords_) return;
    std::fill(words_.get() + clearedWords_, words_.get() + word + 1, 0u);
    clearedWords_ = word + 1;
}

void WordBitBuffer::put(uint32_t value, int n) {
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
    if (n <= room) {
        const int shift = room - n;
        const uint32_t mask = (n == 32 ? 0xFFFFFFFFu : ((uint32_t(1) << n) - 1)) << shift;
        words_[word] = (words_[word] & ~mask) | (value << shift);
    } else {
        // The head goes to the low end of this word, the tail to the top of the next (word 0 after the last).
        const int tail = n - room;
        const uint32_t headMask = (uint32_t(1) << room) - 1;
        words_[word] = (words_[word] & ~headMask) | (value >> tail);
        const int next = word + 1 == capacityWords_ ? 0 : word + 1;
        const int shift = 32 - tail;
        const uint32_t tailMask = ((uint32_t(1) << tail) - 1) << shift;
        words_[next] = (words_[next] & ~tailMask) | ((value & ((uint32_t(1) << tail) - 1)) << shift);
    }
    writePos_ += n;
    if (writePos_ >= capacity) writePos_ -= capacity;
    bitCount_ += n;
}

uint32_t WordBitBuffer::get(int n) {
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
    if (capacityWords_ == 0) return n == 0 ? 0 : -1;
    const int capacity = capacityWords_ * 32;
    if (n < 0) {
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
    writePos_ = readPos_ + bits;
    if (writePos_ >= capacity) writePos_ -= capacity;
    bitCount_ = bits;
}

uint32_t WordBitBuffer::take32() {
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
    if (used == 0) {
        clearUpTo(word);
        words_[word] = value;
    } else {
        const int next = word + 1 == capacityWords_ ? 0 : word + 1;
        clearUpTo(next == 0 ? word : next);
        const int room = 32 - used;
        words_[word] = (words_[word] & ~((uint32_t(1) << room) - 1)) | (value >> used);
        words_[next] = (words_[next] & ((uint32_t(1) << room) - 1)) | (value << room);
    }
    writePos_ += 32;
    if (writePos_ >= capacityWords_ * 32) writePos_ -= capacityWords_ * 32;
    bitCount_ += 32;
}

int moveBits(WordBitBuffer& from, WordBitBuffer& to, int n) {
    if (n > from.bitCount()) n = from.bitCount();
    int left = n;
    while (left >= 32) {
        to.append32(from.take32());
        left -= 32;
    }
    if (left > 0) to.put(from.get(left), left);
    return n;
}

void putZeroBits(WordBitBuffer& to, int n) {
    while (n >= 32) {
        to.put(0, 32);
        n -= 32;
    }
    if (n > 0) to.put(0, n);
}
