// OutputTagTracker: keeps the Xing/Info or VBRI tag frame at the head of a written Layer III stream true to
// the frames written after it. Players take a stream's duration and seek positions from that frame, but the
// values an encoder put there describe its own stream, not a re-packed one (other frame sizes, frames left
// out at the end).
//
// The writer passes every block of the stream through track() just before writing it. The first frame, when
// it is a tag frame, is changed in place to a tag that claims nothing yet (no frame count, byte count or
// table), so that a file whose writing never finishes carries no claim beyond what it holds. Once everything
// is written, finalTagFrame() gives the tag frame describing the frames tracked; the writer puts it back at
// the start of the stream. The tag frame's size and place never change; a stream without a tag gets none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class OutputTagTracker {
public:
    // offsetSlots: how many frame positions are kept for the tables of contents (an even number, at least
    // 2). Longer streams keep every second position, then every fourth, and so on, and interpolate between.
    explicit OutputTagTracker(size_t offsetSlots = 4096);

    // The next bytes of the stream, from its first frame on, in order. The tag frame must arrive whole in
    // the first block (a re-packer hands out whole frames); the frames after it may be split anywhere.
    void track(uint8_t* bytes, size_t count);

    // True when the stream began with a Xing, Info or VBRI tag frame.
    bool hasTag() const { return kind_ != TagKind::None; }
    // The tag frame's size in bytes (0 without a tag); it is the stream's first frame.
    size_t tagFrameBytes() const { return hasTag() ? tagFrame_.size() : 0; }
    // Writes the tag frame describing every whole frame tracked so far to out (tagFrameBytes() bytes);
    // false, writing nothing, without a tag.
    bool finalTagFrame(uint8_t* out) const;

    // Whole frames tracked after the tag frame, and bytes from the start of the tag frame to the end of the
    // last whole frame.
    uint64_t framesAfterTag() const { return completedFrames_; }
    uint64_t streamBytes() const { return completedBytes_; }

private:
    enum class TagKind { None, Xing, Vbri };

    void takeFirstFrame(uint8_t* frame, size_t length);
    bool findXing(const uint8_t* frame, size_t length);
    bool findVbri(const uint8_t* frame, size_t length);
    void clearClaims(uint8_t* frame) const;
    void startAudioFrame(const uint8_t* header, size_t length, int bitrateIndex, int kbps);
    void finishFrame();
    uint64_t frameOffset(uint64_t frame) const;
    void writeXing(uint8_t* frame) const;
    void writeVbri(uint8_t* frame) const;

    TagKind kind_ = TagKind::None;
    bool firstFrameSeen_ = false;
    bool stopped_ = false;           // no tag, or the stream lost frame sync: nothing more is counted
    std::vector<uint8_t> tagFrame_;  // the tag frame as it came, before its claims were cleared
    int samplesPerFrame_ = 1152;

    // Xing/Info: offset of the tag, its flags, where its fields end; the encoder extension (36 bytes after
    // the fields: encoder, delay and padding, music length, music CRC, tag CRC) when present.
    size_t xingOffset_ = 0;
    uint32_t xingFlags_ = 0;
    size_t xingFieldsEnd_ = 0;
    bool hasExtension_ = false;

    // Frame walking: bytes still to come of the current frame, a header split across blocks.
    size_t frameLeft_ = 0;
    bool inAudioFrame_ = false;
    uint8_t headerBytes_[4] = {};
    int headerHave_ = 0;

    // Counts of the frames after the tag frame: all started ones, and the whole ones.
    uint64_t startedFrames_ = 0;
    uint64_t startedBytes_ = 0;
    uint16_t runningCrc_ = 0;
    uint64_t completedFrames_ = 0;
    uint64_t completedBytes_ = 0;
    uint16_t completedCrc_ = 0;  // CRC-16 of the whole frames after the tag frame
    int firstBitrateIndex_ = -1;
    bool oneBitrate_ = true;
    int bitrateKbps_ = 0;

    // Offsets from the tag frame's start of the frames 0, stride, 2 x stride, ... after it.
    std::vector<uint64_t> offsets_;
    size_t offsetSlots_ = 0;
    uint64_t offsetStride_ = 1;
};
