#include "mux/output_tag.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "decoder/mpeg_frame_format.h"
#include "decoder/mpeg_header.h"

namespace {

// The encoder extension's CRCs are CRC-16 with the polynomial x^16 + x^15 + x^2 + 1 taken least significant
// bit first (0xA001), starting from 0: the music CRC over the audio frames after the tag frame, the tag CRC
// over the tag frame's first bytes up to the tag CRC itself.
constexpr std::array<uint16_t, 256> makeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ 0xA001 : c >> 1);
        table[static_cast<size_t>(i)] = c;
    }
    return table;
}
constexpr std::array<uint16_t, 256> kCrc16Table = makeCrc16Table();

// Eight bytes at a time: row k holds the CRC of a byte followed by k zero bytes. The CRC is linear, so the
// CRC over eight bytes (the running CRC folded into the first two) is the exclusive or of the rows' entries
// for each byte at its distance from the end: the same value the byte-wise loop gives.
using Crc16Rows = std::array<std::array<uint16_t, 256>, 8>;
constexpr Crc16Rows makeCrc16Rows() {
    Crc16Rows rows{};
    rows[0] = kCrc16Table;
    for (size_t k = 1; k < 8; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            const uint16_t c = rows[k - 1][i];
            rows[k][i] = static_cast<uint16_t>((c >> 8) ^ kCrc16Table[c & 0xFF]);
        }
    }
    return rows;
}
constexpr Crc16Rows kCrc16Rows = makeCrc16Rows();

uint16_t crc16Update(uint16_t crc, const uint8_t* bytes, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint8_t* p = bytes + i;
        crc = static_cast<uint16_t>(kCrc16Rows[7][(p[0] ^ crc) & 0xFF] ^ kCrc16Rows[6][(p[1] ^ (crc >> 8)) & 0xFF] ^
                                    kCrc16Rows[5][p[2]] ^ kCrc16Rows[4][p[3]] ^ kCrc16Rows[3][p[4]] ^
                                    kCrc16Rows[2][p[5]] ^ kCrc16Rows[1][p[6]] ^ kCrc16Rows[0][p[7]]);
    }
    for (; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

uint32_t readBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint32_t readBe16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | uint32_t(p[1]); }

void writeBe(uint8_t* p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// The 32-bit fields cannot say more; a smaller value never claims more than the stream holds.
uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// Offsets of a Xing/Info tag frame's parts. The tag follows the 4 header bytes and the side info; tag writers
// put it there as if no CRC followed the header.
constexpr size_t kXingFieldsStart = 8;  // after "Xing"/"Info" and the flags
constexpr size_t kXingTocEntries = 100;
constexpr size_t kExtensionBytes = 36;
constexpr size_t kExtensionPadding = 21;  // 12 bits encoder delay, 12 bits end padding
constexpr size_t kExtensionMethod = 9;    // low nibble: how the bitrate was chosen
constexpr size_t kExtensionBitrate = 20;
constexpr size_t kExtensionMusicLength = 28;
constexpr size_t kExtensionMusicCrc = 32;
constexpr size_t kExtensionTagCrc = 34;
// Bitrate methods whose bitrate byte is the stream's constant bitrate (constant, constant in two passes).
constexpr int kMethodConstant = 1;
constexpr int kMethodConstantTwoPass = 8;
// Encoders known to write the extension after the tag's fields.
const char* const kExtensionEncoders[] = {"LAME", "L3.9", "Lavf", "Lavc", "GOGO"};

// A VBRI tag sits 32 bytes after the header whatever the side-info size: "VBRI", version 1, delay,
// quality, bytes, frames, entries, scale, entry size, frames per entry, then the table.
constexpr size_t kVbriOffset = 36;
constexpr size_t kVbriBytes = 10;
constexpr size_t kVbriFrames = 14;
constexpr size_t kVbriEntries = 18;
constexpr size_t kVbriScale = 20;
constexpr size_t kVbriEntrySize = 22;
constexpr size_t kVbriFramesPerEntry = 24;
constexpr size_t kVbriTable = 26;

}  // namespace

