#include "decoder/mp3_file_info.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "decoder/frame_reader.h"
#include "decoder/mp3_file_info_internal.h"
#include "decoder/mpeg_frame_format.h"

namespace {

uint32_t ReadBe(const uint8_t* p, int32_t bytes) {
    uint32_t v = 0;
    for (int32_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

bool IsPowerOfTwoUpTo64k(int64_t n) { return n > 0 && n <= 65536 && (n & (n - 1)) == 0; }

// Frame duration in milliseconds from the mean sample rate: 1152 samples per frame above 24 kHz
// (MPEG-1), 576 at the lower rates of ISO/IEC 13818-3.
float FrameMsForRate(uint32_t samplesPerSec) {
    if (samplesPerSec == 0) return 0.0f;
    const float samples = samplesPerSec > 24000 ? 1152.0f : 576.0f;
    return samples / static_cast<float>(samplesPerSec) * 1000.0f;
}

// Average bitrate of a VBR header's byte and frame counts.
double HeaderBitrate(uint32_t bytes, uint32_t frames, uint32_t samplesPerSec) {
    const double duration = static_cast<double>(frames) * FrameMsForRate(samplesPerSec);
    if (!(duration > 0.0)) return 0.0;
    return static_cast<double>(bytes) * 8.0 / (duration * 0.001);
}

// Where the "Xing" tag sits behind the header and side information, by rate and channel count.
// Returns 0 when no tag is looked for (rates below 16 kHz).
int32_t XingTagOffset(uint32_t samplesPerSec, bool singleChannel) {
    if (samplesPerSec >= 32000) return singleChannel ? 21 : 36;
    if (samplesPerSec >= 16000) return singleChannel ? 13 : 21;
    return 0;
}

// The Xing layout with "Info" where "Xing" stands, in the frame at `frame` (`available` bytes at hand):
// the tag frame encoders write before a constant-bitrate stream. It codes no audio, and its bitrate is
// often not the stream's (the smallest whose frame holds the tag), so the analysis leaves it out.
bool InfoTagFrameAt(const uint8_t* frame, int64_t available, const MpegHeader& h) {
    const int32_t offset = XingTagOffset(static_cast<uint32_t>(h.sampleRate), h.channels != 2);
    return offset != 0 && available >= offset + 120 && std::memcmp(frame + offset, "Info", 4) == 0;
}

// What the analysis gathers over the frames it counts.
struct FrameStats {
    FieldStats channels;
    FieldStats sampleRate;
    FieldStats bitrate;
    FieldStats padding;
    FieldStats protection;
    PeriodDetector frameSizes;
    PeriodDetector bitrates;
};

void AddFrame(const MpegHeader& h, FrameStats* stats) {
    stats->channels.Add(h.channels);
    stats->sampleRate.Add(h.sampleRate);
    stats->bitrate.Add(h.bitrate);
    stats->padding.Add(h.padding);
    stats->protection.Add(h.protection);
    stats->frameSizes.Add(h.frameBits / 8);
    stats->bitrates.Add(h.bitrate);
}

}  // namespace

uint32_t SaturateToUint32(double v) {
    if (!(v > 0.0)) return 0;  // NaN and non-positive values
    if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

int32_t SaturateToInt32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

void FieldStats::Add(int32_t v) {
    if (count == 0) {
        first = v;
        min = v;
        max = v;
    } else {
        if (v != first) constant = false;
        if (v < min) min = v;
        if (v > max) max = v;
    }
    // The fields summed here are small (bit/s at most 448000) and the frames of a 64 KiB block few,
    // but keep the sum defined however it is fed.
    const int64_t s = static_cast<int64_t>(sum) + v;
    sum = s > std::numeric_limits<int32_t>::max()   ? std::numeric_limits<int32_t>::max()
          : s < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                    : static_cast<int32_t>(s);
    ++count;
}

void PeriodDetector::Add(int32_t v) {
    if (v < 0) return;
    if (count < capacity) history[count] = v;
    for (int32_t p = 1; p <= capacity; ++p) {
        if (!broken[p - 1] && history[count % p] != v) broken[p - 1] = true;
    }
    if (count < std::numeric_limits<int32_t>::max()) ++count;
}

int32_t PeriodDetector::SmallestPeriod() const {
    for (int32_t p = 1; p <= capacity; ++p) {
        if (!broken[p - 1]) return p;
    }
    return 0;
}

int32_t PeriodDetector::SumOfFirstPeriod() const {
    const int32_t p = SmallestPeriod();
    int64_t sum = 0;
    for (int32_t i = 0; i < p; ++i) sum += history[i];
    return static_cast<int32_t>(sum > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : sum);
}

bool Mp3PeekVbriCounts(const uint8_t* frame, int32_t length, uint32_t* frames, uint32_t* bytes) {
    if (frame == nullptr || length < 62) return false;
    if (std::memcmp(frame + 36, "VBRI", 4) != 0 || ReadBe(frame + 40, 2) != 1) return false;
    if (bytes != nullptr) *bytes = ReadBe(frame + 46, 4);
    if (frames != nullptr) *frames = ReadBe(frame + 50, 4);
    return true;
}

bool Mp3PeekXingCounts(const uint8_t* frame, int32_t length, const Mp3WaveFormat& format, uint32_t* frames,
                       uint32_t* bytes) {
    const int32_t offset = XingTagOffset(format.samplesPerSec, format.channels != 2);
    if (frame == nullptr || offset == 0 || length < offset + 120) return false;
    if (std::memcmp(frame + offset, "Xing", 4) != 0) return false;
    const uint32_t flags = ReadBe(frame + offset + 4, 4);
    int32_t pos = offset + 8;
    uint32_t f = 0;
    uint32_t b = 0;
    if (flags & kXingFrames) {
        f = ReadBe(frame + pos, 4);
        pos += 4;
    }
    if (flags & kXingBytes) b = ReadBe(frame + pos, 4);
    if (frames != nullptr) *frames = f;
    if (bytes != nullptr) *bytes = b;
    return true;
}

int32_t Mp3AnalyzeStream(const uint8_t* bytes, int32_t length, Mp3WaveFormat* format, bool fixBlockSize,
                         uint32_t* averageBitrate) {
    if (averageBitrate != nullptr) *averageBitrate = 0;
    if (bytes == nullptr || format == nullptr || !IsPowerOfTwoUpTo64k(length)) return -1;

    // The frame reader reads the caller's block in place as a full ring; it never writes to it, but
    // its memory is not const, so it works on a private copy.
    std::vector<uint8_t> block(bytes, bytes + length);
    FrameReader reader(block.data(), length, true);
    reader.SetEndOfInput();

    FrameStats stats;
    int32_t firstBitOffset = -1;
    // An "Info" tag frame first is no audio: set aside, and counted only when no audio frame follows it
    // in these bytes.
    bool infoFrameAside = false;
    MpegHeader infoFrame;

    // Every pass either consumes a frame or advances the sync search, so the loop ends; the bound
    // only guards against a reader that would stall.
    const int64_t maxPasses = static_cast<int64_t>(length) * 8 + 16;
    for (int64_t pass = 0; pass < maxPasses; ++pass) {
        const OscStatus status = reader.NextFrame();
        if (status == OSC_SYNC_EOF) break;
        const uint32_t severity = OscSeverity(status);
        if (severity == 3) return -1;
        if (severity == 2) continue;
        const MpegHeader& h = reader.header;
        bool aside = false;
        if (firstBitOffset < 0) {
            firstBitOffset = reader.skippedBits;
            const int32_t start = firstBitOffset / 8;
            aside = firstBitOffset % 8 == 0 && InfoTagFrameAt(bytes + start, length - start, h);
            if (aside) {
                infoFrameAside = true;
                infoFrame = h;
            }
        }
        if (!aside) AddFrame(h, &stats);
        reader.Skip(h.frameBits - reader.markBits);
    }
    if (firstBitOffset < 0) return -1;
    if (infoFrameAside && stats.channels.count == 0) AddFrame(infoFrame, &stats);
    const FieldStats& channels = stats.channels;
    const FieldStats& sampleRate = stats.sampleRate;
    const FieldStats& bitrate = stats.bitrate;
    const FieldStats& padding = stats.padding;
    const FieldStats& protection = stats.protection;
    const PeriodDetector& frameSizes = stats.frameSizes;
    const PeriodDetector& bitrates = stats.bitrates;

    uint32_t flags = 0;
    uint16_t blockSize = 1;
    uint16_t framesPerBlock = 1;
    if (bitrate.constant && !padding.constant) {
        // Constant bitrate with padding spread over the frames: no short repeating group exists.
    } else {
        const int32_t sum = frameSizes.SumOfFirstPeriod();
        const int32_t period = frameSizes.SmallestPeriod();
        blockSize = static_cast<uint16_t>(sum == 0 ? 1 : (sum > 0xFFFF ? 0xFFFF : sum));
        framesPerBlock = static_cast<uint16_t>(period == 0 ? 1 : period);
        if (padding.constant) flags |= padding.Mean() == 0 ? kMp3FlagPaddingOff : kMp3FlagPaddingOn;
    }
    if (protection.constant) flags |= protection.Mean() != 0 ? kMp3FlagCrcOn : kMp3FlagCrcOff;

    uint32_t average = 0;
    const int32_t ratePeriod = bitrates.SmallestPeriod();
    if (ratePeriod > 0) {
        average = static_cast<uint32_t>(bitrates.SumOfFirstPeriod() / ratePeriod);
    } else {
        average = static_cast<uint32_t>(bitrate.Mean());
        flags |= kMp3FlagVariable;
    }

    Mp3WaveFormat& f = *format;
    f.formatTag = 0x0055;
    f.channels = static_cast<uint16_t>(channels.Mean());
    f.samplesPerSec = static_cast<uint32_t>(sampleRate.Mean());
    f.avgBytesPerSec = average / 8;
    f.blockAlign = 1;
    f.bitsPerSample = 0;
    f.extraSize = 12;
    f.mpegId = 1;
    f.formatFlags = flags;
    f.blockSize = blockSize;
    f.framesPerBlock = framesPerBlock;
    f.codecDelay = 0;

    if (fixBlockSize && f.blockSize == 1 && f.samplesPerSec > 0) {
        // Bytes per frame: bitrate * samples / 8 / rate, samples being 1152 or 576.
        const double k = f.samplesPerSec <= 24000 ? 72.0 : 144.0;
        const double perFrame = std::trunc(static_cast<double>(average) / f.samplesPerSec * k);
        const uint32_t size = SaturateToUint32(f.framesPerBlock * perFrame);
        f.blockSize = static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size);
    }

    // A VBR header is only looked for when the first frame starts on a byte.
    if (firstBitOffset % 8 == 0) {
        const int32_t start = firstBitOffset / 8;
        const uint8_t* frame = bytes + start;
        const int32_t available = length - start;
        uint32_t frames = 0;
        uint32_t total = 0;
        bool found = Mp3PeekVbriCounts(frame, available, &frames, &total);
        if (!found) found = Mp3PeekXingCounts(frame, available, f, &frames, &total);
        if (found && frames != 0 && total != 0) {
            average = SaturateToUint32(HeaderBitrate(total, frames, f.samplesPerSec));
            f.formatFlags |= kMp3FlagVariable;
            f.avgBytesPerSec = average / 8;
        }
    }

    if (averageBitrate != nullptr) *averageBitrate = average;
    return firstBitOffset;
}

Mp3FileInfoImpl::Mp3FileInfoImpl() = default;

OscStatus Mp3FileInfoCreate(Mp3FileInfo** out) {
    if (out == nullptr) return OSC_ERR_PARAMETER;
    Mp3FileInfo* info = new (std::nothrow) Mp3FileInfoImpl();
    if (info == nullptr) return OSC_ERR_MEMORY;
    *out = info;
    return OSC_OK;
}

float Mp3FileInfoImpl::FrameMs() const { return FrameMsForRate(format.samplesPerSec); }

bool Mp3FileInfoImpl::Probe(const uint8_t* bytes, uint32_t length, uint32_t streamSize) {
    streamBytes = streamSize;
    record = Mp3FileInfoRecord{};
    if (length > 65536) {
        firstFrameBitOffset = -1;
        return false;
    }
    uint32_t average = 0;
    firstFrameBitOffset = Mp3AnalyzeStream(bytes, static_cast<int32_t>(length), &format, false, &average);
    if (firstFrameBitOffset < 0) return false;

    record.channels = format.channels;
    record.sampleRate = static_cast<int32_t>(format.samplesPerSec);
    record.bitrate = SaturateToInt32(average);
    if (streamBytes != 0 && record.bitrate != 0) {
        record.durationMs =
            SaturateToInt32(std::trunc(static_cast<double>(streamBytes) / (record.bitrate * 0.125) * 1000.0));
    }
    record.isVbr = (format.formatFlags & kMp3FlagVariable) ? 1 : 0;
    record.isSeekable = record.isVbr ? 0 : 1;
    record.hasVbrHeader = 0;

    const uint32_t skip = static_cast<uint32_t>(firstFrameBitOffset) / 8;
    const uint8_t* frame = bytes + skip;
    const int64_t available = static_cast<int64_t>(length) - skip;
    const double frameMs = FrameMs();

    if (ParseVbri(frame, available)) {
        streamBytes = vbriBytes;
        const double duration = static_cast<double>(vbriFrames) * frameMs;
        if (duration > 0.0) {
            record.bitrate = SaturateToInt32(std::trunc(static_cast<double>(streamBytes) * 8.0 / (duration * 0.001)));
        }
        record.durationMs = SaturateToInt32(std::trunc(duration));
        record.isVbr = 1;
        record.hasVbrHeader = 1;
        record.isSeekable = 1;
        format.avgBytesPerSec = static_cast<uint32_t>(record.bitrate) / 8;
        return true;
    }
    if (ParseXing(frame, available)) {
        if (xingFlags & kXingBytes) streamBytes = xingBytes;
        if (xingFlags & kXingFrames) {
            const double duration = static_cast<double>(xingFrames) * frameMs;
            if (duration > 0.0) {
                record.bitrate =
                    SaturateToInt32(std::trunc(static_cast<double>(streamBytes) * 8.0 / (duration * 0.001)));
            }
            record.durationMs = SaturateToInt32(std::trunc(duration));
            format.avgBytesPerSec = static_cast<uint32_t>(record.bitrate) / 8;
        }
        record.isVbr = 1;
        record.hasVbrHeader = 1;
        record.isSeekable = (xingFlags & kXingToc) ? 1 : 0;
    }
    return true;
}

void Mp3FileInfoImpl::ClearVbri() {
    vbriFound = false;
    vbriVersion = vbriDelay = vbriQuality = vbriBytes = vbriFrames = 0;
    vbriTocEntries = vbriTocScale = vbriTocEntrySize = vbriFramesPerEntry = 0;
    vbriToc.reset();
}

bool Mp3FileInfoImpl::ParseVbri(const uint8_t* frame, int64_t length) {
    ClearVbri();
    if (frame == nullptr || length < 62) return false;
    if (std::memcmp(frame + 36, "VBRI", 4) != 0) return false;
    vbriVersion = ReadBe(frame + 40, 2);
    if (vbriVersion != 1) {
        vbriVersion = 0;
        return false;
    }
    vbriFound = true;
    vbriDelay = ReadBe(frame + 42, 2);
    vbriQuality = ReadBe(frame + 44, 2);
    vbriBytes = ReadBe(frame + 46, 4);
    vbriFrames = ReadBe(frame + 50, 4);
    vbriTocEntries = ReadBe(frame + 54, 2);
    vbriTocScale = ReadBe(frame + 56, 2);
    vbriTocEntrySize = ReadBe(frame + 58, 2);
    vbriFramesPerEntry = ReadBe(frame + 60, 2);

    // An entry is a 1- to 4-byte unsigned value; any other size cannot be read into the table, and
    // such a header is ignored like one whose table runs past the bytes given.
    const int64_t tableBytes = static_cast<int64_t>(vbriTocEntries) * vbriTocEntrySize;
    if (vbriTocEntrySize < 1 || vbriTocEntrySize > 4 || length < 62 + tableBytes) {
        ClearVbri();
        return false;
    }
    vbriToc.reset(new (std::nothrow) uint32_t[vbriTocEntries + 1]);
    if (!vbriToc) {
        ClearVbri();
        return false;
    }
    // Cumulative offsets saturate at the 32-bit limit rather than wrap.
    uint64_t offset = 0;
    vbriToc[0] = 0;
    const uint8_t* entry = frame + 62;
    for (uint32_t i = 1; i <= vbriTocEntries; ++i) {
        offset += static_cast<uint64_t>(vbriTocScale) * ReadBe(entry, static_cast<int32_t>(vbriTocEntrySize));
        if (offset > 0xFFFFFFFFull) offset = 0xFFFFFFFFull;
        vbriToc[i] = static_cast<uint32_t>(offset);
        entry += vbriTocEntrySize;
    }
    return true;
}

bool Mp3FileInfoImpl::ParseXing(const uint8_t* frame, int64_t length) {
    xingFound = false;
    xingFlags = xingFrames = xingBytes = xingQuality = 0;
    std::memset(xingToc, 0, sizeof(xingToc));
    if (frame == nullptr || length < 4) return false;

    // The rate and mode come from the frame's own header (ISO/IEC 11172-3 2.4.2.3, and the halved
    // and quartered rates of ISO/IEC 13818-3 and MPEG-2.5). Nothing is refused here: a reserved rate
    // index reads as 99999 Hz, a reserved version as MPEG-1.
    const MpegHeaderFields fields = SplitMpegHeader(ReadBe(frame, 4));
    static const uint32_t kRates[4] = {44100, 48000, 32000, 99999};
    uint32_t rate = kRates[fields.sampleRateIndex];
    const int32_t version = MpegVersionIndex(fields);
    if (version == 1)
        rate /= 2;  // MPEG-2
    else if (version == 2)
        rate /= 4;  // MPEG-2.5
    const bool singleChannel = fields.mode == 3;

    const int32_t offset = XingTagOffset(rate, singleChannel);
    if (offset == 0 || length < offset + 120) return false;
    if (std::memcmp(frame + offset, "Xing", 4) != 0) return false;
    xingFound = true;
    const uint8_t* p = frame + offset + 4;
    xingFlags = ReadBe(p, 4);
    p += 4;
    if (xingFlags & kXingFrames) {
        xingFrames = ReadBe(p, 4);
        p += 4;
    }
    if (xingFlags & kXingBytes) {
        xingBytes = ReadBe(p, 4);
        p += 4;
    }
    if (xingFlags & kXingToc) {
        std::memcpy(xingToc, p, sizeof(xingToc));
        p += sizeof(xingToc);
    }
    if (xingFlags & kXingQuality) xingQuality = ReadBe(p, 4);
    return true;
}

uint32_t Mp3FileInfoImpl::ByteOffsetForPercent(float percent) {
    if (firstFrameBitOffset < 0) return 0;
    double pc = percent;
    if (!(pc > 0.0)) pc = 0.0;  // also NaN
    if (pc > 100.0) pc = 100.0;

    if (xingFound && streamBytes > 0 && (xingFlags & kXingToc)) {
        const int32_t i = pc >= 99.0 ? 99 : static_cast<int32_t>(pc);
        const double a = xingToc[i];
        const double b = i < 99 ? xingToc[i + 1] : 256.0;
        const uint32_t offset =
            SaturateToUint32(std::trunc((a + (pc - i) * (b - a)) * static_cast<double>(streamBytes) / 256.0));
        return offset < streamBytes ? offset : streamBytes;
    }
    return ByteOffsetForTime(SaturateToUint32(std::trunc(pc * 0.01 * record.durationMs)));
}

uint32_t Mp3FileInfoImpl::ByteOffsetForTime(uint32_t ms) {
    if (firstFrameBitOffset < 0 || format.samplesPerSec == 0) return 0;
    const uint32_t duration = record.durationMs > 0 ? static_cast<uint32_t>(record.durationMs) : 0;
    if (ms > duration) ms = duration;

    if (xingFound && streamBytes > 0 && (xingFlags & kXingToc)) {
        // Without a known duration every time lies at the start.
        const float pc = duration > 0 ? static_cast<float>(static_cast<double>(ms) / duration * 100.0) : 0.0f;
        return ByteOffsetForPercent(pc);
    }

    const double frameMs = FrameMs();
    const double f = static_cast<double>(ms) / frameMs;
    double offset = 0.0;
    if (vbriFound && vbriFramesPerEntry > 0 && vbriToc) {
        uint32_t k = SaturateToUint32(std::trunc(f / vbriFramesPerEntry));
        if (k > vbriTocEntries) k = vbriTocEntries;
        const double a = vbriToc[k];
        const double f0 = static_cast<double>(k) * vbriFramesPerEntry;
        double b;
        double f1;
        if (k + 1 > vbriTocEntries) {
            b = streamBytes;
            f1 = vbriFrames;
        } else {
            b = vbriToc[k + 1];
            f1 = static_cast<double>(k + 1) * vbriFramesPerEntry;
        }
        // A span of no frames (a table that claims more frames than the header) leaves the offset
        // at the entry's own position.
        offset = f1 > f0 ? (b - a) / (f1 - f0) * (f - f0) + a : a;
    } else if (format.blockSize > 1 && format.framesPerBlock >= 1) {
        offset = std::trunc(f / format.framesPerBlock) * format.blockSize;
    } else {
        offset = static_cast<double>(record.bitrate) * 0.125 * ms * 0.001;
    }
    const uint32_t result = SaturateToUint32(std::trunc(offset));
    return result < streamBytes ? result : streamBytes;
}
