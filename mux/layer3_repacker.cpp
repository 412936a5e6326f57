#include "mux/layer3_repacker.h"

#include <new>

#include "decoder/mpeg_frame_format.h"
#include "decoder/mpeg_tables.h"

namespace {

constexpr int kUnacceptedBitrate = 65535;

// Layer III bitrate in bit/s by version and bitrate index; 65535 marks an index this program does not
// accept (index 15, and MPEG-2.5 above 64 kbit/s).
int acceptedBitrate(int versionIndex, int index) {
    if (index < 0 || index >= 15) return kUnacceptedBitrate;
    if (versionIndex == 2 && index > 8) return kUnacceptedBitrate;
    return MpegBitrateKbps(versionIndex, 3, index) * 1000;
}

bool occupied(const FrameSlot& slot) { return slot.headerSideInfo.bitCount() > 0; }

// Reads 32 bits at bitOffset from the read position without consuming them.
bool peek32(WordBitBuffer& b, int bitOffset, uint32_t* value) {
    if (bitOffset < 0 || b.bitCount() < bitOffset + 32 || b.readPos() + bitOffset + 32 > b.capacityBits()) return false;
    b.skip(bitOffset);
    *value = b.get(32);
    b.skip(-(bitOffset + 32));
    return true;
}

// Rewrites the bitrate index of the header at the front of headerSideInfo; padding and every other field
// stay.
void setBitrateIndex(WordBitBuffer& headerSideInfo, int index) {
    MpegHeaderFields f = SplitMpegHeader(headerSideInfo.peekAt(headerSideInfo.readPos(), 32));
    f.bitrateIndex = index;
    headerSideInfo.putAt(JoinMpegHeader(f), 32, headerSideInfo.readPos());
}

// Drops n bits from the front of b.
void dropBits(WordBitBuffer& b, int n) {
    if (n > b.bitCount()) n = b.bitCount();
    if (n > 0) b.skip(n);
}

}  // namespace

int FrameSlot::words(RepackerRole role) {
    const int both = kHeaderSideInfoBufferBytes + kMainDataBufferBytes;
    return (role == RepackerRole::Reader ? both + kMainDataBufferBytes + kAncillaryBufferBytes : both) / 4;
}

FrameSlot::FrameSlot(RepackerRole role, uint32_t* memory)
    : headerSideInfo(memory, kHeaderSideInfoBufferBytes / 4),
      mainData(memory + kHeaderSideInfoBufferBytes / 4, kMainDataBufferBytes / 4),
      inputMainData(
          role == RepackerRole::Reader ? memory + (kHeaderSideInfoBufferBytes + kMainDataBufferBytes) / 4 : nullptr,
          kMainDataBufferBytes / 4),
      ancillary(
          role == RepackerRole::Reader ? memory + (kHeaderSideInfoBufferBytes + 2 * kMainDataBufferBytes) / 4 : nullptr,
          kAncillaryBufferBytes / 4) {}

bool FrameSlot::allocated(RepackerRole role) const {
    if (headerSideInfo.capacityWords() == 0 || mainData.capacityWords() == 0) return false;
    if (role == RepackerRole::Reader) return inputMainData.capacityWords() != 0 && ancillary.capacityWords() != 0;
    return true;
}

void FrameSlot::clear() {
    headerSideInfo.reset();
    mainData.reset();
    inputMainData.reset();
    ancillary.reset();
    frameBits = 0;
    mainDataBeginBits = 0;
    tagFrame = false;
    requantized = false;
    chunkDropped = false;
}