OutputTagTracker::OutputTagTracker(size_t offsetSlots) {
    offsetSlots_ = offsetSlots < 2 ? 2 : offsetSlots + (offsetSlots & 1);
    // All storage is taken here, so that tracking a stream allocates nothing.
    offsets_.reserve(offsetSlots_);
    tagFrame_.reserve(2048);
}

void OutputTagTracker::track(uint8_t* bytes, size_t count) {
    size_t i = 0;
    while (i < count && !stopped_) {
        if (frameLeft_ > 0) {
            const size_t take = std::min(frameLeft_, count - i);
            if (inAudioFrame_) runningCrc_ = crc16Update(runningCrc_, bytes + i, take);
            frameLeft_ -= take;
            i += take;
            if (frameLeft_ == 0 && inAudioFrame_) finishFrame();
            continue;
        }
        const bool headerInBlock = headerHave_ == 0 && count - i >= 4;
        while (headerHave_ < 4 && i < count) headerBytes_[headerHave_++] = bytes[i++];
        if (headerHave_ < 4) return;
        headerHave_ = 0;
        MpegHeader header;
        if (header.Parse(readBe32(headerBytes_)) != 1) {
            // Whatever follows is no frame of this stream; the counts stop at the last whole frame.
            stopped_ = true;
            return;
        }
        const size_t length = static_cast<size_t>(header.frameBits / 8);
        if (!firstFrameSeen_) {
            firstFrameSeen_ = true;
            samplesPerFrame_ = header.SamplesPerFrame();
            const size_t start = i - 4;
            if (!headerInBlock || length > count - start) {
                stopped_ = true;
                return;
            }
            takeFirstFrame(bytes + start, length);
            if (!hasTag()) {
                stopped_ = true;  // a stream without a tag needs nothing
                return;
            }
            i = start + length;
            continue;
        }
        startAudioFrame(headerBytes_, length, header.bitrateIndex, header.bitrate / 1000);
    }
}

void OutputTagTracker::takeFirstFrame(uint8_t* frame, size_t length) {
    if (findXing(frame, length)) {
        kind_ = TagKind::Xing;
    } else if (findVbri(frame, length)) {
        kind_ = TagKind::Vbri;
    } else {
        return;
    }
    tagFrame_.assign(frame, frame + length);
    startedBytes_ = completedBytes_ = length;
    clearClaims(frame);
}

bool OutputTagTracker::findXing(const uint8_t* frame, size_t length) {
    MpegHeader header;
    if (length < 4 || header.Parse(readBe32(frame)) != 1) return false;
    const size_t at = 4 + static_cast<size_t>(Layer3SideInfoBytes(header.idBit == 1, header.channels));
    if (at + kXingFieldsStart > length) return false;
    if (std::memcmp(frame + at, "Xing", 4) != 0 && std::memcmp(frame + at, "Info", 4) != 0) return false;
    const uint32_t flags = readBe32(frame + at + 4);
    size_t end = at + kXingFieldsStart;
    if (flags & 1u) end += 4;
    if (flags & 2u) end += 4;
    if (flags & 4u) end += kXingTocEntries;
    if (flags & 8u) end += 4;
    if (end > length) return false;
    xingOffset_ = at;
    xingFlags_ = flags;
    xingFieldsEnd_ = end;
    hasExtension_ = false;
    if (end + kExtensionBytes <= length) {
        for (const char* encoder : kExtensionEncoders)
            hasExtension_ = hasExtension_ || std::memcmp(frame + end, encoder, 4) == 0;
    }
    return true;
}

bool OutputTagTracker::findVbri(const uint8_t* frame, size_t length) {
    if (length < kVbriOffset + kVbriTable) return false;
    const uint8_t* v = frame + kVbriOffset;
    return std::memcmp(v, "VBRI", 4) == 0 && readBe16(v + 4) == 1;
}

