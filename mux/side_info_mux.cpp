#include "mux/side_info_mux.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decoder/mpeg_frame_format.h"
#include "mux/layer3_repacker.h"
#include "mux/word_bit_buffer.h"

namespace {

constexpr int kScratchBytes = 11520;
constexpr int kMarginBytes = 89;
// The writer's ring has 128 slots; a caller that keeps giving too little output room must not wrap it.
constexpr int kMaxHeldFrames = 120;

// The finder's acceptance of a header word: 11 sync bits with the low layer bit set (Layer III or Layer I),
// bitrate index not 15, sample-rate index not 3, version not the reserved one.
bool looksLikeHeader(uint32_t w) {
    const MpegHeaderFields f = SplitMpegHeader(w);
    return f.sync == kMpegSyncWord && (f.layerBits & 1) == 1 && f.bitrateIndex != 15 && f.sampleRateIndex != 3 &&
           !MpegVersionReserved(f);
}

// Frame length in bytes of a header word that passed looksLikeHeader, by the Layer III rule whatever its
// layer; 0 when the bitrate is not one the program accepts (MPEG-2.5 above 64 kbit/s).
int headerFrameBytes(uint32_t w) {
    const MpegHeaderFields f = SplitMpegHeader(w);
    const int version = MpegVersionIndex(f);
    if (version == 2 && f.bitrateIndex > 8) return 0;
    const int bitrate = MpegBitrateKbps(version, 3, f.bitrateIndex) * 1000;
    return MpegFrameBits(version, 3, bitrate, MpegSampleRate(version, f.sampleRateIndex), f.padding) / 8;
}

// The bytes at buf[at] are a header word of the stream `stream` (sync, version, layer and sample rate) that
// gives a frame: a free-format word is junk, wherever it lies.
bool streamHeaderAt(const uint8_t* buf, int at, uint32_t stream) {
    const uint32_t w = MpegHeaderWordAt(buf + at);
    return looksLikeHeader(w) && (w & kMpegStreamMask) == stream && headerFrameBytes(w) >= 4;
}

// A header word at buf[j] of the stream `stream` whose successor, at its frame length, lies in buf and is a
// header of the same stream.
bool confirmedAt(const uint8_t* buf, int len, int j, uint32_t stream) {
    if (j + 4 > len || !streamHeaderAt(buf, j, stream)) return false;
    const int n = headerFrameBytes(MpegHeaderWordAt(buf + j));
    return n >= 4 && j + n + 4 <= len && streamHeaderAt(buf, j + n, stream);
}

// The first frame of a stream confirmed by its successor after a position, remembered for the candidates of
// one search so that junk full of header words costs each byte one look.
struct ConfirmedAfter {
    uint32_t stream = 0;
    int from = -1;  // the search began after this position (-1: none made)
    int at = -1;    // what it found: the first confirmed frame after `from`, or -1
};

// A candidate at buf[i] (header word w, frame length n) whose successor is no header can still be the
// stream's first frame with junk after it: its side information is that of a frame that draws on nothing
// (main_data_begin 0, audio data that fits its own area), and the first frame of its stream confirmed by
// its own successor starts after the candidate's end. A false sync in leading junk or in the cut-off tail of
// an earlier frame often ends before the stream's first frame (short frames of a low bitrate index do), so
// its side information is what refutes it: random bytes rarely give one that draws on nothing and fits.
bool firstFrameBeforeJunk(const uint8_t* buf, int len, int i, int n, uint32_t w, ConfirmedAfter* seen) {
    int32_t mainDataBegin = -1;
    if (!Layer3SideInfoPlausible(buf + i, len - i, n, &mainDataBegin) || mainDataBegin != 0) return false;
    const uint32_t stream = w & kMpegStreamMask;
    // Candidates come in order, so the frame found after an earlier one is the first after this one too,
    // when it lies after it.
    if (seen->from < 0 || seen->stream != stream || (seen->at >= 0 && seen->at <= i)) {
        seen->stream = stream;
        seen->from = i;
        seen->at = -1;
        for (int j = i + 1; j + 4 < len; ++j) {
            if (confirmedAt(buf, len, j, stream)) {
                seen->at = j;
                break;
            }
        }
    }
    return seen->at >= i + n;
}

// A header word at buf[i] (frame length n) whose side information lies whole in buf[i, end) and is none an
// encoder writes: a false sync in junk, whatever follows it.
bool falseSync(const uint8_t* buf, int i, int end, int n) {
    return i + Layer3SideInfoEnd(MpegHeaderWordAt(buf + i)) <= end &&
           !Layer3SideInfoPlausible(buf + i, end - i, n, nullptr);
}

// A header word inside a frame whose successor refutes it, at buf[i] (frame length n), whose side
// information lies whole in buf[i, end) and is none an encoder writes, or whose CRC does not match: no next
// frame of that frame. (As that next frame it would be decoded, and the decoder refuses a CRC that does not
// match; as what it is, a word in the frame's audio data, it costs nothing.)
bool falseWord(const uint8_t* buf, int i, int end, int n) {
    return falseSync(buf, i, end, n) ||
           (i + Layer3SideInfoEnd(MpegHeaderWordAt(buf + i)) <= end && !Layer3CrcMatches(buf + i, end - i));
}

// Frames of the stream `stream` in buf[0, end) before its first confirmed frame at end, one after the
// other: each whole with side information that fits, and last a header word of the stream starting 4 bytes
// or more before end whose frame reaches past it (a frame cut short by the first frame) and is no false sync.
int framesBefore(const uint8_t* buf, int end, uint32_t stream) {
    int frames = 0;
    for (int p = 0; p + 4 <= end;) {
        const int n = streamHeaderAt(buf, p, stream) ? headerFrameBytes(MpegHeaderWordAt(buf + p)) : 0;
        if (n >= 4 && p + n > end && !falseSync(buf, p, end, n)) return frames + 1;
        if (n >= 4 && Layer3SideInfoPlausible(buf + p, n, n, nullptr)) {
            ++frames;
            p += n;
        } else {
            ++p;
        }
    }
    return frames;
}

// How a header of the known stream at buf[j] stands: its successor, at its frame length, is a header of the
// stream or the end of the input (a frame of the stream), lies beyond buf while the input goes on (not known
// yet), or neither.
enum class Successor { Confirms, Beyond, Refutes };

Successor successorOf(const uint8_t* buf, int len, int j, uint32_t stream, bool inputEnds) {
    const int t = j + headerFrameBytes(MpegHeaderWordAt(buf + j));
    if (t + 4 <= len) return streamHeaderAt(buf, t, stream) ? Successor::Confirms : Successor::Refutes;
    if (!inputEnds) return Successor::Beyond;
    return t == len ? Successor::Confirms : Successor::Refutes;
}

// The frames of the known stream inside a frame whose successor refutes it. Such a frame holds its next frame
// when it was cut short, and otherwise only words of its audio data, so a header word inside it is that next
// frame only on evidence of its own: it is no false word before its own next frame (see falseWord), and
//  - its own successor is a header of the stream or the end of the input, or
//  - it is itself a frame cut short by such a next frame inside it, starting 4 bytes or more after it (where
//    that frame starts inside its side information, nothing of it can be tested: then only when it starts
//    inside the side information of the frame holding it too, a run of frames cut to their first bytes;
//    after that, it is no likelier than any word of the audio data), or
//  - the input ends inside it, after its side information.
// Where that rests on a successor beyond the bytes at hand, the position is undecided. An undecided chain of
// frames cut short, each holding the next, whose end lies more than kChainReach further on is decided
// without it: frames when kChainDecides of them were cut after their side information (tested), else junk
// (header words packed closer than their side information): a junk chain, whose every link is junk to the
// chain's end (the search follows it on, see Layer3SideInfoMux::findFrame). So bytes holding
// kMuxDecidingBytes after a frame always decide it. Worked out once per search, from the end of the bytes
// back: each position is looked at once, however many frames and words the bytes hold.
class InnerFrames {
public:
    static constexpr int kNone = INT_MAX;