Layer3Repacker::Layer3Repacker(RepackerRole role)
    : role_(role),
      scratchHeader_(kHeaderSideInfoBufferBytes),
      peekHeader_(role == RepackerRole::Writer ? kHeaderSideInfoBufferBytes : 0) {
    bool ok = scratchHeader_.capacityWords() != 0;
    if (role == RepackerRole::Writer) ok = ok && peekHeader_.capacityWords() != 0;
    try {
        // One allocation for every slot's buffers: hundreds of separate ones cost a heap extension and a
        // page touched each, more than a short file's whole conversion. The words stay untouched (and so
        // take no memory) until a frame reaches them.
        const int slotWords = FrameSlot::words(role);
        slotWords_.reset(new (std::nothrow) uint32_t[static_cast<size_t>(slotWords) * kRepackRingSlots]);
        ok = ok && slotWords_ != nullptr;
        slots_.reserve(kRepackRingSlots);
        for (int i = 0; i < kRepackRingSlots && ok; ++i) {
            slots_.push_back(std::make_unique<FrameSlot>(role, slotWords_.get() + static_cast<size_t>(i) * slotWords));
            ok = slots_.back()->allocated(role);
        }
        if (ok && role == RepackerRole::Writer) {
            requantizer_ = std::make_unique<Layer3Requantizer>();
            ok = requantizer_->valid();
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    valid_ = ok && static_cast<int>(slots_.size()) == kRepackRingSlots;
}

int Layer3Repacker::versionIndex() const { return MpegVersionIndex(header_.notMpeg25, header_.id); }

int Layer3Repacker::bitrateAt(int index) const { return acceptedBitrate(versionIndex(), index); }

int Layer3Repacker::samplesPerFrame() const { return MpegSamplesPerFrame(versionIndex(), 3); }

int Layer3Repacker::reservoirLimitBits() const {
    // main_data_begin counts bytes in 9 (MPEG-1) or 8 bits.
    return 8 * ((1 << Layer3MainDataBeginBits(header_.id == 1)) - 1);
}

int Layer3Repacker::frameBitsAt(int bitrate) const {
    return MpegFrameBits(versionIndex(), 3, bitrate, header_.sampleRate, header_.padding);
}

void Layer3Repacker::bitrateForBits(int bits, int* bitrate, int* index) const {
    *bitrate = 0;
    *index = 0;
    if (header_.sampleRate <= 0) return;
    const int64_t need = static_cast<int64_t>(bits - header_.padding) * header_.sampleRate / samplesPerFrame();
    for (int i = 0; i < 15; ++i) {
        int take = -1;
        if (bitrateAt(i) == need) {
            take = i;
        } else if (i < 14 && bitrateAt(i) < need && need < bitrateAt(i + 1)) {
            take = i + 1;
        }
        if (take < 0) continue;
        // An index the program does not accept (MPEG-2.5 above 64 kbit/s) is no choice at all.
        if (bitrateAt(take) == kUnacceptedBitrate) return;
        *bitrate = bitrateAt(take);
        *index = take;
        return;
    }
}

void Layer3Repacker::marginBitrate(int* bitrate, int* index) const {
    bitrateForBits(frameBitsAt(header_.bitrate) + 8 * margin_, bitrate, index);
    if (*index == 0) largestBitrate(bitrate, index);
}

void Layer3Repacker::largestBitrate(int* bitrate, int* index) const {
    if (header_.id == 1) {
        *bitrate = 320000;
        *index = 14;
    } else if (header_.notMpeg25 == 1) {
        *bitrate = 160000;
        *index = 14;
    } else {
        *bitrate = 64000;
        *index = 8;
    }
}

void Layer3Repacker::setFrameBits(FrameSlot& slot, int bits) {
    pendingFrames_ += (bits != 0 ? 1 : 0) - (slot.frameBits != 0 ? 1 : 0);
    slot.frameBits = bits;
}

void Layer3Repacker::clearSlot(FrameSlot& slot) {
    setFrameBits(slot, 0);
    slot.clear();
}

int Layer3Repacker::parseHeader(WordBitBuffer& in) {
    while (in.bitCount() >= 32) {
        // Callers put a header at the start of the buffer; the search only steps over what is not one.
        if (in.get(11) != static_cast<uint32_t>(kMpegSyncWord)) continue;
        const MpegHeaderFields f = SplitMpegHeader((static_cast<uint32_t>(kMpegSyncWord) << 21) | in.get(21));
        const int version = MpegVersionIndex(f);
        const int sampleRate = MpegVersionReserved(f) ? 0 : MpegSampleRate(version, f.sampleRateIndex);
        const int bitrate = acceptedBitrate(version, f.bitrateIndex);
        const bool first = !firstHeaderSeen_;
        if (first) {
            if (sampleRate == 0 || bitrate == kUnacceptedBitrate) {
                in.skip(-24);
                continue;
            }
            header_.layer = f.layerBits;
            header_.sampleRate = sampleRate;
            header_.privateBit = f.privateBit;
            header_.copyright = f.copyright;
            header_.original = f.original;
            firstHeaderSeen_ = true;
        } else {
            // The first header fixes the stream's sample rate and layer. A reserved bitrate index would give
            // a frame length out of nothing, so it is refused here as well.
            if (sampleRate != firstHeader_.sampleRate || f.layerBits != firstHeader_.layer ||
                bitrate == kUnacceptedBitrate) {
                in.skip(-24);
                continue;
            }
        }
        header_.notMpeg25 = f.extensionBit;
        header_.id = f.idBit;
        header_.protectionBit = f.protectionBit;
        header_.bitrate = bitrate;
        header_.padding = f.padding;
        header_.mode = f.mode;
        header_.modeExtension = f.modeExtension;
        if (first) firstHeader_ = header_;
        in.skip(-32);
        channels_ = f.mode == 3 ? 1 : 2;
        return 0;
    }
    return -1;
}

int Layer3Repacker::frameLength(WordBitBuffer& in) {
    if (parseHeader(in) < 0) return 0;
    return frameBitsAt(header_.bitrate) / 8;
}

// Reads the side information, which the scratch buffer also receives bit for bit, so that the frame keeps
// it exactly as it came. Its size is fixed by the version and the channel count (ISO/IEC 11172-3 2.4.1.7,
// ISO/IEC 13818-3 2.4.1.7), so it is taken as whole bytes and its fields are read from those.
void Layer3Repacker::readSideInfo(WordBitBuffer& in) {
    RepackSideInfo& si = sideInfo_;
    const Layer3SideInfoLayout layout = Layer3SideInfoLayoutFor(header_.id == 1, channels_);
    // Two bytes past the largest side info (32 bytes), so that a field read may always load three bytes.
    uint8_t bytes[34] = {};
    in.getBytes(bytes, layout.bytes);
    scratchHeader_.putBytes(bytes, layout.bytes);
    Layer3SideInfoHead head;
    Layer3GranuleFields granules[2][2];
    int bitPos = 0;
    auto readBits = [&bytes, &bitPos](int32_t n) {
        // Fields are at most 12 bits wide: with the first bit anywhere in a byte they lie within three bytes.
        const uint8_t* p = bytes + (bitPos >> 3);
        const uint32_t window = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
        const uint32_t value = (window >> (24 - (bitPos & 7) - n)) & ((uint32_t(1) << n) - 1);
        bitPos += n;
        return value;
    };
    ReadLayer3SideInfo(readBits, layout, head,
                       [&granules](int32_t gr, int32_t ch) -> Layer3GranuleFields& { return granules[gr][ch]; });
    si.main_data_begin = head.main_data_begin;
    si.private_bits = head.private_bits;
    for (int ch = 0; ch < 2; ++ch)
        for (int band = 0; band < 4; ++band) si.scfsi[ch][band] = head.scfsi[ch][band];
    // Every field is set: a granule or channel the frame does not carry keeps its records' zeros.
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) {
            const Layer3GranuleFields& g = granules[gr][ch];
            si.part2_3_length[gr][ch] = g.part2_3_length;
            si.big_values[gr][ch] = g.big_values;
            si.global_gain[gr][ch] = g.global_gain;
            si.scalefac_compress[gr][ch] = g.scalefac_compress;
            si.window_switching_flag[gr][ch] = g.window_switching_flag;
            si.block_type[gr][ch] = g.block_type;
            si.mixed_block_flag[gr][ch] = g.mixed_block_flag;
            for (int k = 0; k < 3; ++k) {
                si.table_select[gr][ch][k] = g.table_select[k];
                si.subblock_gain[gr][ch][k] = g.subblock_gain[k];
            }
            si.region0_count[gr][ch] = g.region0_count;
            si.region1_count[gr][ch] = g.region1_count;
            si.preflag[gr][ch] = g.preflag;
            si.scalefac_scale[gr][ch] = g.scalefac_scale;
            si.count1table_select[gr][ch] = g.count1table_select;
        }
    }
}