// The provisional tag: a Xing/Info tag without fields (flags 0, so nothing is claimed and no extension is
// looked for), or a VBRI tag of no bytes, no frames and an empty table.
void OutputTagTracker::clearClaims(uint8_t* frame) const {
    if (kind_ == TagKind::Xing) {
        const size_t end = xingFieldsEnd_ + (hasExtension_ ? kExtensionBytes : 0);
        std::memset(frame + xingOffset_ + 4, 0, end - xingOffset_ - 4);
        return;
    }
    uint8_t* v = frame + kVbriOffset;
    std::memset(v + kVbriBytes, 0, 8);
    const size_t tableBytes = size_t(readBe16(v + kVbriEntries)) * readBe16(v + kVbriEntrySize);
    if (kVbriOffset + kVbriTable + tableBytes <= tagFrame_.size()) std::memset(v + kVbriTable, 0, tableBytes);
}

void OutputTagTracker::startAudioFrame(const uint8_t* header, size_t length, int bitrateIndex, int kbps) {
    if (firstBitrateIndex_ < 0) {
        firstBitrateIndex_ = bitrateIndex;
        bitrateKbps_ = kbps;
    } else if (bitrateIndex != firstBitrateIndex_) {
        oneBitrate_ = false;
    }
    if (startedFrames_ % offsetStride_ == 0) {
        if (offsets_.size() == offsetSlots_) {
            // Full: keep every second position. The frame at hand lies on the doubled stride, because the
            // slot count is even.
            for (size_t k = 0; 2 * k < offsets_.size(); ++k) offsets_[k] = offsets_[2 * k];
            offsets_.resize(offsets_.size() / 2);
            offsetStride_ *= 2;
        }
        if (startedFrames_ % offsetStride_ == 0) offsets_.push_back(startedBytes_);
    }
    runningCrc_ = crc16Update(runningCrc_, header, 4);
    ++startedFrames_;
    startedBytes_ += length;
    inAudioFrame_ = true;
    frameLeft_ = length > 4 ? length - 4 : 0;
    if (frameLeft_ == 0) finishFrame();
}

void OutputTagTracker::finishFrame() {
    completedFrames_ = startedFrames_;
    completedBytes_ = startedBytes_;
    completedCrc_ = runningCrc_;
}

// Offset from the tag frame's start of frame m after it (the end of the stream for m at or past the last
// whole frame), interpolated between the kept positions when the stride is above 1.
uint64_t OutputTagTracker::frameOffset(uint64_t m) const {
    if (m >= completedFrames_) return completedBytes_;
    const uint64_t k = m / offsetStride_;
    const uint64_t lo = offsets_[k];
    const uint64_t loFrame = k * offsetStride_;
    if (m == loFrame) return lo;
    uint64_t hi = completedBytes_;
    uint64_t hiFrame = completedFrames_;
    if (k + 1 < offsets_.size() && (k + 1) * offsetStride_ <= completedFrames_) {
        hi = offsets_[k + 1];
        hiFrame = (k + 1) * offsetStride_;
    }
    return lo + (hi - lo) * (m - loFrame) / (hiFrame - loFrame);
}

bool OutputTagTracker::finalTagFrame(uint8_t* out) const {
    if (!hasTag()) return false;
    std::memcpy(out, tagFrame_.data(), tagFrame_.size());
    if (kind_ == TagKind::Xing)
        writeXing(out);
    else
        writeVbri(out);
    return true;
}

