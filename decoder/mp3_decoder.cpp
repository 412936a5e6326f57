/*
 * Joins a FrameReader, which holds the input ring, to a Layer3Decoder core that holds the reader's
 * address. Each decode call asks the reader for one frame. If samples were given, the core decodes
 * that frame, and the public frame-info record is refreshed from the reader's header. Sync loss
 * hands out the reservoir's leftover bytes as ancillary data and then fully resets the core, and
 * end of input sets the finished flag. The factories check their parameters and allocate without
 * throwing.
 */
#include "decoder/mp3_decoder.h"

#include <new>

#include "decoder/mp3_decoder_impl.h"

Mp3DecoderImpl::Mp3DecoderImpl(int32_t shift, bool eight, bool monoOut)
    : reader(kInputRingBytes),
      core(&reader, shift, eight, monoOut),
      downsampleShift(shift),
      eightBit(eight),
      mono(monoOut) {}

// Clears the finished flag, empties the input ring, fully resets the core and returns the core's
// status.
OscStatus Mp3DecoderImpl::Reset() {
    finished = false;
    reader.Reset();
    return core.Reset(true);
}

// This wrapper and DecodePcm differ only in the floatOutput flag they pass to Decode.
OscStatus Mp3DecoderImpl::DecodeFloat(float* samples, int32_t capacityBytes, int32_t* byteCount, uint8_t* ancillary,
                                      int32_t* ancillaryCount, int32_t markerScan, uint16_t* marker16,
                                      uint32_t* marker32) {
    return Decode(samples, capacityBytes, byteCount, true, ancillary, ancillaryCount, markerScan, marker16, marker32);
}

OscStatus Mp3DecoderImpl::DecodePcm(void* samples, int32_t capacityBytes, int32_t* byteCount, uint8_t* ancillary,
                                    int32_t* ancillaryCount, int32_t markerScan, uint16_t* marker16,
                                    uint32_t* marker32) {
    return Decode(samples, capacityBytes, byteCount, false, ancillary, ancillaryCount, markerScan, marker16, marker32);
}

OscStatus Mp3DecoderImpl::Decode(void* samples, int32_t capacityBytes, int32_t* byteCount, bool floatOutput,
                                 uint8_t* ancillary, int32_t* ancillaryCount, int32_t markerScan, uint16_t* marker16,
                                 uint32_t* marker32) {
    // Ancillary bytes would have nowhere to go.
    if (ancillaryCount != nullptr && ancillary == nullptr) return OSC_ERR_PARAMETER;
    // Zeroed before any work, so every later return leaves defined counts.
    if (byteCount != nullptr) *byteCount = 0;
    if (ancillaryCount != nullptr) *ancillaryCount = 0;
    OscStatus status = reader.NextFrame();
    if (OscIsUsable(status)) {
        // With a null samples pointer, DecodeFrame is not called, so the reader stays at the
        // frame; the header-based info below is still refreshed.
        if (samples != nullptr) {
            status = core.DecodeFrame(samples, capacityBytes, byteCount, floatOutput, ancillary, ancillaryCount,
                                      markerScan, marker16, marker32);
        }
        // Given the core's status, so crcError and missingMainData describe this frame's decode
        // result.
        RefreshFrameInfo(status);
        return status;
    }
    if (status == OSC_SYNC_EOF) finished = true;
    if (status == OSC_SYNC_LOST) {
        // Must run before the reset, which empties the reservoir that these bytes are taken from.
        core.TakeAncillary(ancillary, ancillaryCount);
        core.Reset(true);
    }
    return status;
}

// Copies the header fields and derives the output ones: a 44100 Hz stream with shift 1 reports
// 22050, and mono mode reports one channel whatever the stream has.
void Mp3DecoderImpl::RefreshFrameInfo(OscStatus status) {
    const MpegHeader& h = reader.header;
    frameInfo.layer = h.layer;
    frameInfo.versionIndex = h.versionIndex;
    frameInfo.bitrate = h.bitrate;
    frameInfo.bitrateIndex = h.bitrateIndex;
    frameInfo.channels = h.channels;
    frameInfo.sampleRate = h.sampleRate;
    frameInfo.outputChannels = mono ? 1 : h.channels;
    frameInfo.outputSampleRate = h.sampleRate >> downsampleShift;
    frameInfo.bitsPerSample = eightBit ? 8 : 16;
    frameInfo.frameBits = h.frameBits;
    frameInfo.frameMs = h.frameMs;
    frameInfo.crcError = status == OSC_INFO_CRC_ERROR ? 1 : 0;
    frameInfo.missingMainData = status == OSC_INFO_NO_MAIN_DATA ? 1 : 0;
}

OscStatus Mp3DecoderCreate(int32_t downsampleShift, bool eightBit, bool mono, Mp3Decoder** out) {
    if (out == nullptr) return OSC_ERR_PARAMETER;
    // The synthesis supports full, half and quarter rate only.
    if (downsampleShift < 0 || downsampleShift > 2) return OSC_ERR_PARAMETER;
    // nothrow makes a failed allocation return null, which becomes OSC_ERR_MEMORY instead of an
    // exception.
    Mp3DecoderImpl* decoder = new (std::nothrow) Mp3DecoderImpl(downsampleShift, eightBit, mono);
    if (decoder == nullptr) return OSC_ERR_MEMORY;
    *out = decoder;
    return OSC_OK;
}

OscStatus Mp3DecoderCreateDefault(Mp3Decoder** out) { return Mp3DecoderCreate(0, false, false, out); }