void Layer3Repacker::loadBandTables(int sampleRate) {
    // 11.025 and 12 kHz use the 16 kHz band widths (ISO/IEC 13818-3 leaves them to MPEG-2.5 practice).
    const int rate = (sampleRate == 11025 || sampleRate == 12000) ? 16000 : sampleRate;
    if (rate == bandTablesRate_) return;  // loaded by an earlier frame of the stream
    const SfbBandTable* table = SfbBandTableForRate(rate);
    if (!table) return;  // another rate leaves the tables as they were
    bandTablesRate_ = rate;
    for (int t = 0; t < 4; ++t) {
        for (int k = 0; k < 39; ++k) bandTables_[t][k] = 0;
        if (t == 2) {
            for (int k = 0; k < 14; ++k) bandTables_[t][k] = table->shortBorders[k];
        } else {
            for (int k = 0; k < 23; ++k) bandTables_[t][k] = table->longBorders[k];
        }
    }
    longBandCount_ = 22;
}

int Layer3Repacker::readHeaderAndSideInfo(WordBitBuffer& in) {
    sideInfoComplete_ = false;
    if (in.bitCount() < 32) return 0;
    if (parseHeader(in) < 0) return -1;
    scratchHeader_.reset();
    headerWord_ = in.get(32);
    scratchHeader_.put(headerWord_, 32);
    if (header_.protectionBit == 0) {
        if (in.bitCount() < kMpegCrcBits) return 0;
        in.get(kMpegCrcBits);  // the CRC is never carried over
    }
    headerBits_ = kMpegHeaderBits;
    const Layer3SideInfoLayout layout = Layer3SideInfoLayoutFor(header_.id == 1, channels_);
    expectedSideInfoBits_ = 8 * layout.bytes;
    if (in.bitCount() < expectedSideInfoBits_) return 0;
    granules_ = layout.granules;
    readSideInfo(in);
    sideInfoBits_ = scratchHeader_.bitCount() - headerBits_;
    headerSideInfoBits_ = headerBits_ + sideInfoBits_;
    loadBandTables(header_.sampleRate);
    int sum = 0;
    for (int gr = 0; gr < granules_; ++gr)
        for (int ch = 0; ch < channels_; ++ch) sum += sideInfo_.part2_3_length[gr][ch];
    sideInfoComplete_ = true;
    return sum;
}