    // A new search of len bytes: nothing is worked out yet.
    void start(int len) {
        filledFrom_ = len;
        if (static_cast<int>(next_.size()) < len + 1) {
            next_.resize(static_cast<size_t>(len) + 1);
            kind_.resize(static_cast<size_t>(len) + 1);
            weak_.resize(static_cast<size_t>(len) + 1);
            junkChain_.resize(static_cast<size_t>(len) + 1);
            nextTested_.resize(static_cast<size_t>(len) + 1);
            reach_.resize(static_cast<size_t>(len) + 1);
        }
        next_[static_cast<size_t>(len)] = kNone;
        nextTested_[static_cast<size_t>(len)] = kNone;
    }

    // Works out the positions from `from` on that are not worked out yet.
    void fill(const uint8_t* buf, int len, int from, uint32_t stream, bool inputEnds) {
        for (int q = filledFrom_ - 1; q >= from; --q) {
            const size_t at = static_cast<size_t>(q);
            weak_[at] = false;
            junkChain_[at] = false;
            kind_[at] = kindAt(buf, len, q, stream, inputEnds);
            next_[at] = kind_[at] != kNoFrame ? q : next_[at + 1];
            nextTested_[at] = kind_[at] != kNoFrame && !weak_[at] ? q : nextTested_[at + 1];
        }
        if (from < filledFrom_) filledFrom_ = from;
    }

