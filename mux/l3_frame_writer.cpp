#include "mux/l3_frame_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decoder/mpeg_frame_format.h"
#include "mux/l3_huffman_coder.h"

namespace {

constexpr int32_t kHeaderRingBits = 0x4C00;
constexpr int32_t kMainRingBits = 0x4000;

// part2_3_length has 12 bits and the Layer III decoder's input buffer of ISO/IEC 11172-3 holds 7680 bits:
// stuffing keeps each channel's granule at most 4092 bits (stuffing comes in multiples of 4, so that it
// decodes as whole zero quadruples of either count1 table) and header, side information and all granules
// together at most 7680 bits.
constexpr int32_t kMaxChannelBits = 4092;
constexpr int32_t kMaxBufferBits = 7680;

// Writes the frame at the queue's front into out; `flush` completes missing main data with zero bytes.
int32_t writeFrontFrame(EncodedFrameQueue* queue, int32_t crcFlag, uint8_t* out, bool flush) {
    const EncodedFrameQueue::Entry& e = queue->entries[queue->readIndex];
    int32_t sideBytes = e.sideBits / 8 - 4;
    bitRingReadBytes(queue->headerRing, out, 4);
    uint8_t* side = out + 4;
    if (crcFlag) {
        bitRingReadBytes(queue->headerRing, out + 4, 2);  // the placeholder
        sideBytes -= 2;
        side = out + 6;
    }
    bitRingReadBytes(queue->headerRing, side, sideBytes);
    if (crcFlag) {
        // ISO/IEC 11172-3 CRC-16 over the header's last two bytes and the side information.
        int32_t crc = 0xFFFF;
        crcUpdateMsb(0x8005, 0x8000, &crc, out[2]);
        crcUpdateMsb(0x8005, 0x8000, &crc, out[3]);
        for (int32_t i = 0; i < sideBytes; ++i) crcUpdateMsb(0x8005, 0x8000, &crc, side[i]);
        out[4] = static_cast<uint8_t>(crc >> 8);
        out[5] = static_cast<uint8_t>(crc);
    }
    const int32_t headerBytes = e.sideBits / 8;
    const int32_t mainBytes = e.mainBits / 8;
    int32_t available = mainBytes;
    if (flush) available = std::min(mainBytes, bitRingBitCount(queue->mainRing) / 8);
    bitRingReadBytes(queue->mainRing, out + headerBytes, available);
    std::memset(out + headerBytes + available, 0, static_cast<size_t>(mainBytes - available));
    queue->readIndex = (queue->readIndex + 1) % kFrameQueueEntries;
    return headerBytes + mainBytes;
}

void putOnes(EncoderBitRing* ring, int32_t n) {
    for (; n >= 16; n -= 16) bitRingPut(ring, 0xFFFFu, 16);
    bitRingPut(ring, (1u << n) - 1u, n);
}

void putZeros(EncoderBitRing* ring, int32_t n) {
    for (; n >= 16; n -= 16) bitRingPut(ring, 0, 16);
    bitRingPut(ring, 0, n);
}

void writeHeader(Layer3FrameWriter* w, int32_t bitrateIndex, int32_t padding, int32_t modeExtension) {
    MpegHeaderFields f;
    f.sync = kMpegSyncWord;
    f.extensionBit = w->version == 2 ? 0 : 1;
    f.idBit = w->version == 0 ? 1 : 0;
    f.layerBits = 1;  // Layer III
    f.protectionBit = w->config.crcFlag ? 0 : 1;
    f.bitrateIndex = bitrateIndex;
    f.sampleRateIndex = w->sampleRateIndex;
    f.padding = padding;
    f.privateBit = w->config.privateBit;
    f.mode = w->mode;
    f.modeExtension = modeExtension;
    f.copyright = w->config.copyrightBit;
    f.original = w->config.originalBit;
    f.emphasis = 0;
    EncoderBitRing* r = w->headerRing.get();
    bitRingPut(r, JoinMpegHeader(f), kMpegHeaderBits);
    if (w->config.crcFlag) bitRingPut(r, 0, kMpegCrcBits);  // the CRC's place, filled when the frame goes out
}

// scfsi is always 0, so every granule carries its own scalefactors; no block is mixed.
void writeSideInfo(Layer3FrameWriter* w, const GranuleCoding* granules) {
    Layer3SideInfoHead head;
    head.main_data_begin = w->reservoirBytes;
    Layer3GranuleFields fields[2][2];
    for (int32_t gr = 0; gr < w->granules; ++gr) {
        for (int32_t ch = 0; ch < w->channels; ++ch) {
            const L3ChannelCoding& c = granules[gr].ch[ch];
            const L3HuffmanInfo& h = c.huff;
            Layer3GranuleFields& g = fields[gr][ch];
            g.part2_3_length = c.part2_3_length;
            g.big_values = h.big_values;
            g.global_gain = c.gain + 150;
            g.scalefac_compress = c.scalefacCompress;
            g.window_switching_flag = c.blockType != 0 ? 1 : 0;
            g.block_type = c.blockType;
            g.mixed_block_flag = 0;
            for (int32_t k = 0; k < 3; ++k) {
                g.table_select[k] = h.table_select[k];
                g.subblock_gain[k] = c.subblockGain[k];
            }
            g.region0_count = h.region0_count;
            g.region1_count = h.region1_count;
            g.preflag = c.preflag;
            g.scalefac_scale = c.scalefacScale;
            g.count1table_select = h.count1Table;
        }
    }
    EncoderBitRing* r = w->headerRing.get();
    WriteLayer3SideInfo([r](uint32_t value, int32_t n) { bitRingPut(r, value, n); },
                        Layer3SideInfoLayoutFor(w->version == 0, w->channels), head,
                        [&fields](int32_t gr, int32_t ch) -> const Layer3GranuleFields& { return fields[gr][ch]; });
}

}  // namespace