bool Layer3Repacker::isTagFrame(WordBitBuffer& data, int mainBits) {
    // A Xing/Info or VBRI frame codes no audio: all part2_3_length values are 0. Xing and Info follow the
    // side info directly; VBRI sits 32 bytes after the header, whatever the side-info size.
    if (mainBits != 0) return false;
    uint32_t word = 0;
    if (peek32(data, 0, &word) && (word == kXingTagWord || word == kInfoTagWord)) return true;
    const int vbriOffset = (32 - sideInfoBits_ / 8) * 8;
    return peek32(data, vbriOffset, &word) && word == kVbriTagWord;
}

// ---------------------------------------------------------------------------------------------------------
// Reader

bool Layer3Repacker::isCrcShiftedTag(WordBitBuffer& frame) {
    // frame is read up to the end of the side info, which began 2 CRC bytes after the header.
    if (frame.readPos() < 16) return false;
    frame.skip(-16);
    uint32_t word = 0;
    bool tag = peek32(frame, 0, &word) && (word == kXingTagWord || word == kInfoTagWord);
    const int vbriOffset = (32 - sideInfoBits_ / 8) * 8;
    if (!tag) tag = peek32(frame, vbriOffset, &word) && word == kVbriTagWord;
    frame.skip(16);
    return tag;
}

int Layer3Repacker::unpackFrame(WordBitBuffer& frame, WordBitBuffer* chunk, WordBitBuffer& out) {
    if (frame.bitCount() == 0) return drainUnpacked(out);
    const int s = currentSlot_;
    FrameSlot& slot = *slots_[s];
    // Whatever an older frame (or a dropped one) left in this slot must not reach the new frame.
    clearSlot(slot);
    const int a = readHeaderAndSideInfo(frame);
    if (a < 0 || !sideInfoComplete_) {
        ++framesLeftOut_;
        return 0;
    }
    int largest = 0, largestIndex = 0;
    largestBitrate(&largest, &largestIndex);
    maxFrameBits_ = frameBitsAt(largest);
    setFrameBits(slot, maxFrameBits_);
    int crcBytes = header_.protectionBit == 0 ? 2 : 0;
    if (crcBytes && a == 0 && isCrcShiftedTag(frame)) {
        // Tag writers place Xing/Info right after the side info and VBRI 32 bytes after the header as if
        // there were no CRC. Without the CRC the tag must stay where decoders look for it, so the tag frame
        // keeps its bytes from there on, behind an all-zero side info.
        frame.skip(-16);
        crcBytes = 0;
        sideInfo_.main_data_begin = 0;
        scratchHeader_.reset();
        WordBitBuffer& hsi = slot.headerSideInfo;
        hsi.put(headerWord_, 32);
        putZeroBits(hsi, sideInfoBits_);
    } else {
        moveBits(scratchHeader_, slot.headerSideInfo, headerSideInfoBits_);
    }
    const int areaBytes = frameBitsAt(header_.bitrate) / 8 - crcBytes - headerSideInfoBits_ / 8;
    if (areaBytes > 0) moveBits(frame, slot.inputMainData, areaBytes * 8);
    if (isTagFrame(slot.inputMainData, a)) {
        // A tag frame lends no reservoir: decoders that recognise it skip its bytes, and encoders never let
        // the frame after it draw on them. Its whole area is its content, so it is set apart at once and no
        // later frame's main_data_begin can take a part of it.
        slot.tagFrame = true;
        moveBits(slot.inputMainData, slot.ancillary, slot.inputMainData.bitCount());
    }
    slot.mainDataBeginBits = sideInfo_.main_data_begin * 8;
    // The main data lies in the reservoir (main_data_begin bytes back) and this frame's own area; a frame
    // announcing more main data than both hold is damaged. It is dropped on its own, not merged with the
    // next frame.
    if (slot.mainDataBeginBits + slot.inputMainData.bitCount() < a) {
        clearSlot(slot);
        ++framesLeftOut_;
        return 0;
    }
    mainDataBits_ = collectMainData(s, a);
    chunkBits_ = 0;
    if (chunk && chunk->bitCount() > 0) {
        chunkBits_ = chunk->bitCount();
        moveBits(*chunk, slot.mainData, chunkBits_);
    }
    const int t = oldestOccupiedFrom(s);
    int bits = 0;
    if (t != s) {
        bits = emitUnpacked(t, out);
    } else if (!occupied(slot) && occupied(*slots_[previousSlot(s)])) {
        // This frame reached into the tag frame it follows and was dropped; the tag frame, whole, goes on.
        bits = emitUnpacked(previousSlot(s), out);
    }
    currentSlot_ = nextSlot(s);
    return bits;
}

