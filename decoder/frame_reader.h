#pragma once
// A BitBuffer that finds MPEG audio frames in the bytes written into it and reports, through a small state
// machine, whether a complete frame lies at its read position.
//
// A stream's first frame is reported only once the frame and the next frame's 32-bit header are both
// buffered, so a caller that writes one frame at a time gets its first frame back one call late; the
// conversion pipeline relies on that delay.
#include <cstdint>

#include "decoder/bit_buffer.h"
#include "decoder/mpeg_frame_format.h"
#include "decoder/mpeg_header.h"
#include "decoder/osc_status.h"

class FrameReader : public BitBuffer {
public:
    // Sync word, version, layer and sample-rate index: what every frame of one stream shares.
    static constexpr uint32_t kLockMask = kMpegStreamMask;

    // Owning ring of that size (the decoder passes 8192).
    explicit FrameReader(int32_t size);
    // Ring over the caller's memory; with full, the whole block reads as data. Construction resets only
    // the reader's own fields, so a full block keeps its contents.
    FrameReader(uint8_t* memory, int32_t size, bool full);
    ~FrameReader() override = default;

    // BitBuffer::Reset plus the reader's own fields.
    void Reset() override;

    // OSC_OK: a complete frame starts at the read position (markBits 0, header parsed). The consumer
    // reads it and moves the read position to the frame's end itself; an unconsumed frame is found again.
    OscStatus NextFrame();
    OscStatus FindSync();
    OscStatus ConfirmFrame();

    MpegHeader header;
    uint32_t lockedHeader = 0;
    uint32_t confirmCount = 0;
    int32_t skippedBits = 0;
    OscStatus state = OSC_SYNC_SEARCHED;

private:
    void ResetOwnFields();
    // Back to where markBits was last zeroed.
    void ReturnToMark() {
        if (markBits > 0) Unread(markBits);
    }
};
