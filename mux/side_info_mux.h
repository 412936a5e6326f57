// SideInfoMux: turns the input's MPEG audio frames, each paired with its SideInfoChunk, into output frames
// that carry the chunk in their ancillary data. Frames come out in input order, three calls behind: the
// reader half holds the newest frame until the next one shows where its ancillary bits end, and the writer
// half emits a frame only once the frames after it have filled its area. Frames still held when the caller
// stops are not written unless it drains (flush without a frame, then processFrame with a null frame).
#pragma once

#include <cstdint>

// What a search for the next frame found.
struct FrameSearch {
    int offset = -1;        // its header in the bytes searched, or -1: no frame header in them
    int frameBytes = 0;     // its length by its header, 0 when the header parser refuses it
    bool decided = true;    // false: the bytes after the ones searched decide whether it is whole (search
                            // again from offset with more bytes)
    bool cutAtEnd = false;  // the input ends inside it: its bytes stop short of its length
    // Frames of the stream passed over before it: frames cut short and, when this search confirms the
    // stream's first frame, the frames of that stream before it (whole ones, such as a first frame that
    // draws on a reservoir with junk after it, and one cut short by it). The main data of the frames that
    // follow may have begun in them.
    int passedOver = 0;
};

// Output capacity that always holds the largest Layer III frame (MPEG-1, 32 kHz, 320 kbit/s, padded).
constexpr int kMuxMinOutputBytes = 1441;
// Bytes from a frame of the known stream after which findFrame always decides it, or passes over it: the
// frame inside it starts within a largest frame, a chain of frames cut short from there is followed for a
// reach of less than three largest frames (one reaching further is decided without its end), and the last
// one's successor header lies within its own largest length.
constexpr int kMuxDecidingBytes = 5 * kMuxMinOutputBytes;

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
    // *frameBytes receives its frame length, or 0 when the header parser refuses it. The search is
    // findFrame's, with the input going on after buf.
    virtual int findFirstFrame(const uint8_t* buf, int len, int* frameBytes) = 0;
    // The next frame in buf; inputEnds: the input ends where buf does (a header in the last four bytes of
    // buf is then found). See FrameSearch.
    //
    // Before the stream is known, a candidate whose successor (at its frame length) lies in buf but is no
    // header of the same stream is passed over (a false sync in junk), unless its side information draws on
    // nothing and fits its own frame and the first frame of its stream that its own successor confirms
    // starts after its end (the stream's first frame with junk after it); one whose successor lies beyond
    // buf is taken, undecided. Only a confirmed candidate fixes the stream's sample rate and layer. When
    // every candidate is passed over, the first is returned while the stream is not known (a last frame
    // followed by a tag).
    //
    // Once the stream is known, its next header is taken when its successor is a header of the stream or
    // the end of the input. When its successor is neither, the frame is told by the next frame of the stream
    // inside it, found as a frame is found, again: a header word inside it whose own successor confirms it,
    // or that is itself a frame cut short by such a next frame, or inside which the input ends. A word inside
    // needs evidence of its own besides: its side information, where it lies whole before the word's own next
    // frame, is one an encoder writes with a CRC (if any) that matches; where that next frame cuts it, the
    // word must start inside the side information of the frame holding it (a run of frames cut to their
    // first bytes); where the input ends inside it, its side information must lie before the end.
    //  - one that starts 4 bytes or more after it: the frame was cut short; it is passed over (counted) and
    //    the search goes on from the next frame, unless its side information lies whole before that frame
    //    and is none an encoder writes (a false sync in junk);
    //  - one that starts inside its header word: that word is junk;
    //  - none: the frame is whole with junk after it, or, where the input ends inside it, its last frame
    //    cut short; a false sync in junk instead when its side information lies in buf and is none an
    //    encoder writes.
    // Where a successor that decides lies beyond buf and the input goes on, the frame is returned undecided,
    // unless the frame inside it starts a chain of frames cut short, each inside the one before, whose end lies
    // more than a reach further on: that chain is taken for frames cut short when three of its frames were cut
    // after their side information, and for junk otherwise, junk to its end: where the frame returned undecided
    // is a link of such a chain, the search that comes back to it (bytes that begin with those it had from
    // there) passes over the chain's links, uncounted, up to a frame whose own successor confirms it: no later
    // read counts what is left of it. A search of kMuxDecidingBytes from a frame always decides it or passes
    // over it. Free-format words are junk, and confirm no frame. A header of another stream
    // is returned only when its own successor is a header of its stream (a frame of another stream, which the parser
    // refuses) or lies beyond buf; anything else is junk.
    virtual FrameSearch findFrame(const uint8_t* buf, int len, bool inputEnds) = 0;
    // Whether a search has confirmed the stream's first frame (and so fixed the stream it follows).
    virtual bool streamKnown() = 0;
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
// bitrate fixed at the first frame (after an "Info" tag frame, which gets its own) with a margin of 89 bytes. Returns
// 1, or -1 (out untouched) when memory runs out.
int createSideInfoMux(SideInfoMux** out, int bitrateModeArg);
// Destroys m (null is ignored); returns 0.
int destroySideInfoMux(SideInfoMux* m);

// Owns a multiplexer through destroySideInfoMux.
struct SideInfoMuxDeleter {
    void operator()(SideInfoMux* m) const { destroySideInfoMux(m); }
};
