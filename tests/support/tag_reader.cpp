/*
 * Reads the tag at the head of an MP3 stream from its first frame and checks it against the frames
 * the test-only extractor finds. ReadStreamTag looks for Xing or Info just after the side info and
 * reads only the fields its flags announce, then an encoder extension recognised by its first four
 * bytes; failing that it looks for VBRI at a fixed offset and turns its table into running byte
 * positions. TagMismatches compares each field with counts, offsets and CRCs computed from the
 * extracted frames. StableTagBytes zeroes those stream-describing fields so that two tags can be
 * compared apart from them.
 */
#include "tag_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "crc.h"
#include "main_data_extractor.h"

namespace kvtest {
namespace {

// Big-endian read of up to four bytes; for example 01 02 gives 258.
uint32_t Be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Stops at the vector's end, so counts read from a short tag cannot write past it.
void Zero(std::vector<uint8_t>& b, size_t from, size_t n) {
    for (size_t i = from; i < from + n && i < b.size(); ++i) b[i] = 0;
}

// Bytes after the fields count as an extension only when they begin with one of these identifiers.
bool KnownEncoder(const uint8_t* p) {
    return std::memcmp(p, "LAME", 4) == 0 || std::memcmp(p, "Lavf", 4) == 0 || std::memcmp(p, "Lavc", 4) == 0;
}

// Sizes of the optional fields in flag order: frames 4, bytes 4, table 100, quality 4; all four
// flags give 112.
size_t XingFieldBytes(uint32_t flags) {
    return ((flags & 1u) ? 4 : 0) + ((flags & 2u) ? 4 : 0) + ((flags & 4u) ? 100 : 0) + ((flags & 8u) ? 4 : 0);
}

}  // namespace

StreamTag ReadStreamTag(const uint8_t* frame, size_t frameBytes) {
    StreamTag tag;
    // Without the 11 sync bits the tag comes back with an empty id.
    if (frameBytes < 4 || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) return tag;
    const bool mpeg1 = ((frame[1] >> 3) & 3) == 3;
    const bool mono = (frame[3] >> 6) == 3;
    // The tag follows the side info: 17 or 32 bytes for MPEG-1, 9 or 17 for MPEG-2 and 2.5.
    const size_t at = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    // The id and the flags word need 8 bytes inside the frame.
    if (at + 8 <= frameBytes && (std::memcmp(frame + at, "Xing", 4) == 0 || std::memcmp(frame + at, "Info", 4) == 0)) {
        tag.id.assign(reinterpret_cast<const char*>(frame + at), 4);
        tag.offset = at;
        tag.flags = Be(frame + at + 4, 4);
        size_t p = at + 8;
        // Fields that would overrun the frame give a default tag, dropping the id and offset
        // already set.
        if (p + XingFieldBytes(tag.flags) > frameBytes) return StreamTag();
        if (tag.flags & 1u) {
            tag.frames = Be(frame + p, 4);
            p += 4;
        }
        if (tag.flags & 2u) {
            tag.bytes = Be(frame + p, 4);
            p += 4;
        }
        if (tag.flags & 4u) {
            tag.toc.assign(frame + p, frame + p + 100);
            p += 100;
        }
        // The quality field is skipped, not kept.
        if (tag.flags & 8u) p += 4;
        if (p + 36 <= frameBytes && KnownEncoder(frame + p)) {
            const uint8_t* e = frame + p;
            tag.hasExtension = true;
            tag.encoder.assign(reinterpret_cast<const char*>(e), 9);
            tag.method = e[9] & 0x0F;
            tag.bitrateByte = e[20];
            // Byte 21 and the high nibble of byte 22 hold the delay; the low nibble of byte 22 and
            // byte 23 hold the padding. Bytes 24 01 20 give delay 576 and padding 288.
            tag.delay = static_cast<int>((uint32_t(e[21]) << 4) | (e[22] >> 4));
            tag.padding = static_cast<int>((uint32_t(e[22] & 0x0F) << 8) | e[23]);
            tag.musicLength = Be(e + 28, 4);
            tag.musicCrc = static_cast<uint16_t>(Be(e + 32, 2));
            tag.tagCrc = static_cast<uint16_t>(Be(e + 34, 2));
            // The stored CRC covers the frame from its header up to the CRC field itself.
            tag.tagCrcOfFrame = Crc16Lsb(frame, p + 34);
        }
        return tag;
    }
    // VBRI sits at byte 36 whatever the version or mode; 62 is that offset plus the 26-byte header
    // before the table.
    if (frameBytes >= 62 && std::memcmp(frame + 36, "VBRI", 4) == 0) {
        const uint8_t* v = frame + 36;
        tag.id = "VBRI";
        tag.offset = 36;
        tag.bytes = Be(v + 10, 4);
        tag.frames = Be(v + 14, 4);
        tag.vbriEntries = static_cast<int>(Be(v + 18, 2));
        tag.vbriScale = static_cast<int>(Be(v + 20, 2));
        tag.vbriEntrySize = static_cast<int>(Be(v + 22, 2));
        tag.vbriFramesPerEntry = static_cast<int>(Be(v + 24, 2));
        // A table that would overrun the frame leaves the header fields read but vbriPositions
        // empty.
        if (62 + size_t(tag.vbriEntries) * tag.vbriEntrySize > frameBytes) return tag;
        uint64_t sum = 0;
        // Position k is the sum of the first k entries times scale; entries 300 and 310 with scale
        // 2 give 0, 600, 1220.
        tag.vbriPositions.push_back(0);
        for (int k = 0; k < tag.vbriEntries; ++k) {
            sum += uint64_t(Be(v + 26 + size_t(k) * tag.vbriEntrySize, tag.vbriEntrySize)) * tag.vbriScale;
            tag.vbriPositions.push_back(sum);
        }
    }
    return tag;
}

std::string TagMismatches(const std::vector<uint8_t>& stream, const StreamTag& input) {
    std::ostringstream problems;
    const std::vector<ExtractedFrame> frames = ExtractFrames(stream);
    if (frames.empty() || !frames[0].isTag) return "no tag frame at the head of the stream\n";
    const size_t base = frames[0].offset;
    const StreamTag tag = ReadStreamTag(stream.data() + base, static_cast<size_t>(frames[0].frameBytes));
    // count leaves out the tag frame; bytes runs from the tag frame's start, so it includes it.
    const uint64_t count = frames.size() - 1;
    const uint64_t bytes = frames.back().offset + static_cast<uint64_t>(frames.back().frameBytes) - base;
    const int spf = frames[0].mpeg1 ? 1152 : 576;
    // Offset from the tag frame of frame m after it; the end of the stream for m = count.
    auto offsetOf = [&](uint64_t m) { return m < count ? frames[1 + m].offset - base : bytes; };

    if (tag.id == "VBRI") {
        if (tag.bytes != bytes) problems << "VBRI bytes " << tag.bytes << ", stream " << bytes << "\n";
        if (tag.frames != count) problems << "VBRI frames " << tag.frames << ", stream " << count << "\n";
        for (size_t k = 0; k < tag.vbriPositions.size(); ++k) {
            // Position k should be the offset of frame k times framesPerEntry, clamped so that
            // later entries compare with the stream's end; the allowed error is one scale unit.
            const uint64_t first = std::min<uint64_t>(k * uint64_t(tag.vbriFramesPerEntry), count);
            const double exact = k == 0 ? 0.0 : static_cast<double>(offsetOf(first));
            if (std::fabs(static_cast<double>(tag.vbriPositions[k]) - exact) > tag.vbriScale)
                problems << "VBRI table position " << k << " is " << tag.vbriPositions[k] << ", exact " << exact
                         << "\n";
        }
        return problems.str();
    }
    // A tag frame with neither Xing, Info nor VBRI has nothing further to check.
    if (tag.id.empty()) return "tag frame without a readable tag\n";
    if ((tag.flags & 1u) && tag.frames != count) problems << "frames " << tag.frames << ", stream " << count << "\n";
    if ((tag.flags & 2u) && tag.bytes != bytes) problems << "bytes " << tag.bytes << ", stream " << bytes << "\n";
    if (tag.flags & 4u) {
        for (uint64_t i = 0; i < 100; ++i) {
            // Entry i is expected at 256 times the offset of frame i·count/100 over all bytes:
            // with 1000 frames in 400000 bytes, entry 50 uses frame 500, and if that lies at
            // 200000 the exact value is 128.
            const double exact = 256.0 * static_cast<double>(offsetOf(i * count / 100)) / static_cast<double>(bytes);
            if (std::fabs(tag.toc[i] - exact) > 1.0)
                problems << "table entry " << i << " is " << int(tag.toc[i]) << ", exact " << exact << "\n";
        }
    }
    // Losing the extension matters only when the encoder wrote one.
    if (input.hasExtension && !tag.hasExtension) problems << "the encoder extension is gone\n";
    if (tag.hasExtension) {
        if (tag.tagCrc != tag.tagCrcOfFrame)
            problems << "tag CRC " << tag.tagCrc << ", frame gives " << tag.tagCrcOfFrame << "\n";
        if (tag.musicLength != bytes) problems << "music length " << tag.musicLength << ", stream " << bytes << "\n";
        const size_t audioStart = base + static_cast<size_t>(frames[0].frameBytes);
        // The music CRC covers every frame after the tag frame up to the end of the last frame.
        const uint16_t crc = Crc16Lsb(stream.data() + audioStart, base + bytes - audioStart);
        if (tag.musicCrc != crc) problems << "music CRC " << tag.musicCrc << ", frames give " << crc << "\n";
        if (tag.delay != input.delay) problems << "delay " << tag.delay << ", encoder's " << input.delay << "\n";
        // The encoder's padding lies in its last frames; with frames missing at the end, only what is
        // left of it in the frames written may be trimmed, and nothing after more frames than it counted.
        const int64_t missing = int64_t(input.frames) - int64_t(count);
        const int64_t left = int64_t(input.padding) - missing * spf;
        // Padding 1500 at 1152 samples per frame: one frame missing leaves 348; two missing leave
        // less than nothing, so 0. With more frames than counted, or no count from the encoder, 0
        // is expected.
        const int64_t expected = (input.flags & 1u) && missing >= 0 && left > 0 ? left : 0;
        if (tag.padding != expected) problems << "padding " << tag.padding << ", expected " << expected << "\n";
    }
    return problems.str();
}

std::vector<uint8_t> StableTagBytes(const std::vector<uint8_t>& tagBytes) {
    std::vector<uint8_t> b = tagBytes;
    if (b.size() >= 62 && std::memcmp(b.data(), "VBRI", 4) == 0) {
        // Both counts are read before any zeroing; Zero clamps an oversized table to the buffer.
        const size_t entries = Be(&b[18], 2), entrySize = Be(&b[22], 2);
        Zero(b, 10, 8);  // bytes, frames
        Zero(b, 20, 2);  // scale
        Zero(b, 26, entries * entrySize);
        return b;
    }
    if (b.size() < 8 || (std::memcmp(b.data(), "Xing", 4) != 0 && std::memcmp(b.data(), "Info", 4) != 0)) return b;
    const uint32_t flags = Be(&b[4], 4);
    const size_t fieldsEnd = 8 + XingFieldBytes(flags);
    // Zeroes frames, bytes and table but leaves the quality word: flags 15 zero 108 bytes from
    // offset 8.
    Zero(b, 8, fieldsEnd - 8 - ((flags & 8u) ? 4 : 0));  // frames, bytes, table; not the quality
    if (fieldsEnd + 36 <= b.size() && KnownEncoder(&b[fieldsEnd])) {
        uint8_t* e = &b[fieldsEnd];
        const int method = e[9] & 0x0F;
        // For any other method the bitrate byte is kept and must match.
        if (method == 1 || method == 8) e[20] = 0;  // a constant bitrate is the stream's
        // The high nibble of byte 22 belongs to the delay, which stays; the low nibble and byte 23
        // are the padding.
        e[22] &= 0xF0;                              // end padding
        e[23] = 0;
        Zero(b, fieldsEnd + 28, 8);  // music length, music CRC, tag CRC
    }
    return b;
}

}  // namespace kvtest