    // The next frame inside the frame at buf[q] of n bytes: the first position after q and before q + n that
    // is a frame for it, or undecided; kNone (or a position from q + n on) when there is none. Filled after q.
    int firstInside(const uint8_t* buf, int q, int n) const {
        const int p = next_[static_cast<size_t>(q) + 1];
        if (p >= q + n || !weak_[static_cast<size_t>(p)] || p < q + Layer3SideInfoEnd(MpegHeaderWordAt(buf + q)))
            return p;
        return nextTested_[static_cast<size_t>(q) + 1];
    }
    bool undecided(int at) const { return kind_[static_cast<size_t>(at)] > kFrame; }
    // The position (filled) is junk because its chain reaches too far with too few links tested.
    bool junkChain(int at) const { return junkChain_[static_cast<size_t>(at)]; }

private:
    static constexpr int8_t kNoFrame = -1;
    static constexpr int8_t kFrame = 0;
    // kFrame + 1 + t: undecided, t frames of its chain tested; reach_ holds where the chain ends.
    static constexpr int8_t kChainDecides = 3;
    // The frame holding the first of the chain starts up to a largest frame less a byte before it, and the
    // chain's end needs its successor's header word within its own largest length: with kMuxDecidingBytes
    // after that frame, every chain that would run past them is decided.
    static constexpr int kChainReach = kMuxDecidingBytes - (kMuxMinOutputBytes - 1) - (kMuxMinOutputBytes + 4);

    int8_t kindAt(const uint8_t* buf, int len, int q, uint32_t stream, bool inputEnds) {
        if (q + 4 > len || !streamHeaderAt(buf, q, stream)) return kNoFrame;
        const uint32_t w = MpegHeaderWordAt(buf + q);
        const int n = headerFrameBytes(w);
        if (n < 4) return kNoFrame;
        // A false word before the successor may still be a frame cut short by a frame inside it.
        switch (successorOf(buf, len, q, stream, inputEnds)) {
        case Successor::Confirms:
            if (!falseWord(buf, q, q + n, n)) return kFrame;
            break;
        case Successor::Beyond:
            if (!falseWord(buf, q, len, n)) {
                reach_[static_cast<size_t>(q)] = q;
                return kFrame + 1;
            }
            break;
        case Successor::Refutes: break;
        }
        const int sideInfoEnd = q + Layer3SideInfoEnd(w);
        const int inner = firstInside(buf, q, n);
        if (inner >= q + n) {
            // Nothing inside: a frame only where the input ends inside it after its side information (a word
            // whose side information the end cuts is like any other word in the last frame's audio data).
            return q + n > len && sideInfoEnd <= len && !falseWord(buf, q, len, n) ? kFrame : kNoFrame;
        }
        // A false word before the frame inside is one before any later frame too.
        if (falseWord(buf, q, inner, n)) return kNoFrame;
        const bool weak = inner < sideInfoEnd;
        if (kind_[static_cast<size_t>(inner)] > kFrame) {
            const int reach = reach_[static_cast<size_t>(inner)];
            const int tested = kind_[static_cast<size_t>(inner)] - kFrame - 1 + (weak ? 0 : 1);
            if (reach - q <= kChainReach) {
                reach_[static_cast<size_t>(q)] = reach;
                return static_cast<int8_t>(kFrame + 1 + (tested < kChainDecides ? tested : kChainDecides));
            }
            if (tested < kChainDecides) {
                junkChain_[static_cast<size_t>(q)] = true;
                return kNoFrame;
            }
        }
        // A frame inside it: it was cut short, unless that frame starts inside its header word.
        if (inner < q + 4) return kNoFrame;
        weak_[static_cast<size_t>(q)] = weak;
        return kFrame;
    }