int Layer3Repacker::oldestOccupiedFrom(int s) const {
    if (!occupied(*slots_[s])) return s;
    int j = s;
    for (int i = 1; i < kRepackRingSlots; ++i) {
        const int p = previousSlot(j);
        if (!occupied(*slots_[p])) break;
        j = p;
    }
    return j;
}

int Layer3Repacker::drainUnpacked(WordBitBuffer& out) {
    const int p = previousSlot(currentSlot_);
    if (!occupied(*slots_[p])) return 0;
    return emitUnpacked(oldestOccupiedFrom(p), out);
}

int Layer3Repacker::collectMainData(int s, int mainBits) {
    FrameSlot& cur = *slots_[s];
    int startSlot = s;
    int skipInStart = 0;
    if (cur.mainDataBeginBits > 0) {
        int remainder = cur.mainDataBeginBits;
        bool found = false;
        for (int i = 1; i <= 8; ++i) {
            const int k = (s - i + kRepackRingSlots) % kRepackRingSlots;
            if (slots_[k]->tagFrame) break;  // a tag frame lends no reservoir: what lies before it is not ours
            remainder -= slots_[k]->inputMainData.bitCount();
            if (remainder <= 0) {
                // The main data starts main_data_begin bits before the end of what the older slots hold.
                startSlot = k;
                skipInStart = -remainder;
                found = true;
                break;
            }
        }
        if (!found) {
            // The reservoir reaches back before the data we have (the first frame of a stream cut out of a
            // longer one, or a frame after a tag frame whose next frame was lost): this frame and the frames
            // still held are dropped; the stream goes on. A held tag frame is whole and stays.
            int j = s;
            for (int i = 0; i < kRepackRingSlots && occupied(*slots_[j]) && !slots_[j]->tagFrame; ++i) {
                slots_[j]->headerSideInfo.reset();
                slots_[j]->mainDataBeginBits = 0;
                ++framesLeftOut_;
                j = previousSlot(j);
            }
            return 0;
        }
    }
    // Bits before the first main-data bit, in the start slot and in older slots that still hold bits, are
    // the previous frame's ancillary bits.
    const int prev = previousSlot(s);
    FrameSlot& previous = *slots_[prev];
    const bool keepAncillary = occupied(previous);
    int oldest = startSlot;
    for (int i = 0; i < 8; ++i) {
        const int back = (s - oldest + kRepackRingSlots) % kRepackRingSlots;
        if (back >= 8) break;
        oldest = previousSlot(oldest);
    }
    for (int k = oldest;; k = nextSlot(k)) {
        WordBitBuffer& src = slots_[k]->inputMainData;
        const int n = k == startSlot ? skipInStart : src.bitCount();
        if (keepAncillary) {
            const int room = previous.ancillary.capacityBits() - previous.ancillary.bitCount();
            const int moved = moveBits(src, previous.ancillary, n < room ? n : room);
            dropBits(src, n - moved);
        } else {
            dropBits(src, n);
        }
        if (k == startSlot) break;
    }
    // The main data itself, from slot to slot up to this frame's own area, then up to a byte boundary: the
    // next frame's main data starts on one, so these bits cannot belong to it.
    const int padded = mainBits % 8 ? mainBits + 8 - mainBits % 8 : mainBits;
    int left = padded;
    for (int k = startSlot; left > 0; k = nextSlot(k)) {
        left -= moveBits(slots_[k]->inputMainData, cur.mainData, left);
        if (k == s) break;
    }
    return padded - left;
}

int Layer3Repacker::emitUnpacked(int t, WordBitBuffer& out) {
    FrameSlot& slot = *slots_[t];
    int bits = 0;
    if (slot.headerSideInfo.bitCount() >= 32) {
        // Protection bit set: the CRC was dropped on the way in, and the output never carries one.
        MpegHeaderFields f = SplitMpegHeader(slot.headerSideInfo.get(32));
        f.protectionBit = 1;
        out.put(JoinMpegHeader(f), 32);
        bits += 32;
    }
    bits += moveBits(slot.headerSideInfo, out, slot.headerSideInfo.bitCount());
    bits += moveBits(slot.mainData, out, slot.mainData.bitCount());
    if (!endOfStream_) {
        const int n = moveBits(slot.ancillary, out, slot.ancillary.bitCount());
        bits += n;
        if (n % 8) {
            putZeroBits(out, 8 - n % 8);
            bits += 8 - n % 8;
        }
    }
    slot.headerSideInfo.reset();
    slot.mainData.reset();
    slot.ancillary.reset();
    return bits;
}

// ---------------------------------------------------------------------------------------------------------
// Writer

