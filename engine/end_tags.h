// Tags after the last audio frame: an ID3v1 tag in the last 128 bytes, and APE tags (as written by
// ReplayGain and tagging tools) just before it or, without an ID3v1 tag, at the very end. None is audio:
// the pipeline never reads them, and each is copied whole to the end of the output unchanged.
#pragma once

#include <cstdint>
#include <cstdio>

struct EndTags {
    int64_t audioEnd = 0;   // first byte after the audio data: where the tags begin, or the file size
    int64_t apeOffset = 0;  // first byte of the APE tags (of the first one's header when it has one)
    int64_t apeBytes = 0;   // 0 without an APE tag; APE tags in a row are counted together
    bool hasId3v1 = false;  // the file's last 128 bytes are an ID3v1 tag
};

constexpr int64_t kId3v1TagBytes = 128;

// Looks at the end of `file` (of `fileSize` bytes) for the tags; tags must lie wholly after `audioStart`
// (the end of an ID3v2 tag). The stream's position is restored. False when the file cannot be read.
bool FindEndTags(FILE* file, int64_t fileSize, int64_t audioStart, EndTags* tags);