    int filledFrom_ = 0;
    std::vector<int> next_;        // the first position from here on that is a frame or undecided
    std::vector<int8_t> kind_;     // kNoFrame, kFrame or undecided
    std::vector<bool> weak_;       // a frame cut inside its side information: nothing of it tested
    std::vector<bool> junkChain_;  // made junk by the reach of its chain
    std::vector<int> nextTested_;  // as next_, passing over such frames
    std::vector<int> reach_;       // an undecided position's: where its chain ends
};

// Length of the chunk at the start of chunk (chunkBytes given): the length field of a chunk that starts with
// sync 0xCF and type 3, else 4 bytes. 0 for an empty chunk (nothing given, or a length below its own
// 4-byte header), -1 when the chunk is longer than given.
int chunkLength(const uint8_t* chunk, int chunkBytes) {
    if (!chunk || chunkBytes <= 0) return 0;
    if (chunkBytes >= 2 && chunk[0] == 0xCF && (chunk[1] >> 4) == 3) {
        if (chunkBytes < 3) return -1;
        const int length = ((chunk[1] & 0xF) << 4) | (chunk[2] >> 4);
        if (length < 4) return 0;
        return length > chunkBytes ? -1 : length;
    }
    return chunkBytes < 4 ? -1 : 4;
}

class Layer3SideInfoMux final : public SideInfoMux {
public:
    explicit Layer3SideInfoMux(MuxBitrateMode mode)
        : reader_(std::make_unique<Layer3Repacker>(RepackerRole::Reader)),
          writer_(std::make_unique<Layer3Repacker>(RepackerRole::Writer)),
          frameBuffer_(kScratchBytes),
          chunkBuffer_(kScratchBytes),
          outputBuffer_(kScratchBytes) {
        writer_->setBitrateMode(mode);
        if (mode == kMuxModeFixed) writer_->setMargin(kMarginBytes);
    }

    bool valid() const {
        return reader_->valid() && writer_->valid() && frameBuffer_.capacityWords() != 0 &&
               chunkBuffer_.capacityWords() != 0 && outputBuffer_.capacityWords() != 0;
    }

    int processFrame(const uint8_t* frame, int frameBytes, int* frameUsed, const uint8_t* chunk, int chunkBytes,
                     int* chunkUsed, uint8_t* out, int outCapacity) override {
        return process(frame, frameBytes, frameUsed, chunk, chunkBytes, chunkUsed, out, outCapacity, false);
    }

    int processFrameRaw(const uint8_t* frame, int frameBytes, int* frameUsed, const uint8_t* chunk, int chunkBytes,
                        int* chunkUsed, uint8_t* out, int outCapacity) override {
        return process(frame, frameBytes, frameUsed, chunk, chunkBytes, chunkUsed, out, outCapacity, true);
    }

