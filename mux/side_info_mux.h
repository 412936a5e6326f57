// SideInfoMux: turns the input's MPEG audio frames, each paired with its SideInfoChunk, into output frames
// that carry the chunk in their ancillary data. Frames come out in input order, three calls behind: the
// reader half holds the newest frame until the next one shows where its ancillary bits end, and the writer
// half emits a frame only once the frames after it have filled its area. Frames still held when the caller
// stops are not written unless it drains (flush without a frame, then processFrame with a null frame).
#pragma once

#include <cstdint>

// Output capacity that always holds the largest Layer III frame (MPEG-1, 32 kHz, 320 kbit/s, padded).
constexpr int kMuxMinOutputBytes = 1441;

class SideInfoMux {
public:
    // Gives one whole input frame and its chunk. Returns the bytes of complete output frames written to out
    // (never more than outCapacity; frames that do not fit stay held for the next call), 0 when none is
    // complete yet, -1 for a frame given without a chunk. *frameUsed and *chunkUsed receive the bytes
    // taken. Nothing is taken (0 returned) when the frame is shorter than 4 bytes or than its header
    // announces, its header is refused, the chunk is empty or longer than chunkBytes, or outCapacity is
    // below kMuxMinOutputBytes. The first call takes the frame but not the chunk: chunk n goes with the
    // frame given at call n - 1. A null frame drains: the held frames come out, the last one zero-padded.
    virtual int processFrame(const uint8_t* frame, int frameBytes, int* frameUsed, const uint8_t* chunk, int chunkBytes,
                             int* chunkUsed, uint8_t* out, int outCapacity) = 0;
    // As processFrame, but the chunk is chunkBytes bytes taken without any test and dropped chunks (see
    // setDelayMs) are not consulted.
    virtual int processFrameRaw(const uint8_t* frame, int frameBytes, int* frameUsed, const uint8_t* chunk,
                                int chunkBytes, int* chunkUsed, uint8_t* out, int outCapacity) = 0;
    // Makes processFrame discard the chunks of the first delayMs milliseconds; returns their count.
    virtual int setDelayMs(int sampleRate, int delayMs) = 0;
    // Marks the end of the stream (frames released from now on carry no ancillary bits), optionally takes
    // one last frame and passes what the reader releases to the writer without a chunk.
    virtual int flush(const uint8_t* frame, int frameBytes, int* frameUsed, uint8_t* out, int outCapacity) = 0;
    virtual ~SideInfoMux() = default;
    // Offset of the first frame header in buf (a header in the last four bytes is not found), or -1.
    // *frameBytes receives its frame length, or 0 when the header parser refuses it. Before the stream is
    // known, a candidate whose successor (at its frame length) lies in buf but is no header of the same
    // stream is passed over (a false sync in junk), unless its side information draws on nothing and fits
    // its own frame and the first frame of its stream that its own successor confirms starts after its end
    // (the stream's first frame with junk after it); one whose successor lies beyond buf is taken. Only a
    // confirmed candidate fixes the stream's sample rate and layer. When every candidate is passed over,
    // the first is returned while the stream is not known (a last frame followed by a tag), and -1 once it
    // is. Once the stream is known, its next header is taken unless its successor lies in buf and is no
    // header and either the next frame of the stream starts inside it (the frame was cut short; the search
    // goes on from there) or its side information is none an encoder writes (a false sync in junk).
    virtual int findFirstFrame(const uint8_t* buf, int len, int* frameBytes) = 0;
    // findFirstFrame, also giving in *passedOver (when not null) the frames of the stream it passed over
    // before the one it returns: frames cut short with whole side information and, when this search
    // confirms the stream's first frame, whole frames of that stream before it (a first frame that draws on
    // a reservoir, with junk after it). Header words with too few bytes to be a frame are junk, not counted.
    virtual int findFrame(const uint8_t* buf, int len, int* frameBytes, int* passedOver) = 0;
    // Frames the writer has re-quantised so far.
    virtual int requantizedCount() = 0;
    // Frames taken so far that will never be written: damaged frames the reader drops (incomplete side info,
    // more main data announced than there is), frames whose main data reaches back before the data given
    // or into a tag frame (with the frame held back then, unless it is the tag frame), frames the writer
    // could neither fit nor re-quantise, and frames not written because such a drop left the writer without
    // a frame. Counted against the end of an intact stream: the frames it would still hold (the reader's
    // newest, unless drained, and the writer's pending ones) are not counted, so damage among the last
    // frames counts only the frames it costs.
    virtual int framesLeftOut() = 0;
    // Frames written without their chunk: the writer could neither fit nor re-quantise them with it.
    virtual int framesWithoutChunk() = 0;
};

// bitrateModeArg: 0 -> smallest fitting bitrate per frame, 2 -> largest bitrate, anything else -> one
// bitrate fixed at the first frame with a margin of 89 bytes. Returns 1, or -1 (out untouched) when memory
// runs out.
int createSideInfoMux(SideInfoMux** out, int bitrateModeArg);
// Destroys m (null is ignored); returns 0.
int destroySideInfoMux(SideInfoMux* m);

// Owns a multiplexer through destroySideInfoMux.
struct SideInfoMuxDeleter {
    void operator()(SideInfoMux* m) const { destroySideInfoMux(m); }
};
