/*
 * Finds and follows MPEG audio frames in the inherited bit ring. NextFrame refills from the source
 * when needed, then either searches for sync (FindSync) or checks the frame at the read position
 * against the locked header (ConfirmFrame). Both methods count the bits read in markBits from
 * where they zeroed it and unread back to that point before returning. This leaves a found frame
 * at the read position for the consumer.
 */
#include "decoder/frame_reader.h"

FrameReader::FrameReader(int32_t size) : BitBuffer(size) { ResetOwnFields(); }

FrameReader::FrameReader(uint8_t* memory, int32_t size, bool full) : BitBuffer(memory, size, full) { ResetOwnFields(); }

void FrameReader::ResetOwnFields() {
    state = OSC_SYNC_SEARCHED;
    lockedHeader = 0;
    confirmCount = 0;
    skippedBits = 0;
}

void FrameReader::Reset() {
    BitBuffer::Reset();
    ResetOwnFields();
}

OscStatus FrameReader::FindSync() {
    markBits = 0;
    if (heldBits < 32) return OSC_SYNC_SEARCHED;
    while (heldBits >= 32) {
        const uint32_t candidate = GetBits32();
        if (header.Parse(candidate) == 1) {
            if (heldBits < header.frameBits) {
                // The candidate frame and the 32 bits after it must both be buffered to confirm it.
                ReturnToMark();
                return OSC_SYNC_SEARCHED;
            }
            Skip(header.frameBits - 32);
            const uint32_t next = GetBits32();
            if (((candidate ^ next) & kLockMask) == 0) {
                lockedHeader = candidate & kLockMask;
                // For the next ten frames, ConfirmFrame also checks the following frame's header
                // whenever it is buffered.
                confirmCount = 10;
                ReturnToMark();
                return OSC_OK;
            }
        }
        // Advance one bit, not one byte: every rejected bit position stays consumed.
        ++skippedBits;
        // For example, a header that fails to parse leaves markBits at 32; unreading 31 puts the
        // read position one bit past where the candidate began.
        Unread(markBits - 1);
        markBits = 0;
    }
    return OSC_SYNC_SEARCHED;
}

OscStatus FrameReader::ConfirmFrame() {
    skippedBits = 0;
    markBits = 0;
    const uint32_t word = GetBits32();
    if ((word & kLockMask) != lockedHeader || header.Parse(word) == 0) {
        ReturnToMark();
        return OSC_SYNC_LOST;
    }
    // The 32 header bits are already read, so the frame is whole once heldBits + 32 reaches
    // frameBits. Until then sync is kept while more data is awaited.
    if (heldBits + 32 < header.frameBits) {
        ReturnToMark();
        return OSC_SYNC_NEED_DATA;
    }
    if (confirmCount > 0 && heldBits >= header.frameBits) {
        Skip(header.frameBits - 32);
        const uint32_t next = GetBits32();
        if ((next & kLockMask) != lockedHeader) {
            ReturnToMark();
            return OSC_SYNC_LOST;
        }
    }
    if (confirmCount > 0) --confirmCount;
    ReturnToMark();
    return OSC_OK;
}

OscStatus FrameReader::NextFrame() {
    if (state == OSC_SYNC_EOF) return state;
    const OscStatus previous = state;
    if (HasSource()) {
        const bool short_of_frame = header.frameBits != 0 && heldBits < header.frameBits;
        if (short_of_frame || previous == OSC_SYNC_NEED_DATA || previous == OSC_SYNC_SEARCHED || heldBits == 0) {
            Refill();
        }
    }
    // After OSC_SYNC_LOST, the next call searches again from the current position.
    const bool inSync = previous == OSC_OK || previous == OSC_SYNC_NEED_DATA;
    if (heldBits < 32) {
        state = inSync ? OSC_SYNC_NEED_DATA : OSC_SYNC_SEARCHED;
    } else {
        state = inSync ? ConfirmFrame() : FindSync();
    }
    // Once the input has ended, a state that is waiting for more bytes becomes OSC_SYNC_EOF, and
    // the check above keeps it there.
    if (endOfInput && (state == OSC_SYNC_SEARCHED || state == OSC_SYNC_NEED_DATA)) state = OSC_SYNC_EOF;
    return state;
}
