#include "engine/end_tags.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// APEv2 footer: "APETAGEX", version, tag size (items and footer, not the header), item count, flags, and
// 8 reserved bytes; all numbers 32-bit little-endian. A header, when there is one, is laid out the same with
// the "is header" flag set. Version 1000 (APEv1) is defined without a header.
constexpr int64_t kApeFooterBytes = 32;
constexpr uint32_t kApeVersion1 = 1000;
constexpr uint32_t kApeVersion2 = 2000;
constexpr uint32_t kApeHasHeader = 1u << 31;
constexpr uint32_t kApeIsHeader = 1u << 29;
// Larger item areas are not taken for a tag (pictures in tags stay far below this).
constexpr uint32_t kApeMaxItemBytes = 64u << 20;

uint32_t LittleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool ReadAt(FILE* file, int64_t offset, uint8_t* bytes, size_t count) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(bytes, 1, count, file) == count;
}

// Each item: value size, item flags, a key of 2 to 255 printable ASCII characters ended by a zero byte,
// the value. The count given (a footer's, or the one a preamble gives for the tag before it) must fill the
// item area exactly; anything else is no tag, so a stray "APETAGEX" can never make audio be taken for a tag.
bool ItemsFillTheArea(const std::vector<uint8_t>& area, uint32_t count) {
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (area.size() - at < 8) return false;
        const uint32_t valueBytes = LittleEndian32(area.data() + at);
        at += 8;
        size_t keyBytes = 0;
        while (at + keyBytes < area.size() && area[at + keyBytes] != 0) {
            const uint8_t c = area[at + keyBytes];
            if (c < 0x20 || c > 0x7E) return false;
            ++keyBytes;
        }
        if (keyBytes < 2 || keyBytes > 255 || at + keyBytes == area.size()) return false;
        at += keyBytes + 1;
        if (area.size() - at < valueBytes) return false;
        at += valueBytes;
    }
    return at == area.size();
}

