#include "mux/l3_frame_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decoder/mpeg_tables.h"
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

constexpr int32_t kSampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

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
    EncoderBitRing* r = w->headerRing.get();
    // MPEG-2.5 clears the last bit of the sync word.
    bitRingPut(r, w->version == 2 ? 0xFFEu : 0xFFFu, 12);
    bitRingPut(r, w->version == 0 ? 1u : 0u, 1);
    bitRingPut(r, 1, 2);  // layer III
    bitRingPut(r, w->config.crcFlag ? 0u : 1u, 1);
    bitRingPut(r, static_cast<uint32_t>(bitrateIndex), 4);
    bitRingPut(r, static_cast<uint32_t>(w->sampleRateIndex), 2);
    bitRingPut(r, static_cast<uint32_t>(padding & 1), 1);
    bitRingPut(r, static_cast<uint32_t>(w->config.privateBit & 1), 1);
    bitRingPut(r, static_cast<uint32_t>(w->mode), 2);
    bitRingPut(r, static_cast<uint32_t>(modeExtension & 3), 2);
    bitRingPut(r, static_cast<uint32_t>(w->config.copyrightBit & 1), 1);
    bitRingPut(r, static_cast<uint32_t>(w->config.originalBit & 1), 1);
    bitRingPut(r, 0, 2);  // no emphasis
    if (w->config.crcFlag) bitRingPut(r, 0, 16);
}

// ISO/IEC 11172-3 2.4.1.7 and ISO/IEC 13818-3 2.4.3.2 syntax; scfsi is always 0, so every granule carries
// its own scalefactors.
void writeSideInfo(Layer3FrameWriter* w, const GranuleCoding* granules) {
    EncoderBitRing* r = w->headerRing.get();
    const bool mpeg1 = w->version == 0;
    bitRingPut(r, static_cast<uint32_t>(w->reservoirBytes), mpeg1 ? 9 : 8);
    if (mpeg1) {
        bitRingPut(r, 0, w->channels == 1 ? 5 : 3);
        bitRingPut(r, 0, 4 * w->channels);
    } else {
        bitRingPut(r, 0, w->channels == 1 ? 1 : 2);
    }
    for (int32_t gr = 0; gr < w->granules; ++gr) {
        for (int32_t ch = 0; ch < w->channels; ++ch) {
            const L3ChannelCoding& c = granules[gr].ch[ch];
            const L3HuffmanInfo& h = c.huff;
            bitRingPut(r, static_cast<uint32_t>(c.part2_3_length), 12);
            bitRingPut(r, static_cast<uint32_t>(h.big_values), 9);
            bitRingPut(r, static_cast<uint32_t>(c.gain + 150), 8);
            bitRingPut(r, static_cast<uint32_t>(c.scalefacCompress), mpeg1 ? 4 : 9);
            if (c.blockType != 0) {
                bitRingPut(r, 1, 1);
                bitRingPut(r, static_cast<uint32_t>(c.blockType), 2);
                bitRingPut(r, 0, 1);  // mixed_block_flag
                bitRingPut(r, static_cast<uint32_t>(h.table_select[0]), 5);
                bitRingPut(r, static_cast<uint32_t>(h.table_select[1]), 5);
                for (int32_t win = 0; win < 3; ++win) bitRingPut(r, static_cast<uint32_t>(c.subblockGain[win]), 3);
            } else {
                bitRingPut(r, 0, 1);
                for (int32_t k = 0; k < 3; ++k) bitRingPut(r, static_cast<uint32_t>(h.table_select[k]), 5);
                bitRingPut(r, static_cast<uint32_t>(h.region0_count), 4);
                bitRingPut(r, static_cast<uint32_t>(h.region1_count), 3);
            }
            if (mpeg1) bitRingPut(r, static_cast<uint32_t>(c.preflag), 1);
            bitRingPut(r, static_cast<uint32_t>(c.scalefacScale), 1);
            bitRingPut(r, static_cast<uint32_t>(h.count1Table), 1);
        }
    }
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
    const int32_t* rates = kSampleRates[version];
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
    if (version == 0) {
        w.sideInfoBits = mono ? 136 : 256;
    } else {
        w.sideInfoBits = mono ? 72 : 136;
    }
    w.headerBits = 32;
    w.crcBits = config->crcFlag ? 16 : 0;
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
    const int32_t bitrate = kBitrateKbps[w.version == 0 ? 0 : 1][bitrateIndex] * 1000;
    const int32_t slotFactor = w.version == 0 ? 144 : 72;
    const int32_t frameBits = 8 * (padding & 1) + 8 * (slotFactor * bitrate / w.config.sampleRate);
    int32_t maxReservoir = w.version == 0 ? 511 : 255;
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