int Layer3Repacker::repackFrame(WordBitBuffer& frame, WordBitBuffer* chunk, WordBitBuffer& out, int outLimitBits) {
    if (frame.bitCount() == 0) return drainRepacked(out, outLimitBits);
    // Every unpacked frame's header is parsed in full (the writer has no stream-fixed first header).
    firstHeaderSeen_ = false;
    const int a = readHeaderAndSideInfo(frame);
    if (a < 0 || !sideInfoComplete_) return -1;
    const int s = currentSlot_;
    FrameSlot& slot = *slots_[s];
    if (slot.frameBits != 0) return -1;  // the ring is full of frames not yet written
    clearSlot(slot);
    moveBits(frame, slot.mainData, frame.bitCount());
    chunkBits_ = chunk ? chunk->bitCount() : 0;
    moveBits(scratchHeader_, slot.headerSideInfo, headerSideInfoBits_);
    // A tag frame's content goes out as it came: what its counts and table should say depends on the
    // whole stream as written, which the stream's writer knows (OutputTagTracker), not the re-packer.
    slot.tagFrame = isTagFrame(slot.mainData, a);
    if (bitrateMode_ == kMuxModeFixed && fixedBitrate_ == 0) {
        // One output bitrate for the whole stream, chosen at its first frame: the smallest whose frame is at
        // least margin bytes larger (both with that frame's padding bit). An "Info" frame, the tag frame of a
        // constant-bitrate stream, tells nothing of the stream (its bitrate is often just the smallest that
        // holds the tag): it goes at the bitrate chosen so from its own length, and the first frame after it
        // chooses the stream's.
        uint32_t word = 0;
        const bool infoFrame = slot.tagFrame && peek32(slot.mainData, 0, &word) && word == kInfoTagWord;
        int bitrate = 0, index = 0;
        marginBitrate(&bitrate, &index);
        if (!infoFrame) {
            fixedBitrate_ = bitrate;
            fixedBitrateIndex_ = index;
        }
        maxFrameBits_ = frameBitsAt(bitrate);
    }
    int mainBits = a % 8 ? a + 8 - a % 8 : a;

    int r = reservoirBits(s);
    slot.mainDataBeginBits = r;
    int hsi = slot.headerSideInfo.bitCount();
    int need = hsi + slot.mainData.bitCount() + chunkBits_ - r;
    if (need < 1) need = hsi;
    if (bitrateMode_ != kMuxModeFixed) {
        int largest = 0, index = 0;
        largestBitrate(&largest, &index);
        maxFrameBits_ = frameBitsAt(largest);
    }
    if (need > maxFrameBits_) {
        int largest = 0, index = 0;
        largestBitrate(&largest, &index);
        const int largestBits = frameBitsAt(largest);
        if (need > largestBits) {
            // Try to keep, in this order, everything, the main data and the chunk, the main data alone.
            const int targets[3] = {need - largestBits, need - largestBits - (slot.mainData.bitCount() - mainBits),
                                    need - largestBits - (slot.mainData.bitCount() - mainBits) - chunkBits_};
            for (int deficit : targets) {
                if (deficit > 0 && widenReservoir(s, deficit, &r)) break;
            }
            slot.mainDataBeginBits = r;
            need = hsi + slot.mainData.bitCount() + chunkBits_ - r;
            if (need < 1) need = hsi;
        }
        if (!fitLargestFrame(s, mainBits, r, &need)) {
            // Not even the main data fits the largest frame with the reservoir it is offered, and the frame
            // could not be re-quantised: it is dropped rather than written with cut audio data. Nothing is
            // stored, so no later frame's main_data_begin counts on it.
            clearSlot(slot);
            ++framesLeftOut_;
            return 0;
        }
    }
    if (chunk && chunkBits_ > 0) moveBits(*chunk, slot.mainData, chunkBits_);
    chooseBitrate(s, need);
    if (firstFrame_) {
        // The first frame's area can only be filled by the data of the frames after it.
        currentSlot_ = nextSlot(s);
        firstFrame_ = false;
        return 0;
    }
    const int bytes = emitReadyFrames(s, out, outLimitBits);
    currentSlot_ = nextSlot(s);
    return bytes;
}

int Layer3Repacker::reservoirBits(int s) {
    int room = 0;
    int oldest = s;
    for (int i = 1, p = previousSlot(s); i < kRepackRingSlots && slots_[p]->frameBits != 0; ++i, p = previousSlot(p)) {
        room += slots_[p]->frameBits - slots_[p]->headerSideInfo.bitCount();
        oldest = p;
    }
    if (room != 0) {
        for (int k = oldest; k != s; k = nextSlot(k)) {
            const int held = slots_[k]->mainData.bitCount();
            if (room - held >= 0) room -= held;
        }
    }
    FrameSlot& previous = *slots_[previousSlot(s)];
    const bool previousPending = previous.frameBits != 0;
    const bool afterTag = previousPending && previous.tagFrame;
    if ((bitrateMode_ == kMuxModeLargest && header_.id == 1) || afterTag || slots_[s]->tagFrame) {
        // No reservoir: in mode 1 an MPEG-1 stream uses none; the frame after a tag frame must not start
        // inside it, because decoders that recognise the tag skip that frame's bytes entirely; and a tag
        // frame, wherever it lies in the stream, holds its tag in its own frame, where tag readers look.
        putZeroBits(previous.mainData, room);
        return 0;
    }
    // main_data_begin is 9 bits (MPEG-1) or 8 bits wide. The reservoir is also kept within the previous
    // frame's main-data area: a frame whose data starts further back would leave the frame two before it
    // unfilled until one more frame arrives, and the output must run exactly three frames behind.
    int limit = reservoirLimitBits();
    if (previousPending) {
        const int previousArea = previous.frameBits - previous.headerSideInfo.bitCount();
        if (previousArea < limit) limit = previousArea;
    }
    if (room > limit) {
        putZeroBits(previous.mainData, room - limit);
        return limit;
    }
    return room;
}