// The APE tag whose footer ends at `end`, if there is a whole one after `audioStart`: its first byte (of its
// header when it has one) and its size. Every size read here comes from the file and is checked against the
// bytes between `audioStart` and `end` before it is used.
bool FindApeTag(FILE* file, int64_t end, int64_t audioStart, int64_t* offset, int64_t* bytes, bool* readError) {
    if (end - audioStart < kApeFooterBytes) return false;
    uint8_t footer[kApeFooterBytes];
    if (!ReadAt(file, end - kApeFooterBytes, footer, sizeof footer)) {
        *readError = true;
        return false;
    }
    if (std::memcmp(footer, "APETAGEX", 8) != 0) return false;
    const uint32_t version = LittleEndian32(footer + 8);
    const uint32_t size = LittleEndian32(footer + 12);
    const uint32_t count = LittleEndian32(footer + 16);
    const uint32_t flags = LittleEndian32(footer + 20);
    if (version != kApeVersion1 && version != kApeVersion2) return false;
    if (size < kApeFooterBytes || size - kApeFooterBytes > kApeMaxItemBytes || (flags & kApeIsHeader) != 0)
        return false;
    if (static_cast<int64_t>(size) > end - audioStart) return false;
    const int64_t itemsStart = end - static_cast<int64_t>(size);

    std::vector<uint8_t> items(size - kApeFooterBytes);
    if (!items.empty() && !ReadAt(file, itemsStart, items.data(), items.size())) {
        *readError = true;
        return false;
    }
    if (!ItemsFillTheArea(items, count)) return false;

    // The header is found by its preamble right before the items, whatever the footer's flag and version
    // say (writers differ there): a tag copied without its header is taken for audio by decoders. Preamble
    // bytes are this tag's header when the footer announces one or when they carry the header flag. Without
    // either, they are still taken for it when they repeat the footer's version, size and item count or keep
    // their reserved bytes zero (a header written without flags, or one the writer did not update with the
    // footer), but not when they are the footer of a whole tag before this one.
    const bool headerAnnounced = version == kApeVersion2 && (flags & kApeHasHeader) != 0;
    bool hasHeader = false;
    const int64_t headerAt = itemsStart - kApeFooterBytes;
    if (headerAt >= audioStart) {
        uint8_t header[kApeFooterBytes];
        if (!ReadAt(file, headerAt, header, sizeof header)) {
            *readError = true;
            return false;
        }
        if (std::memcmp(header, "APETAGEX", 8) == 0) {
            const uint32_t headerVersion = LittleEndian32(header + 8);
            const uint32_t headerSize = LittleEndian32(header + 12);
            const uint32_t headerCount = LittleEndian32(header + 16);
            const bool repeatsFooter = headerVersion == version && headerSize == size && headerCount == count;
            const bool reservedZero =
                std::all_of(header + 24, header + kApeFooterBytes, [](uint8_t b) { return b == 0; });
            hasHeader = headerAnnounced || (LittleEndian32(header + 20) & kApeIsHeader) != 0;
            if (!hasHeader && (repeatsFooter || reservedZero)) {
                // An earlier tag ending here would have the item area and item count these bytes give, as its
                // footer, filled right before them.
                bool earlierTag = false;
                if ((headerVersion == kApeVersion1 || headerVersion == kApeVersion2) && headerSize >= kApeFooterBytes &&
                    headerSize - kApeFooterBytes <= kApeMaxItemBytes &&
                    headerAt - audioStart >= static_cast<int64_t>(headerSize - kApeFooterBytes)) {
                    std::vector<uint8_t> before(headerSize - kApeFooterBytes);
                    if (!before.empty() &&
                        !ReadAt(file, headerAt - static_cast<int64_t>(before.size()), before.data(), before.size())) {
                        *readError = true;
                        return false;
                    }
                    earlierTag = ItemsFillTheArea(before, headerCount);
                }
                hasHeader = !earlierTag;
            }
        }
    }
    // A header announced but not there: the footer is not trusted either.
    if (headerAnnounced && !hasHeader) return false;
    *offset = hasHeader ? itemsStart - kApeFooterBytes : itemsStart;
    *bytes = end - *offset;
    return true;
}

// The APE tags that end at `end`: several in a row are taken together, each whole, so that none is cut
// into what is copied and what is left out.
void FindApeTags(FILE* file, int64_t end, int64_t audioStart, EndTags* tags, bool* readError) {
    int64_t offset = 0;
    int64_t bytes = 0;
    while (FindApeTag(file, end, audioStart, &offset, &bytes, readError)) {
        tags->apeOffset = offset;
        tags->apeBytes += bytes;
        end = offset;
    }
}

}  // namespace

bool FindEndTags(FILE* file, int64_t fileSize, int64_t audioStart, EndTags* tags) {
    *tags = EndTags();
    tags->audioEnd = fileSize;
    const off_t position = ftello(file);
    if (position < 0) return false;
    bool readError = false;
    // An APE tag that ends the file is looked for first: its last 128 bytes may begin with "TAG" as well,
    // and must not be taken for an ID3v1 tag cut out of it.
    FindApeTags(file, fileSize, audioStart, tags, &readError);
    int64_t end = tags->apeBytes > 0 ? tags->apeOffset : fileSize;
    if (tags->apeBytes == 0 && !readError && fileSize - audioStart >= kId3v1TagBytes) {
        uint8_t head[3];
        if (ReadAt(file, fileSize - kId3v1TagBytes, head, sizeof head)) {
            if (std::memcmp(head, "TAG", 3) == 0) {
                tags->hasId3v1 = true;
                end -= kId3v1TagBytes;
                FindApeTags(file, end, audioStart, tags, &readError);
                if (tags->apeBytes > 0) end = tags->apeOffset;
            }
        } else {
            readError = true;
        }
    }
    tags->audioEnd = end;
    std::clearerr(file);
    if (fseeko(file, position, SEEK_SET) != 0) return false;
    return !readError;
}
