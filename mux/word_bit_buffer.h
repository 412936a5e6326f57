// WordBitBuffer: the multiplexer's bit container, a ring of 32-bit words written and read a few bits at a
// time, most significant bit first.
#pragma once

#include <cstdint>
#include <memory>

class WordBitBuffer {
public:
    // Allocates bytes / 4 words (bytes is a multiple of 4). When the allocation fails capacityWords() is 0
    // and the buffer holds nothing. The words read as zero until written, but are cleared only when a write
    // first reaches them: a frame slot sized for the largest frame mostly holds a few hundred bytes, and
    // clearing all of it up front costs more than the whole frame's work.
    explicit WordBitBuffer(int bytes);
    // A buffer over the caller's words (not owned, not cleared up front either; the caller keeps them alive
    // and untouched for the buffer's life): lets a ring of buffers share one allocation.
    WordBitBuffer(uint32_t* memory, int words);
    WordBitBuffer(const WordBitBuffer&) = delete;
    WordBitBuffer& operator=(const WordBitBuffer&) = delete;

    // Appends the n low bits of value (0 <= n <= 32), most significant first.
    void put(uint32_t value, int n);
    // The next n bits (1 <= n <= 32), first bit read most significant; 0 and nothing consumed when n is 0
    // or fewer than n bits are held (callers rely on this to pad with zero bits).
    uint32_t get(int n);
    // Moves the read position by n bits (negative steps back, making bits readable again); 0 on success.
    // A step back below position 0 leaves the read position at 0 and the count unchanged and returns -1;
    // a step forward past the held bits stops at the write position and returns -1.
    int skip(int n);
    // Writes n bits at absolute bit position pos as put would, then restores the write position and the
    // count; returns n. Used to overwrite header and side-info fields of a frame already in the buffer.
    int putAt(uint32_t value, int n, int pos);
    int bitCount() const { return bitCount_; }
    void reset() {
        readPos_ = 0;
        writePos_ = 0;
        bitCount_ = 0;
    }
    // The n bits (1..32) at absolute bit position pos (wrapping at the capacity), first bit most significant,
    // without moving anything: a reader that must leave the buffer as it is. The caller keeps the bits it
    // asks for within the held ones (others may be stale or never written).
    uint32_t peekAt(int pos, int n) const;
    // Keeps only the first bits held (bits <= bitCount()), dropping the newest ones.
    void keepFirst(int bits);

    // Appends n bytes, each most significant bit first: put(byte, 8) for every byte, in whole words when the
    // write position is on a word boundary.
    void putBytes(const uint8_t* bytes, int n);
    // Reads n bytes: every four as one get(32), the last n mod 4 by get(8) each (a group asked for beyond the
    // held bits reads as zeros and takes nothing), in whole words when all n bytes are held.
    void getBytes(uint8_t* bytes, int n);

    int capacityWords() const { return capacityWords_; }
    int capacityBits() const { return capacityWords_ * 32; }
    int readPos() const { return readPos_; }
    int writePos() const { return writePos_; }

private:
    // Clears the words up to and including word when a write reaches past the cleared ones.
    void clearUpTo(int word);
    // get(32) and put(value, 32) for the bulk of moveBits; take32 needs at least 32 held bits.
    uint32_t take32();
    void append32(uint32_t value);
    // Moves whole words from `from` to this buffer, whose write position is on a word boundary, in runs that
    // neither ring crosses; returns the bits moved (a multiple of 32, at most maxBits).
    int appendWordsFrom(WordBitBuffer& from, int maxBits);
    friend int moveBits(WordBitBuffer& from, WordBitBuffer& to, int n);
    friend void swap(WordBitBuffer& a, WordBitBuffer& b) noexcept;

    std::unique_ptr<uint32_t[]> owned_;  // empty for a buffer over the caller's words
    uint32_t* words_ = nullptr;
    int clearedWords_ = 0;  // words [0, clearedWords_) have been cleared or written
    int readPos_ = 0;
    int writePos_ = 0;
    int bitCount_ = 0;
    int capacityWords_ = 0;
};

// Moves n bits (fewer when fewer are held) from the front of from to the end of to; returns the bits moved.
int moveBits(WordBitBuffer& from, WordBitBuffer& to, int n);
// Exchanges the contents (words, positions, count) of two buffers.
void swap(WordBitBuffer& a, WordBitBuffer& b) noexcept;
// Appends n zero bits to to.
void putZeroBits(WordBitBuffer& to, int n);
