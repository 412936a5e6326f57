// The object of one conversion: input and output streams, the five stage objects, the work buffers and
// the stage FIFOs. EngineRun creates one per file on the worker thread: Open, then Process when Open
// succeeded, then always Close.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "decoder/mp3_decoder.h"
#include "decoder/mp3_file_info.h"
#include "engine/end_tags.h"
#include "engine/engine_interface.h"
#include "engine/output_file.h"
#include "engine/stage_fifo.h"
#include "mux/output_tag.h"
#include "mux/side_info_mux.h"
#include "spatial/spatial_encoder.h"
#include "upmix/upmixer.h"

// The values every spatialEncoderEncodeFrame call passes besides its buffers.
struct EncodeCallRecord {
    const float* samples = nullptr;
    int32_t valueCount = 0;
    int32_t sampleRate = 0;
    int32_t inChannels = 6;
    int32_t outChannels = 2;
    int32_t blockMode = 0;
    int32_t delaySamples = 0;
    int32_t downmixOnly = 0;
    int32_t spare1 = 0;
    int32_t spare2 = 0;
};

class ConversionEngine {
public:
    static constexpr int32_t kReadBytes = 8192;
    // A whole read from a frame decides it (see SideInfoMux::findFrame): the read stage always moves on.
    static_assert(kReadBytes >= kMuxDecidingBytes, "a read must decide the frame it starts with");
    static constexpr int32_t kSampleBufferBytes = 32768;
    static constexpr int32_t kChunkBufferBytes = 8192;
    static constexpr int32_t kMuxOutputBytes = 8192;

    // The factory of the multiplexer (createSideInfoMux's form); a test may give another.
    using MuxFactory = int (*)(SideInfoMux** out, int bitrateModeArg);
    explicit ConversionEngine(MuxFactory muxFactory = createSideInfoMux);
    ~ConversionEngine();
    ConversionEngine(const ConversionEngine&) = delete;
    ConversionEngine& operator=(const ConversionEngine&) = delete;

    // 0, 3, 8, 9 or 10.
    int32_t Open(EngineSharedState* shared);
    // 0 (finished or stopped), 4, 5, 6, 7, 8, 11 or 13.
    int32_t Process();
    // Copies the end tags to an output that stays and renames it over the final name, or removes it.
    // 0; 13 when no encoder context existed; 8 when the output could not be finished (a tag could not be
    // read or written; a write, flush, sync, close or the rename failed, or an earlier write had failed
    // unseen): the output is then removed and the final name is left as it was.
    int32_t Close();

    // Stage routines, each 0 or its failure code.
    int32_t DecodeStage(const uint8_t* frame, int32_t bytes, float* pcm, int32_t* outBytes);
    // The upmixed block goes to surroundFifo; *outBytes: its size.
    int32_t UpmixStage(const float* stereo, int32_t bytes, int32_t* outBytes);
    // surround: the block already at the encoder's 16-bit full scale, with room for a whole block.
    int32_t EncodeStage(float* surround, int32_t bytes, uint8_t* chunk, int32_t* chunkBytes);
    int32_t MuxStage(const uint8_t* frame, int32_t frameBytes, const uint8_t* chunk, int32_t chunkBytes,
                     uint8_t* output, int32_t* outBytes);

private:
    int32_t OpenFiles();
    int32_t CopyId3v2Tag();
    bool CopyInputRange(int64_t offset, int64_t bytes);
    bool CopyEndTags();
    int32_t ReadStage(bool pastHalf);
    void NotePassedOver(int32_t frames);
    int64_t MainDataOf(const uint8_t* frame, int32_t frameBytes);
    bool QueueFrame(const uint8_t* bytes, int32_t count, int64_t offset);
    bool EndAudioAt(int64_t position);
    int64_t FramesFrom(int64_t position);
    bool CountFramesLeftOut();
    void RunDecodeStage(int32_t* failure);
    void RunUpmixStage(int32_t* failure);
    void RunEncodeStage(int32_t* failure);
    void RunMuxStage(int32_t* failure);
    int64_t PercentOf(int64_t position) const;
    int32_t EndOfFileOr(int32_t code, int64_t position) const;
    int32_t Fail(int32_t code);
    bool WriteOutput(const void* bytes, size_t count);
    bool RewriteStreamTag();

    struct CloseStream {
        void operator()(FILE* stream) const { std::fclose(stream); }
    };