    int setDelayMs(int sampleRate, int delayMs) override {
        if (sampleRate <= 0) return dropCount_;
        const int spf = sampleRate >= 32000 ? 1152 : 576;
        const double frameMs = static_cast<double>(spf) / sampleRate * 1000.0;
        const int count = static_cast<int>(delayMs / frameMs + 0.5);
        dropCount_ = count > 0 ? count : 0;
        return dropCount_;
    }

    int flush(const uint8_t* frame, int frameBytes, int* frameUsed, uint8_t* out, int outCapacity) override {
        if (frameUsed) *frameUsed = 0;
        reader_->setEndOfStream();
        if (!out || outCapacity < kMuxMinOutputBytes) return 0;
        if (frame) {
            const int n = takeFrame(frame, frameBytes);
            if (n == 0) return 0;
            if (frameUsed) *frameUsed = n;
        }
        readerDrained_ = frame == nullptr;
        if (!runReader()) {
            resetBuffers();
            return 0;
        }
        return runWriter(nullptr, out, outCapacity);
    }

    int findFirstFrame(const uint8_t* buf, int len, int* frameBytes) override {
        const FrameSearch found = findFrame(buf, len, false);
        if (found.offset >= 0 && frameBytes) *frameBytes = found.frameBytes;
        return found.offset;
    }

    FrameSearch findFrame(const uint8_t* buf, int len, bool inputEnds) override {
        FrameSearch found;
        if (!buf || len < 4) return found;
        int chosen = -1;
        int firstCandidate = -1;
        bool confirmed = false;
        ConfirmedAfter seen;
        inner_.start(len);
        // A search that comes back to the word the last one left undecided in a junk chain (its bytes are
        // those that search had from there) goes on along that chain: its links stay junk to its end, however
        // the reads fall against it.
        int junkLink = -1;
        if (!junkChainAhead_.empty()) {
            if (static_cast<size_t>(len) >= junkChainAhead_.size() &&
                std::memcmp(buf, junkChainAhead_.data(), junkChainAhead_.size()) == 0)
                junkLink = 0;
            junkChainAhead_.clear();
        }
        // A header in the last four bytes is not looked at while the input goes on: the next search, with
        // more bytes, finds it. At the end of the input it is the header of a frame cut to its header word.
        const int lastCandidate = inputEnds ? len - 4 : len - 5;
        for (int i = 0; i <= lastCandidate; ++i) {
            const uint32_t w = MpegHeaderWordAt(buf + i);
            if (!looksLikeHeader(w)) continue;
            if (firstCandidate < 0) firstCandidate = i;
            const int n = headerFrameBytes(w);
            const uint32_t stream = w & kMpegStreamMask;
            if (streamKnown_) {
                // A word that gives no frame (free format) is junk wherever it lies.
                if (n < 4) continue;
                const Successor next = successorOf(buf, len, i, stream, inputEnds);
                if (stream != streamWord_) {
                    // Another stream's header stands only with another header of that stream after it.
                    if (next == Successor::Refutes) continue;
                    chosen = i;
                    found.decided = next == Successor::Confirms;
                    break;
                }
                if (next != Successor::Refutes) {
                    // Its next frame is taken as it comes: whatever follows the junk or tag after it, or a
                    // damaged frame, must not make the finder skip it for a later one.
                    chosen = i;
                    confirmed = true;
                    found.decided = next == Successor::Confirms;
                    break;
                }
                // Its successor refutes it: the next frame inside it, if any, tells what it is.
                inner_.fill(buf, len, i + 1, stream, inputEnds);
                const int inner = inner_.firstInside(buf, i, n);
                if (i == junkLink && !(inner < i + n && inner_.undecided(inner))) {
                    // A link of a junk chain: passed over uncounted, and so is the next frame inside it, up to
                    // the chain's end, a frame whose own successor confirms it. Without one, the chain ends here.
                    if (inner < i + n) {
                        junkLink = inner;
                        i = inner - 1;
                    }
                    continue;
                }
                if (inner < i + n) {
                    // A frame cut short, passed over and counted, whatever is left of its side information,
                    // unless what lies before the next frame is a false sync's; a word overlapping the next
                    // frame's header is junk. Whether that next frame is one may wait for more bytes.
                    if (falseSync(buf, i, inner, n)) continue;
                    if (inner_.undecided(inner)) {
                        chosen = i;
                        confirmed = true;
                        found.decided = false;
                        // The next search comes back here with more bytes: where this word is a link of a junk
                        // chain, that search follows the chain on.
                        inner_.fill(buf, len, i, stream, inputEnds);
                        if (i == junkLink || inner_.junkChain(i)) junkChainAhead_.assign(buf + i, buf + len);
                        break;
                    }
                    if (inner >= i + 4) {
                        ++found.passedOver;
                        i = inner - 1;
                    }
                    continue;
                }
                // None: a frame with junk after it, or the last frame, cut short by the end of the input.
                if (falseSync(buf, i, len, n)) continue;
                chosen = i;
                confirmed = true;
                found.cutAtEnd = i + n > len;
                break;
            }
            // A word that gives no frame (free format) is taken only when nothing after it is.
            if (n < 4) continue;
            if (i + n + 4 > len) {
                // Its successor lies beyond the buffer: taken for now; a caller that needs the whole frame
                // reads more and asks again, and then the successor decides.
                chosen = i;
                found.decided = inputEnds;
                found.cutAtEnd = inputEnds && i + n > len;
                break;
            }
            if (streamHeaderAt(buf, i + n, stream) || firstFrameBeforeJunk(buf, len, i, n, w, &seen)) {
                chosen = i;
                confirmed = true;
                streamKnown_ = true;
                streamWord_ = stream;
                found.passedOver = framesBefore(buf, i, streamWord_);
                break;
            }
            // Refuted: the bytes at its frame length are no header of the same stream, and the frames of the
            // stream after it do not make it their first.
        }
        // With every candidate passed over, the first is returned while the stream is not known yet (a last
        // frame followed by a tag); once it is, they are all junk.
        if (chosen < 0 && !streamKnown_) chosen = firstCandidate;
        if (chosen < 0) return found;
        found.offset = chosen;
        if (confirmed || reader_->firstHeaderSeen()) {
            // The reader's parser remembers the stream's first header: only a confirmed frame may fix it.
            frameBuffer_.reset();
            frameBuffer_.putBytes(buf + chosen, 4);
            found.frameBytes = reader_->frameLength(frameBuffer_);
            frameBuffer_.reset();
        } else {
            found.frameBytes = headerFrameBytes(MpegHeaderWordAt(buf + chosen));
        }
        return found;
    }