void crcUpdateMsb(uint16_t polynomial, uint16_t topBit, int32_t* crc, int32_t byte) {
    int32_t c = *crc;
    for (int32_t bit = 7; bit >= 0; --bit) {
        const bool in = ((byte >> bit) & 1) != 0;
        const bool top = (c & topBit) != 0;
        c = top != in ? (c << 1) ^ polynomial : c << 1;
        c &= 0xFFFF;
    }
    *crc = c;
}

void frameQueueInit(EncodedFrameQueue* queue, EncoderBitRing* headerRing, EncoderBitRing* mainRing) {
    for (auto& e : queue->entries) e = EncodedFrameQueue::Entry();
    queue->headerRing = headerRing;
    queue->mainRing = mainRing;
    queue->readIndex = 0;
    queue->writeIndex = 0;
}

int32_t frameQueueEmit(EncodedFrameQueue* queue, int32_t crcFlag, int32_t sideBits, int32_t mainBits, uint8_t* out) {
    queue->entries[queue->writeIndex] = {sideBits, mainBits};
    queue->writeIndex = (queue->writeIndex + 1) % kFrameQueueEntries;
    int32_t bytes = 0;
    while (queue->readIndex != queue->writeIndex &&
           bitRingBitCount(queue->mainRing) >= queue->entries[queue->readIndex].mainBits) {
        bytes += writeFrontFrame(queue, crcFlag, out + bytes, false);
    }
    return bytes;
}

int32_t frameQueueFlush(EncodedFrameQueue* queue, int32_t crcFlag, uint8_t* out) {
    int32_t bytes = 0;
    while (queue->readIndex != queue->writeIndex) bytes += writeFrontFrame(queue, crcFlag, out + bytes, true);
    return bytes;
}

int32_t l3WriterCreate(Layer3FrameWriter** out) {
    *out = nullptr;
    std::unique_ptr<Layer3FrameWriter> w(new (std::nothrow) Layer3FrameWriter());
    if (!w) return 1;
    w->headerRing.reset(bitRingCreate(kHeaderRingBits));
    w->mainRing.reset(bitRingCreate(kMainRingBits));
    if (!w->headerRing || !w->mainRing) return 1;
    frameQueueInit(&w->queue, w->headerRing.get(), w->mainRing.get());
    *out = w.release();
    return 0;
}

int32_t l3WriterInit(Layer3FrameWriter* writer, const L3WriterConfig* config) {
    if (config->mode < 0 || config->mode > 3) return 1;
    const int32_t rate = config->sampleRate;
    const int32_t version = rate > 24000 ? 0 : (rate > 12000 ? 1 : 2);
    const int32_t* rates = kMpegSampleRates[version];
    const int32_t index = static_cast<int32_t>(std::find(rates, rates + 3, rate) - rates);
    if (index == 3) return 1;

    Layer3FrameWriter& w = *writer;
    w.config = *config;
    w.version = version;
    w.sampleRateIndex = index;
    w.mode = config->mode;
    const bool mono = config->mode == 3;
    w.channels = mono ? 1 : 2;
    w.granules = version == 0 ? 2 : 1;
    w.sideInfoBits = 8 * Layer3SideInfoBytes(version == 0, w.channels);
    w.headerBits = kMpegHeaderBits;
    w.crcBits = config->crcFlag ? kMpegCrcBits : 0;
    w.headerSideBits = w.headerBits + w.crcBits + w.sideInfoBits;
    w.reservoirBytes = 0;
    bitRingReset(w.headerRing.get());
    bitRingReset(w.mainRing.get());
    frameQueueInit(&w.queue, w.headerRing.get(), w.mainRing.get());
    return 0;
}

int32_t l3WriterHeaderSideBits(const Layer3FrameWriter* writer) { return writer->headerSideBits; }