    // Each stage object is released by its own subsystem's release or destroy function.
    std::unique_ptr<FILE, CloseStream> inputFile;
    FILE* outputFile = nullptr;  // the stream of `output` while it is open; `output` closes it
    std::unique_ptr<Mp3Decoder, Mp3DecoderDeleter> decoder;
    std::unique_ptr<Mp3FileInfo, Mp3FileInfoDeleter> fileInfo;
    std::unique_ptr<Upmixer> upmixer;
    EngineSharedState* shared = nullptr;  // the handle's; not owned
    std::unique_ptr<SpatialEncoderContext, SpatialEncoderDeleter> encoder;
    EncodeCallRecord encodeCall;
    MuxFactory createMux;
    std::unique_ptr<SideInfoMux, SideInfoMuxDeleter> mux;

    alignas(16) uint8_t readBuffer[kReadBytes];
    alignas(16) float pcmBuffer[kSampleBufferBytes / 4];
    alignas(16) float surroundBuffer[kSampleBufferBytes / 4];
    alignas(16) uint8_t chunkBuffer[kChunkBufferBytes];
    alignas(16) uint8_t muxOutputBuffer[kMuxOutputBytes];

    int32_t upmixRequestBytes = 0;
    int32_t encodeBlockBytes = 0;

    int32_t inputEnded = 0;
    int32_t decoderDone = 0;
    int32_t upmixDone = 0;
    int32_t encoderDone = 0;
    int32_t muxDone = 0;

    StageFifo frameFifo;
    StageFifo pcmFifo;
    StageFifo surroundFifo;
    StageFifo chunkFifo;
    StageFifo muxFrameFifo;
    // Where the main data of a frame lies (MainDataOf): in the frames queued before it or its own; in frames
    // passed over (lost to damage); before the stream, which began after the start of its main data (a
    // stream cut out of a longer one).
    static constexpr int64_t kMainDataHeld = 0;
    static constexpr int64_t kMainDataLost = 1;
    static constexpr int64_t kMainDataBeforeStream = 2;
    // Where each record of frameFifo comes from, in the same order: its input offset (where the decoder is),
    // and where its main data lies.
    struct FrameOrigin {
        int64_t offset = 0;
        int64_t mainData = kMainDataHeld;
    };
    StageFifo frameOriginFifo;
    // Bytes of main-data area queued since the last frames passed over, while the main data of a frame to
    // come can still reach back past them into the bytes lost; -1 when it cannot.
    int32_t mainDataSinceLoss = -1;
    // Bytes of main-data area queued since the stream began (at the input's first frame, or again after a
    // Xing/Info or VBRI frame, whose own area lends nothing), until a frame with audio data finds all of its
    // main data in them (-1 from then on): the frames before it whose main data began before the stream are
    // left out.
    int32_t mainDataSinceStart = 0;
    // Whether a frame was queued since the stream began (a tag frame that began it again is not counted).
    bool queuedSinceStart = false;
    // The decoder answers for the frame fed before the current one: whether that one's main data lay before
    // the stream, so that its answer may be missing main data.
    bool previousFedBeforeStream = false;
    bool answerMayLackMainData = false;

    // Sizes and positions are 64-bit: the percentage rules multiply them by 100.
    int64_t inputSize = 0;
    int64_t inputPosition = 0;  // the read position: progress
    // Input bytes the decoder has consumed (the end of its last frame): the 95 % rule is measured here, one
    // read behind the read position.
    int64_t consumedPosition = 0;
    EndTags endTags;  // endTags.audioEnd: the reads stop there; the 95 % rule and progress count to it

    int32_t samplesPerFrame = 1152;
    std::string inputName;
    std::string outputName;  // the name given; the conversion keeps its own copy
    OutputFile output;       // the temporary file behind outputFile, renamed over the final name by Close
    dev_t inputDevice = 0;   // identity of the opened input: the output is never renamed over it
    ino_t inputInode = 0;
    int64_t muxBytesWritten = 0;
    // Frame accounting for the losses reported: frames the read stage queued for the multiplexer, frames the
    // multiplexer took, frames of the stream the read stage passed over, where the reads stopped early (-1:
    // they did not), and the engine's count of frames left out once the conversion ends.
    int64_t framesQueued = 0;
    int64_t framesTaken = 0;
    int64_t framesPassedOver = 0;
    int64_t unreadFrom = -1;
    int32_t framesLeftOut = 0;
    bool keepOutput = false;  // set by Process: finished, failed past 95 %, or stopped past 95 %, with frames written
    bool writeFailed = false;

    // The stream's tag frame (Xing/Info or VBRI) is written claiming nothing and rewritten at Close to
    // describe the frames written; streamStart is its place in the output (-1: not known).
    OutputTagTracker outputTag;
    int64_t streamStart = -1;
};