    bool streamKnown() override { return streamKnown_; }

    int requantizedCount() override { return writer_ ? writer_->requantizedFrames() : 0; }
    // Counted against the end of an intact stream, where the reader holds its newest frame back (unless it
    // was drained) and the writer the frames still pending: a damaged frame among the last ones costs only
    // the frames that would otherwise have been written, not the ones the end holds anyway.
    int framesLeftOut() override {
        const int held = (framesTaken_ > 0 && !readerDrained_ ? 1 : 0) + writer_->pendingFrames();
        return framesTaken_ - writer_->framesWritten() - held;
    }
    int framesWithoutChunk() override { return writer_ ? writer_->framesWithoutChunk() : 0; }

private:
    int process(const uint8_t* frame, int frameBytes, int* frameUsed, const uint8_t* chunk, int chunkBytes,
                int* chunkUsed, uint8_t* out, int outCapacity, bool raw) {
        if (frameUsed) *frameUsed = 0;
        if (chunkUsed) *chunkUsed = 0;
        if (!raw && dropCount_ > 0) {
            // Only a chunk is discarded; the frame is not looked at.
            const int length = chunkLength(chunk, chunkBytes);
            if (length <= 0) return 0;
            if (chunkUsed) *chunkUsed = length;
            --dropCount_;
            return 0;
        }
        if (frame && !chunk) return -1;
        if (!out || outCapacity < kMuxMinOutputBytes) return 0;
        // Everything is checked before the reader takes the frame, so a refused call loses nothing.
        int length = 0;
        if (chunk) {
            if (raw) {
                length = chunkBytes > 0 ? chunkBytes : 0;
                if (length > kScratchBytes) return 0;
            } else {
                length = chunkLength(chunk, chunkBytes);
                if (length <= 0) return 0;
            }
        }
        if (frame) {
            if (writer_->pendingFrames() >= kMaxHeldFrames) return 0;
            const int n = takeFrame(frame, frameBytes);
            if (n == 0) return 0;
            if (frameUsed) *frameUsed = n;
        }
        readerDrained_ = frame == nullptr;
        const bool released = runReader();
        if (!released && frame) {
            resetBuffers();
            return 0;
        }
        if (released && chunk && length > 0) {
            chunkBuffer_.putBytes(chunk, length);
            if (chunkUsed) *chunkUsed = length;
        }
        return runWriter(chunk ? &chunkBuffer_ : nullptr, out, outCapacity);
    }