int32_t l3WriteMainData(EncoderBitRing* ring, const L3ChannelCoding& channel) {
    const int64_t before = bitRingTotalBits(ring);
    int32_t entry = 0;
    for (int32_t p = 0; p < 4; ++p) {
        const int32_t count = channel.nrOfSfb[p];
        const int32_t slen = channel.slen[p];
        for (int32_t k = 0; k < count && entry + k < kL3MaxEntries && slen > 0; ++k) {
            // A band without a scalefactor is sent as 0 (its values are all zero anyway).
            const int32_t v = channel.sf[entry + k];
            bitRingPut(ring, static_cast<uint32_t>(v > 0 ? v : 0), slen);
        }
        entry += count;
    }
    l3EncodeSpectrum(channel.q, channel.huff, ring);
    const int32_t written = static_cast<int32_t>(bitRingTotalBits(ring) - before);
    if (channel.part2_3_length > written) putOnes(ring, channel.part2_3_length - written);
    return static_cast<int32_t>(bitRingTotalBits(ring) - before);
}

int32_t l3WriteFrame(Layer3FrameWriter* writer, GranuleCoding* granules, int32_t bitrateIndex, int32_t padding,
                     int32_t modeExtension, uint8_t* out, int32_t* outBytes, const uint8_t* ancillary,
                     int32_t ancillaryBits) {
    Layer3FrameWriter& w = *writer;
    *outBytes = 0;
    if (bitrateIndex < 1 || bitrateIndex > 14) return -1;

    // Frame size and the largest reservoir this frame may leave behind: main_data_begin has 9 (MPEG-1) or 8
    // bits, and the reservoir plus a frame must fit the decoder's 7680-bit buffer.
    const int32_t bitrate = MpegBitrateKbps(w.version, 3, bitrateIndex) * 1000;
    const int32_t frameBits = MpegFrameBits(w.version, 3, bitrate, w.config.sampleRate, padding & 1);
    int32_t maxReservoir = (1 << Layer3MainDataBeginBits(w.version == 0)) - 1;
    if (frameBits + 8 * maxReservoir > kMaxBufferBits) maxReservoir = std::max(0, (kMaxBufferBits - frameBits) / 8);

    // Ancillary data is whole bytes.
    const int32_t d = std::max(ancillaryBits, 0) & ~7;
    const int32_t hs = w.headerSideBits;
    int32_t used = 0;
    for (int32_t gr = 0; gr < w.granules; ++gr)
        for (int32_t ch = 0; ch < w.channels; ++ch) used += granules[gr].ch[ch].part2_3_length;
    // A frame whose data reaches beyond its own slot and the reservoir cannot be written.
    if (hs + used + d > frameBits + 8 * w.reservoirBytes) return -1;

    // Bits left beyond the largest reservoir after this frame.
    int32_t stuffing = 8 * (w.reservoirBytes - maxReservoir) - hs - used - d + frameBits;
    if (stuffing >= 1) {
        // First as '1' bits inside the granules; `total` counts every granule (also those still to come), so
        // that header, side information and all granules together stay within the buffer limit.
        int32_t total = hs + used;
        for (int32_t gr = 0; gr < w.granules; ++gr) {
            for (int32_t ch = 0; ch < w.channels; ++ch) {
                int32_t& length = granules[gr].ch[ch].part2_3_length;
                int32_t add = std::min({stuffing, kMaxChannelBits - length, kMaxBufferBits - total});
                add = std::max(add, 0) & ~3;
                length += add;
                total += add;
                used += add;
                stuffing -= add;
            }
        }
    } else {
        // Main data ends on a byte boundary.
        stuffing = (8 - used % 8) % 8;
    }

    writeHeader(&w, bitrateIndex, padding, modeExtension);
    writeSideInfo(&w, granules);
    for (int32_t gr = 0; gr < w.granules; ++gr)
        for (int32_t ch = 0; ch < w.channels; ++ch) l3WriteMainData(w.mainRing.get(), granules[gr].ch[ch]);
    w.reservoirBytes += (frameBits - hs) / 8 - (used + stuffing + d) / 8;
    putZeros(w.mainRing.get(), stuffing);
    for (int32_t i = 0; i < d / 8; ++i) bitRingPut(w.mainRing.get(), ancillary[i], 8);

    *outBytes = frameQueueEmit(&w.queue, w.config.crcFlag, hs, frameBits - hs, out);
    return hs + used + d + stuffing % 16;
}

int32_t l3FlushFrames(Layer3FrameWriter* writer, uint8_t* out, int32_t* outBytes) {
    Layer3FrameWriter& w = *writer;
    const int32_t bytes = frameQueueFlush(&w.queue, w.config.crcFlag, out);
    // The frames are out and their reservoir with them: a frame written next starts without one.
    w.reservoirBytes = 0;
    bitRingReset(w.mainRing.get());
    *outBytes = bytes;
    return bytes;
}

void l3WriterFree(Layer3FrameWriter* writer) { std::unique_ptr<Layer3FrameWriter> owned(writer); }