bool Layer3Repacker::requantize(int s) {
    FrameSlot& slot = *slots_[s];
    // The chunk's room, shared evenly by the granules of the frame.
    int32_t anc[2];
    if (header_.id == 1) {
        anc[0] = chunkBits_ / 2;
        anc[1] = chunkBits_ / 2;
    } else {
        anc[0] = chunkBits_;
        anc[1] = 0;
    }
    // configure reads only the header and side info, so a frame the coder cannot take is declined before its
    // main data is decoded; decodeSpectrum leaves the main data in place for the path that keeps the frame.
    if (requantizer_->configure(header_, sideInfo_, granuleData_, bandTables_, anc, headerSideInfoBits_, channels_) !=
        0)
        return false;
    if (decodeSpectrum() < 0) {
        requantizer_->release();
        return false;
    }
    uint8_t frame[kRequantizedFrameBytes];
    int32_t length = 0;
    const int rc = requantizer_->encode(header_, sideInfo_, granuleData_, bandTables_, msFlags_, isFlags_, anc,
                                        headerSideInfoBits_, frame, &length);
    requantizer_->release();
    const int hsiBytes = headerSideInfoBits_ / 8;
    if (rc != 0 || length < hsiBytes || length > kRequantizedFrameBytes) return false;
    slot.headerSideInfo.reset();
    slot.mainData.reset();
    slot.headerSideInfo.putBytes(frame, hsiBytes);
    slot.mainData.putBytes(frame + hsiBytes, length - hsiBytes);
    // The re-quantised frame's own padding bit sizes it.
    header_.padding = SplitMpegHeader(slot.headerSideInfo.peekAt(0, 32)).padding;
    return true;
}

bool Layer3Repacker::widenReservoir(int s, int deficitBits, int* reservoir) {
    // Per-frame bitrates leave little room behind each frame, so a frame whose main data reaches further
    // back than the room offered (the input's reservoir was larger) can only be kept whole by giving the
    // frame before it, which is not written yet, a higher bitrate: the added area becomes reservoir.
    if (bitrateMode_ != kMuxModeSmallestFitting) return false;
    FrameSlot& previous = *slots_[previousSlot(s)];
    // A tag frame lends no reservoir, however wide: decoders that recognise it skip its bytes, so data
    // started inside it would never be read and the frame after it would decode as silence.
    if (previous.frameBits == 0 || previous.tagFrame) return false;
    if (slots_[s]->tagFrame) return false;  // nor does it borrow one: its tag stays in its own frame
    const int limit = reservoirLimitBits();
    if (limit - *reservoir < deficitBits) return false;
    uint32_t word = 0;
    if (!peek32(previous.headerSideInfo, 0, &word)) return false;
    const int savedPadding = header_.padding;
    header_.padding = SplitMpegHeader(word).padding;
    bool widened = false;
    for (int index = 1; index < 15 && !widened; ++index) {
        const int bitrate = bitrateAt(index);
        if (bitrate == kUnacceptedBitrate) break;
        const int bits = frameBitsAt(bitrate);
        const int extra = bits - previous.frameBits;
        if (extra < deficitBits) continue;
        const int offered = *reservoir + extra < limit ? *reservoir + extra : limit;
        putZeroBits(previous.mainData, *reservoir + extra - offered);
        *reservoir = offered;
        setBitrateIndex(previous.headerSideInfo, index);
        setFrameBits(previous, bits);
        widened = true;
    }
    header_.padding = savedPadding;
    return widened;
}