    // Loads one whole frame into frameBuffer; its length, or 0 (nothing loaded) when it is shorter than 4
    // bytes or than its header announces, or the header is refused.
    int takeFrame(const uint8_t* frame, int frameBytes) {
        frameBuffer_.reset();
        if (frameBytes < 4) return 0;
        frameBuffer_.putBytes(frame, 4);
        const int n = reader_->frameLength(frameBuffer_);
        frameBuffer_.reset();
        if (n < 4 || frameBytes < n) return 0;
        frameBuffer_.putBytes(frame, n);
        ++framesTaken_;
        return n;
    }

    // The reader step; true when it released an unpacked frame, which is then in frameBuffer.
    bool runReader() {
        outputBuffer_.reset();
        const int bits = reader_->unpackFrame(frameBuffer_, nullptr, outputBuffer_);
        // The unpacked frame is all that outputBuffer holds: the two buffers change roles instead of
        // copying it.
        frameBuffer_.reset();
        swap(frameBuffer_, outputBuffer_);
        outputBuffer_.reset();
        return bits > 0;
    }

    int runWriter(WordBitBuffer* chunk, uint8_t* out, int outCapacity) {
        const int limitBytes = outCapacity < kScratchBytes ? outCapacity : kScratchBytes;
        int bytes = writer_->repackFrame(frameBuffer_, chunk, outputBuffer_, limitBytes * 8);
        if (bytes > 0) outputBuffer_.getBytes(out, bytes);
        resetBuffers();
        return bytes;
    }

    void resetBuffers() {
        frameBuffer_.reset();
        chunkBuffer_.reset();
        outputBuffer_.reset();
    }

    std::unique_ptr<Layer3Repacker> reader_;
    std::unique_ptr<Layer3Repacker> writer_;
    WordBitBuffer frameBuffer_;
    WordBitBuffer chunkBuffer_;
    WordBitBuffer outputBuffer_;
    int dropCount_ = 0;
    int framesTaken_ = 0;
    bool readerDrained_ = false;  // the last reader step had no frame: it released the frame it held
    // Sync, version, layer and sample rate of the first confirmed frame: the stream the finder follows.
    bool streamKnown_ = false;
    uint32_t streamWord_ = 0;
    InnerFrames inner_;  // the current search's
    // The bytes from a word that the last search left undecided, a link of a junk chain, to that search's end.
    std::vector<uint8_t> junkChainAhead_;
};

}  // namespace

int createSideInfoMux(SideInfoMux** out, int bitrateModeArg) {
    if (!out) return -1;
    MuxBitrateMode mode = kMuxModeFixed;
    if (bitrateModeArg == 0)
        mode = kMuxModeSmallestFitting;
    else if (bitrateModeArg == 2)
        mode = kMuxModeLargest;
    Layer3SideInfoMux* mux = nullptr;
    try {
        mux = new Layer3SideInfoMux(mode);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (!mux->valid()) {
        delete mux;
        return -1;
    }
    *out = mux;
    return 1;
}

int destroySideInfoMux(SideInfoMux* m) {
    delete m;
    return 0;
}