void OutputTagTracker::writeXing(uint8_t* frame) const {
    const uint64_t frames = completedFrames_;
    const uint64_t bytes = completedBytes_;
    uint8_t* tag = frame + xingOffset_;
    // "Info" marks a constant-bitrate stream; a stream whose frames now differ in bitrate is not one.
    if (!oneBitrate_ && std::memcmp(tag, "Info", 4) == 0) std::memcpy(tag, "Xing", 4);
    size_t at = kXingFieldsStart;
    uint64_t encodedFrames = 0;
    if (xingFlags_ & 1u) {
        encodedFrames = readBe32(tagFrame_.data() + xingOffset_ + at);
        writeBe(tag + at, clamp32(frames), 4);
        at += 4;
    }
    if (xingFlags_ & 2u) {
        writeBe(tag + at, clamp32(bytes), 4);
        at += 4;
    }
    if (xingFlags_ & 4u) {
        // Entry i: where the frame at i percent of the frames starts, in 256ths of the byte count, rounded.
        for (size_t i = 0; i < kXingTocEntries; ++i) {
            uint64_t entry = 0;
            if (frames > 0 && bytes > 0) {
                const uint64_t offset = frameOffset(i * frames / kXingTocEntries);
                entry = std::min<uint64_t>(255, (offset * 256 + bytes / 2) / bytes);
            }
            tag[at + i] = static_cast<uint8_t>(entry);
        }
        at += kXingTocEntries;
    }
    if (xingFlags_ & 8u) at += 4;  // quality: an encoder setting
    if (!hasExtension_) return;

    uint8_t* ext = tag + at;
    // End padding: the encoder's padding lies in the last frames it wrote. Frames missing at the end take
    // their samples with them; a decoder that trims the padding must trim nothing of the frames written.
    // More frames than the encoder counted end somewhere else (joined streams): no padding is known there.
    const uint32_t delayPadding = (uint32_t(ext[kExtensionPadding]) << 16) |
                                  (uint32_t(ext[kExtensionPadding + 1]) << 8) | ext[kExtensionPadding + 2];
    uint64_t padding = 0;
    if ((xingFlags_ & 1u) && frames <= encodedFrames) {
        const uint64_t missingSamples = (encodedFrames - frames) * static_cast<uint64_t>(samplesPerFrame_);
        const uint64_t encodedPadding = delayPadding & 0xFFFu;
        padding = encodedPadding > missingSamples ? encodedPadding - missingSamples : 0;
    }
    writeBe(ext + kExtensionPadding, (delayPadding & 0xFFF000u) | padding, 3);
    const int method = ext[kExtensionMethod] & 0x0F;
    if ((method == kMethodConstant || method == kMethodConstantTwoPass) && oneBitrate_ && frames > 0)
        ext[kExtensionBitrate] = static_cast<uint8_t>(std::min(255, bitrateKbps_));
    writeBe(ext + kExtensionMusicLength, clamp32(bytes), 4);
    writeBe(ext + kExtensionMusicCrc, completedCrc_, 2);
    const size_t covered = xingOffset_ + at + kExtensionTagCrc;
    writeBe(ext + kExtensionTagCrc, crc16Update(0, frame, covered), 2);
}

void OutputTagTracker::writeVbri(uint8_t* frame) const {
    const uint64_t frames = completedFrames_;
    const uint64_t bytes = completedBytes_;
    uint8_t* v = frame + kVbriOffset;
    writeBe(v + kVbriBytes, clamp32(bytes), 4);
    writeBe(v + kVbriFrames, clamp32(frames), 4);
    const uint64_t entries = readBe16(v + kVbriEntries);
    const uint64_t entrySize = readBe16(v + kVbriEntrySize);
    const uint64_t framesPerEntry = readBe16(v + kVbriFramesPerEntry);
    if (entries == 0 || framesPerEntry == 0 || entrySize < 1 || entrySize > 4) return;
    if (kVbriOffset + kVbriTable + entries * entrySize > tagFrame_.size()) return;
    // Entry k: the bytes of frames k x framesPerEntry up to the next entry's first frame, in units of the
    // scale; the first entry also counts the tag frame, so that the running sums are positions from the
    // tag frame's start, on the scale of the byte count. Each running sum is rounded on its own, so the
    // rounding errors do not add up along the table.
    auto position = [&](uint64_t k) { return k == 0 ? 0 : frameOffset(std::min(k * framesPerEntry, frames)); };
    const uint64_t largest = entrySize == 4 ? 0xFFFFFFFFull : (1ull << (8 * entrySize)) - 1;
    uint64_t widest = 0;
    for (uint64_t k = 0; k < entries; ++k) widest = std::max(widest, position(k + 1) - position(k));
    uint64_t scale = std::max<uint64_t>(1, readBe16(v + kVbriScale));
    if (widest / scale + 1 > largest) scale = std::min<uint64_t>(0xFFFF, widest / (largest - 1) + 1);
    writeBe(v + kVbriScale, scale, 2);
    uint64_t previous = 0;
    for (uint64_t k = 0; k < entries; ++k) {
        const uint64_t sum = (position(k + 1) + scale / 2) / scale;
        writeBe(v + kVbriTable + k * entrySize, std::min(largest, sum - previous), static_cast<int>(entrySize));
        previous = sum;
    }
}