bool Layer3Repacker::fitLargestFrame(int s, int mainBits, int reservoir, int* need) {
    int largest = 0, index = 0;
    largestBitrate(&largest, &index);
    const int largestBits = frameBitsAt(largest);
    if (*need <= largestBits) return true;
    FrameSlot& slot = *slots_[s];
    const int hsi = slot.headerSideInfo.bitCount();
    // Bits of this frame's run that the largest frame can carry: the reservoir offered plus its own area.
    // The old ancillary bytes go first. When even then the chunk does not fit beside the main data, the
    // frame's audio is coded again in fewer bits; only a frame that cannot be re-quantised loses its chunk,
    // and the main data is never cut.
    const int room = largestBits - hsi + reservoir;
    int keep = room - chunkBits_;
    if (keep < mainBits) {
        if (requantize(s)) {
            slot.requantized = true;
            *need = slot.headerSideInfo.bitCount() + slot.mainData.bitCount() + chunkBits_ - reservoir;
            if (*need < 1) *need = slot.headerSideInfo.bitCount();
            return true;
        }
        slot.chunkDropped = chunkBits_ > 0;
        chunkBits_ = 0;
        keep = room;
    }
    if (keep < mainBits) return false;
    keep -= keep % 8;
    slot.mainData.keepFirst(keep);
    *need = hsi + slot.mainData.bitCount() + chunkBits_ - reservoir;
    if (*need < 1) *need = hsi;
    return true;
}

bool Layer3Repacker::chooseBitrate(int s, int need) {
    FrameSlot& slot = *slots_[s];
    int bitrate = 0, index = 0;
    for (;;) {
        if (bitrateMode_ == kMuxModeSmallestFitting) {
            bitrateForBits(need, &bitrate, &index);
            if (index == 0 || frameBitsAt(bitrate) < need) {
                bitrateMode_ = kMuxModeLargest;
                continue;
            }
        } else if (bitrateMode_ == kMuxModeFixed) {
            bitrate = fixedBitrate_;
            index = fixedBitrateIndex_;
            // Before the stream's bitrate is chosen only an "Info" frame comes here.
            if (index == 0) marginBitrate(&bitrate, &index);
            if (frameBitsAt(bitrate) < need) {
                bitrateMode_ = kMuxModeSmallestFitting;
                continue;
            }
        } else {
            largestBitrate(&bitrate, &index);
        }
        break;
    }
    setBitrateIndex(slot.headerSideInfo, index);
    setFrameBits(slot, frameBitsAt(bitrate));
    return frameBitsAt(bitrate) >= need;
}

int Layer3Repacker::emitReadyFrames(int s, WordBitBuffer& out, int outLimitBits) {
    // A frame is written once the data of the frames after it, up to the one before the newest, fills its
    // area. The newest frame is never written in its own step, and after a write the step stops at the
    // frame just before the newest: the writer holds the two newest frames.
    const int end = s;
    int j = oldestOccupiedFrom(s);
    int writtenBits = 0;
    while (j != s) {
        FrameSlot& frame = *slots_[j];
        if (frame.frameBits == 0) break;
        int64_t sum = frame.headerSideInfo.bitCount();
        for (int k = j; k != end && sum < frame.frameBits; k = nextSlot(k)) sum += slots_[k]->mainData.bitCount();
        if (sum < frame.frameBits) break;
        if (writtenBits + frame.frameBits > outLimitBits) break;  // stays held for the next call
        writtenBits += emitRepacked(j, end, out) * 8;
        j = nextSlot(j);
        if (j == previousSlot(s)) break;
    }
    return writtenBits / 8;
}

int Layer3Repacker::drainRepacked(WordBitBuffer& out, int outLimitBits) {
    const int s = currentSlot_;
    const int p = previousSlot(s);
    if (!occupied(*slots_[p])) return 0;
    int writtenBits = 0;
    for (int k = oldestOccupiedFrom(p); k != s; k = nextSlot(k)) {
        if (writtenBits + slots_[k]->frameBits > outLimitBits) break;
        writtenBits += emitRepacked(k, s, out) * 8;
    }
    return writtenBits / 8;
}

// Writes frame j, filling its area from the data of slots j, j + 1, ... up to but not including end, then
// with zero bits.
int Layer3Repacker::emitRepacked(int j, int end, WordBitBuffer& out) {
    FrameSlot& frame = *slots_[j];
    const int frameBits = frame.frameBits;
    const int start = out.writePos();
    const int hsi = frame.headerSideInfo.bitCount();
    moveBits(frame.headerSideInfo, out, hsi);
    int area = frameBits - hsi;
    for (int k = j; k != end && area > 0; k = nextSlot(k)) area -= moveBits(slots_[k]->mainData, out, area);
    if (area > 0) putZeroBits(out, area);
    // main_data_begin is the first field after the 32 header bits (there is never a CRC here).
    out.putAt(static_cast<uint32_t>(frame.mainDataBeginBits / 8), Layer3MainDataBeginBits(header_.id == 1), start + 32);
    frame.headerSideInfo.reset();
    frame.mainData.reset();
    setFrameBits(frame, 0);
    frame.mainDataBeginBits = 0;
    requantizedFrames_ += frame.requantized ? 1 : 0;
    framesWithoutChunk_ += frame.chunkDropped ? 1 : 0;
    ++framesWritten_;
    frame.tagFrame = false;
    frame.requantized = false;
    frame.chunkDropped = false;
    return frameBits / 8;
}
