#include "engine/conversion_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "decoder/mp3_decoder.h"
#include "decoder/mp3_file_info.h"
#include "decoder/mpeg_frame_format.h"
#include "kernels/vector_kernels.h"
#include "mux/side_info_mux.h"
#include "mux/side_info_scanner.h"
#include "spatial/spatial_encoder.h"
#include "upmix/upmixer.h"

namespace {

constexpr int32_t kId3v2HeaderBytes = 10;
constexpr int32_t kId3v2FooterBytes = 10;
constexpr uint8_t kId3v24 = 4;  // the major version from which flag 0x10 announces a footer
constexpr uint8_t kId3v2FooterFlag = 0x10;
constexpr int32_t kTagCopyPiece = 65536;
constexpr int32_t kMinimumInputBytes = 8192;
// The largest Layer III frame (MPEG-1, 32 kHz, 320 kbit/s, padded).
constexpr int32_t kLargestFrameBytes = kMuxMinOutputBytes;
// main_data_begin reaches back at most this many bytes (9 bits).
constexpr int32_t kLargestMainDataBegin = 511;
// Spatial encoder settings of this program: stream kind 2 with a downmix gain of -1 dB.
constexpr int32_t kStreamKind = 2;
constexpr double kDownmixGainDb = -1.0;
// Factory argument of the multiplexer: one bitrate fixed at the first frame for constant-bitrate input,
// the smallest fitting bitrate per frame for variable-bitrate input.
constexpr int32_t kMuxModeVariable = 0;
constexpr int32_t kMuxModeConstant = 1;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Runs a factory that hands its object out through a pointer to a pointer, gives what it stored (if anything)
// to `owner`, and returns the factory's result.
template <class T, class Deleter, class Factory>
auto CreateOwned(std::unique_ptr<T, Deleter>& owner, Factory factory) {
    T* created = nullptr;
    const auto result = factory(&created);
    owner.reset(created);
    return result;
}

}  // namespace

ConversionEngine::ConversionEngine(MuxFactory muxFactory) : createMux(muxFactory) {
    std::memset(readBuffer, 0, sizeof readBuffer);
    std::memset(pcmBuffer, 0, sizeof pcmBuffer);
    std::memset(surroundBuffer, 0, sizeof surroundBuffer);
    std::memset(chunkBuffer, 0, sizeof chunkBuffer);
    std::memset(muxOutputBuffer, 0, sizeof muxOutputBuffer);
}

// Close closes and destroys everything Open creates; should a caller skip it, each stream and stage object
// still goes with its owner (an output not committed is removed).
ConversionEngine::~ConversionEngine() = default;

int32_t ConversionEngine::Open(EngineSharedState* sharedState) {
    shared = sharedState;
    {
        EngineLockGuard guard(shared->lock);
        shared->status = EngineStatusInitialising;
        shared->command = EngineCommandNone;
        shared->percent = 0;
        shared->framesLeftOut = 0;
        shared->framesWithoutChunk = 0;
        inputName = shared->inputName;
        outputName = shared->outputName;
    }
    return OpenFiles();
}

int32_t ConversionEngine::OpenFiles() {
    // Refuse before anything is opened: an input that is no regular file; an existing output that is no
    // regular file (a FIFO would block the open for ever, a device or directory is no place for a file);
    // an output that is the input itself, by any path or link.
    struct stat inputStat;
    const bool inputSeen = stat(inputName.c_str(), &inputStat) == 0;
    if (inputSeen && !S_ISREG(inputStat.st_mode)) return EngineResultFileIo;
    std::string finalPath;
    bool replacing = false;
    mode_t keepMode = 0;
    if (CheckOutputName(outputName, &finalPath, &replacing, &keepMode) != OutputNameCheck::Usable)
        return EngineResultInit;
    struct stat outputStat;
    if (inputSeen && replacing && stat(finalPath.c_str(), &outputStat) == 0 && SameFile(inputStat, outputStat))
        return EngineResultFileIo;

    {
        SideInfoScanner scanner;
        if (scanner.scanFileForSideInfo(inputName.c_str())) return EngineResultAlreadyConverted;
    }

    inputSize = kMinimumInputBytes;
    inputPosition = 0;
    inputFile.reset(std::fopen(inputName.c_str(), "rb"));
    if (inputFile == nullptr) return EngineResultFileIo;
    // The input may have changed between the check and the open: check the stream itself again.
    struct stat openedInput;
    if (fstat(fileno(inputFile.get()), &openedInput) != 0 || !S_ISREG(openedInput.st_mode)) return EngineResultFileIo;
    inputDevice = openedInput.st_dev;
    inputInode = openedInput.st_ino;

    // The output is written to a new file beside the final one; the final name is touched only by the
    // rename in Close, when the conversion keeps its output.
    if (!output.Create(finalPath, replacing, keepMode)) return EngineResultInit;
    outputFile = output.Stream();

    if (fseeko(inputFile.get(), 0, SEEK_END) != 0) return EngineResultFileIo;
    int64_t size = ftello(inputFile.get());
    if (size < 0 || fseeko(inputFile.get(), 0, SEEK_SET) != 0) return EngineResultFileIo;
    if (size < kMinimumInputBytes) return EngineResultFileIo;
    inputSize = size;
    inputPosition = 0;
    {
        EngineLockGuard guard(shared->lock);
        shared->percent = 0;
    }

    if (!OscIsUsable(CreateOwned(decoder, Mp3DecoderCreateDefault))) return EngineResultInit;
    if (!OscIsUsable(CreateOwned(fileInfo, Mp3FileInfoCreate))) return EngineResultInit;

    int32_t tagResult = CopyId3v2Tag();
    if (tagResult != EngineResultOk) return tagResult;
    // Tags at the end (ID3v1, APE) are not audio: the reads stop before them.
    if (!FindEndTags(inputFile.get(), inputSize, inputPosition, &endTags)) return EngineResultFileIo;

    uint8_t probe[kReadBytes];
    size_t probeBytes = std::fread(probe, 1, sizeof probe, inputFile.get());
    if (std::ferror(inputFile.get())) return EngineResultFileIo;
    if (fseeko(inputFile.get(), -static_cast<off_t>(probeBytes), SEEK_CUR) != 0) return EngineResultFileIo;
    uint32_t streamSize = inputSize > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(inputSize);
    if (!fileInfo->Probe(probe, static_cast<uint32_t>(probeBytes), streamSize)) return EngineResultInit;
    const Mp3FileInfoRecord* info = fileInfo->GetInfo();

    encodeCall = EncodeCallRecord();
    encodeCall.sampleRate = info->sampleRate;

    if (info->channels != 2) return EngineResultWrongInput;
    if (info->bitrate < 128000) return EngineResultWrongInput;
    if (info->isVbr == 0 && info->bitrate > 192000) return EngineResultWrongInput;
    if (info->sampleRate != 44100) return EngineResultWrongInput;

    if (CreateOwned(encoder, spatialEncoderCreate) != 0) return EngineResultInit;
    if (spatialEncoderInit(encoder.get(), info->sampleRate, 6, 2, 0, 0, 0, kStreamKind, kDownmixGainDb) != 1)
        return EngineResultInit;

    const int32_t muxMode = info->isVbr != 0 ? kMuxModeVariable : kMuxModeConstant;
    if (CreateOwned(mux, [this, muxMode](SideInfoMux** out) { return createMux(out, muxMode); }) < 0)
        return EngineResultInit;

    // Reading starts at the first frame header; junk before it reaches neither pipeline nor output. Frames
    // of the stream passed over before it are frames left out. A stream whose first frame the probe's bytes
    // do not confirm is no stream: nothing is converted on a guess.
    const FrameSearch first = mux->findFrame(probe, static_cast<int32_t>(probeBytes), false);
    if (!mux->streamKnown()) return EngineResultInit;
    NotePassedOver(first.passedOver);
    if (first.offset > 0 && fseeko(inputFile.get(), first.offset, SEEK_CUR) != 0) return EngineResultFileIo;
    consumedPosition = ftello(inputFile.get());
    if (consumedPosition < 0) return EngineResultFileIo;

    try {
        upmixer = std::make_unique<Upmixer>();
    } catch (const std::bad_alloc&) {
        return EngineResultInit;
    }
    int32_t firstRequest = 0;
    if (upmixer->Init(&firstRequest) != 0) return EngineResultInit;
    upmixRequestBytes = 4 * firstRequest;
    samplesPerFrame = info->sampleRate > 24000 ? 1152 : 576;
    encodeBlockBytes = 4 * 6 * samplesPerFrame;

    frameFifo.threshold = 1;
    pcmFifo.threshold = upmixRequestBytes;
    surroundFifo.threshold = encodeBlockBytes;
    chunkFifo.threshold = 1;
    muxFrameFifo.threshold = 1;
    return EngineResultOk;
}

// An ID3v2 tag at the start is copied unchanged: 10 header bytes plus the syncsafe size of bytes 6..9, and
// the 10-byte footer that an ID3v2.4 tag announces with flag 0x10 (readers that honour the flag skip it
// too, so the stream must start after it). A tag that claims more bytes than the file holds is refused
// rather than copied past the end.
int32_t ConversionEngine::CopyId3v2Tag() {
    uint8_t header[kId3v2HeaderBytes];
    size_t got = std::fread(header, 1, sizeof header, inputFile.get());
    if (std::ferror(inputFile.get())) return EngineResultFileIo;
    if (fseeko(inputFile.get(), 0, SEEK_SET) != 0) return EngineResultFileIo;
    if (got < 3 || std::memcmp(header, "ID3", 3) != 0) return EngineResultOk;
    if (got < sizeof header) return EngineResultFileIo;
    int64_t tagBytes = kId3v2HeaderBytes + (static_cast<int64_t>(header[6]) << 21) +
                       (static_cast<int64_t>(header[7]) << 14) + (static_cast<int64_t>(header[8]) << 7) + header[9];
    if (header[3] >= kId3v24 && (header[5] & kId3v2FooterFlag) != 0) tagBytes += kId3v2FooterBytes;
    if (tagBytes > inputSize) return EngineResultFileIo;
    inputPosition = tagBytes;
    return CopyInputRange(0, tagBytes) ? EngineResultOk : EngineResultFileIo;
}

// Copies input bytes unchanged to the output, in pieces; the input is left right after them.
bool ConversionEngine::CopyInputRange(int64_t offset, int64_t bytes) {
    if (fseeko(inputFile.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    std::vector<uint8_t> piece(static_cast<size_t>(bytes < kTagCopyPiece ? bytes : kTagCopyPiece));
    int64_t left = bytes;
    while (left > 0) {
        size_t want = left < kTagCopyPiece ? static_cast<size_t>(left) : kTagCopyPiece;
        if (std::fread(piece.data(), 1, want, inputFile.get()) != want) return false;
        if (!WriteOutput(piece.data(), want)) return false;
        left -= static_cast<int64_t>(want);
    }
    return true;
}

// The tags after the audio, in the input's order: the APE tags, then the ID3v1 tag.
bool ConversionEngine::CopyEndTags() {
    if (endTags.apeBytes > 0 && !CopyInputRange(endTags.apeOffset, endTags.apeBytes)) return false;
    if (endTags.hasId3v1 && !CopyInputRange(inputSize - kId3v1TagBytes, kId3v1TagBytes)) return false;
    return true;
}

bool ConversionEngine::WriteOutput(const void* bytes, size_t count) {
    if (count == 0) return true;
    if (std::fwrite(bytes, 1, count, outputFile) != count) {
        writeFailed = true;
        return false;
    }
    return true;
}

// Percent of the input up to the end of its audio (tags after it are not converted, only copied).
int64_t ConversionEngine::PercentOf(int64_t position) const {
    return endTags.audioEnd > 0 ? position * 100 / endTags.audioEnd : 0;
}

// A failure at an input position in the last 5 % counts as the end of the file.
int32_t ConversionEngine::EndOfFileOr(int32_t code, int64_t position) const {
    return PercentOf(position) > 95 ? EngineResultEndOfFile : code;
}

int32_t ConversionEngine::Fail(int32_t code) {
    // A failure in the last 5 % keeps what was converted, but only if anything was: an output without a
    // single frame is no conversion. The end-of-file failure comes from the decode stage only.
    if (code == EngineResultEndOfFile) {
        keepOutput = muxBytesWritten > 0;
        if (!keepOutput) code = EngineResultDecode;
        if (keepOutput && !CountFramesLeftOut()) {
            keepOutput = false;
            code = EngineResultMux;
        }
    }
    EngineLockGuard guard(shared->lock);
    shared->status = EngineStatusError;
    return code;
}

int32_t ConversionEngine::Process() {
    {
        EngineLockGuard guard(shared->lock);
        shared->status = EngineStatusConverting;
    }
    bool pastHalf = false;
    for (;;) {
        if (inputEnded != 0) {
            frameFifo.ended = 1;
            muxFrameFifo.ended = 1;
        } else if (frameFifo.fill < frameFifo.threshold || muxFrameFifo.fill < muxFrameFifo.threshold) {
            int32_t result = ReadStage(pastHalf);
            if (result != EngineResultOk) return Fail(result);
        }
        if (inputPosition > endTags.audioEnd / 2) pastHalf = true;

        int32_t failure = EngineResultOk;
        RunDecodeStage(&failure);
        if (failure == EngineResultOk) RunUpmixStage(&failure);
        if (failure == EngineResultOk) RunEncodeStage(&failure);
        if (failure == EngineResultOk) RunMuxStage(&failure);
        if (failure != EngineResultOk) return Fail(failure);

        int32_t command;
        {
            EngineLockGuard guard(shared->lock);
            command = shared->command;
        }
        // A stop keeps the output only when it came in the last 5 % of the input.
        if (command == EngineCommandStop) {
            keepOutput = muxBytesWritten > 0 && PercentOf(consumedPosition) > 95;
            EngineLockGuard guard(shared->lock);
            shared->status = EngineStatusStopped;
            shared->command = EngineCommandNone;
            return EngineResultOk;
        }
        if (command == EngineCommandPause) {
            {
                EngineLockGuard guard(shared->lock);
                shared->status = EngineStatusPaused;
                shared->command = EngineCommandNone;
            }
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                EngineLockGuard guard(shared->lock);
                if (shared->command == EngineCommandResume) {
                    shared->status = EngineStatusConverting;
                    shared->command = EngineCommandNone;
                    break;
                }
                if (shared->command == EngineCommandStop) {
                    keepOutput = muxBytesWritten > 0 && PercentOf(consumedPosition) > 95;
                    shared->status = EngineStatusStopped;
                    shared->command = EngineCommandNone;
                    return EngineResultOk;
                }
            }
        }
        if (muxDone != 0) {
            if (muxBytesWritten == 0 || !CountFramesLeftOut()) return Fail(EngineResultMux);
            keepOutput = true;
            EngineLockGuard guard(shared->lock);
            shared->percent = 100;
            shared->status = EngineStatusFinished;
            return EngineResultOk;
        }
    }
}

// Reads up to 8192 bytes and cuts them into frames for both frame FIFOs; bytes after the last frame cut are
// read again by the next read. At the end of the input a last frame its bytes stop short of goes padded with
// zeros, and bytes that are no frame go nowhere. A read that cuts nothing and leaves the read position where
// it was would be made again for ever: the finder decides every frame with a whole read after it, and every
// frame at the end of the input, so that is a fault of the finder, and it fails the conversion.
int32_t ConversionEngine::ReadStage(bool pastHalf) {
    const int64_t readStart = ftello(inputFile.get());
    if (readStart < 0) return EngineResultFileIo;
    // The reads stop where the audio ends: the tags after it are copied whole by Close, never cut into
    // records.
    const int64_t left = endTags.audioEnd - readStart;
    const size_t want = left <= 0 ? 0 : (left < kReadBytes ? static_cast<size_t>(left) : kReadBytes);
    const size_t got = want > 0 ? std::fread(readBuffer, 1, want, inputFile.get()) : 0;
    if (std::ferror(inputFile.get())) return EngineResultFileIo;
    // Fewer bytes than the input had when it was opened: it shrank while being converted.
    if (got < want) return EngineResultFileIo;
    // A read cut short by the end of the audio ends the input, as end of file would; a read that ends
    // exactly there is followed by one of nothing.
    inputEnded = want < static_cast<size_t>(kReadBytes) ? 1 : 0;

    int32_t remaining = static_cast<int32_t>(got);
    int32_t offset = 0;
    bool trailing = false;  // the rest of the read is no frame (and at the end of the input, no record)
    while (remaining > 0) {
        const FrameSearch found = mux->findFrame(readBuffer + offset, remaining, inputEnded != 0);
        NotePassedOver(found.passedOver);
        if (found.offset < 0) {
            // No header in the rest of the read: junk, passed over like any other. Its last four bytes are
            // read again, since a header may start in them (the finder sees none there); at the end of the
            // input it is no record.
            if (inputEnded != 0) {
                trailing = true;
                break;
            }
            const int32_t keep = remaining < 4 ? remaining : 4;
            offset += remaining - keep;
            remaining = keep;
            break;
        }
        offset += found.offset;
        remaining -= found.offset;
        // Whether it is whole shows only in the bytes after the read: the next read starts with it. At the end
        // of the input there are none; the finder decides everything there.
        if (!found.decided) {
            if (inputEnded != 0) return EngineResultMux;
            break;
        }
        if (found.frameBytes < 4) {
            // A frame of another stream (the finder passes over free-format words itself) fails the input
            // once past its first half.
            if (pastHalf) {
                if (!EndAudioAt(readStart + offset)) return EngineResultSplit;
                trailing = true;
                break;
            }
            // Only the word is skipped, and the search goes on right after its first byte.
            offset += 1;
            remaining -= 1;
            continue;
        }
        if (found.cutAtEnd) {
            // The input ends inside its last frame (a download cut off; some encoders write the last frame
            // a byte short): it goes on padded with zero bytes to its length, as one of the frames the
            // multiplexer holds at the end and never writes, so the frames before it are written as those of
            // the whole file are. The parser gives no frame longer than the largest; one would be a fault.
            if (found.frameBytes > kLargestFrameBytes) return EngineResultMux;
            uint8_t last[kLargestFrameBytes] = {};
            std::memcpy(last, readBuffer + offset, static_cast<size_t>(remaining));
            if (!QueueFrame(last, found.frameBytes, readStart + offset)) return EngineResultUnknown;
            offset += remaining;
            remaining = 0;
            break;
        }
        if (!QueueFrame(readBuffer + offset, found.frameBytes, readStart + offset)) return EngineResultUnknown;
        offset += found.frameBytes;
        remaining -= found.frameBytes;
        // The next read starts with the bytes left, unless they may hold a whole frame; at the end of the
        // input every whole frame is cut.
        if (inputEnded == 0 && remaining < found.frameBytes) break;
    }

    if (!trailing && inputEnded == 0 && remaining > 0 &&
        fseeko(inputFile.get(), -static_cast<off_t>(remaining), SEEK_CUR) != 0)
        return EngineResultFileIo;

    int64_t position = ftello(inputFile.get());
    if (position < 0) return EngineResultFileIo;
    if (inputEnded == 0 && position == readStart) return EngineResultMux;
    inputPosition = position;
    // (An end tag that claims the whole file leaves no audio: nothing to count, and nothing is read.)
    float ratio =
        endTags.audioEnd > 0 ? static_cast<float>(inputPosition) / static_cast<float>(endTags.audioEnd) : 1.0f;
    if (ratio > 0.99f) ratio = 0.99f;
    EngineLockGuard guard(shared->lock);
    shared->percent = static_cast<int32_t>(ratio * 100.0f);
    return EngineResultOk;
}

// A header the parser refuses at `position`, past the first half of the input. In the last 5 % it is taken
// for data after the audio: the input ends there and every frame before it is still converted (true).
// Earlier it is a failure of the input (false).
bool ConversionEngine::EndAudioAt(int64_t position) {
    if (PercentOf(position) <= 95) return false;
    inputEnded = 1;
    unreadFrom = position;
    return true;
}

// Frames of the stream in the input from `position` to the end of the audio: those a conversion that
// ends early never reads, found as the read stage finds them (frames cut short counted, and a last frame
// cut short as one). Moves the input's read position. -1 when a read of them would not move on, or the
// finder leaves a frame undecided at the end of the audio (faults of the finder, as in the read stage).
int64_t ConversionEngine::FramesFrom(int64_t position) {
    int64_t frames = 0;
    while (position < endTags.audioEnd) {
        const int64_t left = endTags.audioEnd - position;
        const size_t want = left < kReadBytes ? static_cast<size_t>(left) : kReadBytes;
        if (fseeko(inputFile.get(), static_cast<off_t>(position), SEEK_SET) != 0) break;
        const int32_t count = static_cast<int32_t>(std::fread(readBuffer, 1, want, inputFile.get()));
        // The end of the audio, or of what can be read.
        const bool ends = want == static_cast<size_t>(left) || count < static_cast<int32_t>(want);
        int32_t offset = 0;
        int32_t resume = 0;  // where the next piece starts
        for (;;) {
            const FrameSearch found = mux->findFrame(readBuffer + offset, count - offset, ends);
            frames += found.passedOver;
            if (found.offset < 0) {
                resume = count - offset > 4 ? count - 4 : offset;
                break;
            }
            offset += found.offset;
            if (!found.decided) {
                if (ends) return -1;
                resume = offset;
                break;
            }
            if (found.frameBytes < 4) {
                offset += 1;
                continue;
            }
            ++frames;
            if (found.cutAtEnd) break;
            offset += found.frameBytes;
        }
        if (ends) break;
        if (resume <= 0) return -1;
        position += resume;
    }
    return frames;
}

// Input frames that will not reach the output, besides those the multiplexer drops and those it holds at
// the end: frames queued but never taken by the multiplexer (refused, or still queued when a failure ends
// the conversion), frames the read stage passed over, and frames the input holds after the point where the
// conversion stopped reading it. False when those could not be counted.
bool ConversionEngine::CountFramesLeftOut() {
    int64_t lost = framesQueued - framesTaken + framesPassedOver;
    if (unreadFrom < 0 && inputEnded == 0) unreadFrom = ftello(inputFile.get());
    if (unreadFrom >= 0) {
        const int64_t unread = FramesFrom(unreadFrom);
        if (unread < 0) return false;
        lost += unread;
    }
    framesLeftOut = lost > INT32_MAX ? INT32_MAX : static_cast<int32_t>(lost);
    return true;
}

// Frames of the stream passed over: counted as left out, and the main data of the frames after them may
// have begun in them. Before any frame of the stream is queued (at the input's start, or right after a
// Xing/Info or VBRI frame that began the stream again) they lie before the stream, as junk does: a frame
// whose main data began in them is one whose main data began before the stream.
void ConversionEngine::NotePassedOver(int32_t frames) {
    if (frames <= 0) return;
    framesPassedOver += frames;
    if (queuedSinceStart) mainDataSinceLoss = 0;
}

// Where the main data of a frame about to be queued lies; called for every frame, in order. It is lost when
// its main_data_begin reaches back past the main-data areas of the frames queued since frames were passed
// over. Before the stream: at the stream's start, before any frame with audio data has found all of its main
// data in the areas queued since (the decoder's reservoir), its main_data_begin reaches back past all of them.
// That is the first frame of a stream cut out of a longer one (at times the next one or two): the decoder
// conceals it and the multiplexer drops it, and the conversion goes on. Once a frame has found its main data,
// a frame whose main data is missing is damage. A Xing/Info or VBRI frame begins the stream again: it lends
// no reservoir, and one inside the stream is the head of a file joined after another (a piece cut out of a
// longer one, as often as not), so the frames after it whose main data begins before it are left out as at
// the input's start, whatever was lost before it.
int64_t ConversionEngine::MainDataOf(const uint8_t* frame, int32_t frameBytes) {
    const int32_t begin = Layer3MainDataBeginAt(frame, frameBytes);
    const int32_t areaBytes = frameBytes - Layer3SideInfoEnd(MpegHeaderWordAt(frame));
    const int32_t area = areaBytes > 0 ? areaBytes : 0;
    int64_t where = kMainDataHeld;
    if (mainDataSinceLoss >= 0) {
        if (begin > mainDataSinceLoss) where = kMainDataLost;
        mainDataSinceLoss += area;
        if (where == kMainDataLost || mainDataSinceLoss >= kLargestMainDataBegin) mainDataSinceLoss = -1;
    }
    if (mainDataSinceStart >= 0) {
        if (begin > mainDataSinceStart) {
            if (where == kMainDataHeld) where = kMainDataBeforeStream;
        } else if (Layer3AudioBitsAt(frame, frameBytes) > 0) {
            // (A frame without audio data does not end the stream's start.)
            mainDataSinceStart = -1;
        }
        if (mainDataSinceStart >= 0) mainDataSinceStart = std::min(mainDataSinceStart + area, kLargestMainDataBegin);
    }
    if (Layer3TagFrameAt(frame, frameBytes)) {
        mainDataSinceStart = 0;
        mainDataSinceLoss = -1;
        queuedSinceStart = false;
    } else {
        queuedSinceStart = true;
    }
    return where;
}

// Both frame FIFOs get the frame; the decoder's side also gets where it comes from and where its main data
// lies.
bool ConversionEngine::QueueFrame(const uint8_t* bytes, int32_t count, int64_t offset) {
    const FrameOrigin origin{offset, MainDataOf(bytes, count)};
    if (StageFifo::kCapacity - frameOriginFifo.fill < static_cast<int32_t>(sizeof origin)) return false;
    frameOriginFifo.Write(reinterpret_cast<const uint8_t*>(&origin), sizeof origin);
    if (!frameFifo.WriteRecord(bytes, count) || !muxFrameFifo.WriteRecord(bytes, count)) return false;
    ++framesQueued;
    return true;
}

void ConversionEngine::RunDecodeStage(int32_t* failure) {
    if (decoderDone != 0) {
        frameFifo.threshold = 0;
        pcmFifo.ended = 1;
        return;
    }
    frameFifo.threshold = 1;
    if ((frameFifo.fill > 0 || frameFifo.ended != 0) && pcmFifo.fill < pcmFifo.threshold) {
        FrameOrigin origin{consumedPosition, 0};
        if (frameFifo.fill > 0) frameOriginFifo.Read(reinterpret_cast<uint8_t*>(&origin), sizeof origin);
        const int64_t frameStart = origin.offset;
        int32_t frameBytes = frameFifo.ReadRecord(readBuffer);
        // A frame whose main data began in a frame passed over cannot be decoded: its main data is missing.
        // It is placed where it ends, as a frame the decoder refuses is (that answer comes one frame late).
        if (origin.mainData == kMainDataLost) {
            *failure = EndOfFileOr(EngineResultDecode, frameStart + frameBytes);
            return;
        }
        // One whose main data lies before the stream is decoded all the same: its bytes are main data of the
        // frames after it. The decoder conceals it, one frame late, and the multiplexer drops it.
        answerMayLackMainData = previousFedBeforeStream;
        previousFedBeforeStream = origin.mainData == kMainDataBeforeStream;
        // The decoder writes straight into the PCM FIFO when a whole sample buffer's room is in one piece.
        RingRegions room;
        const bool inPlace = pcmFifo.Reserve(kSampleBufferBytes, &room) == kSampleBufferBytes && room.secondBytes == 0;
        float* pcm = inPlace ? reinterpret_cast<float*>(room.first) : pcmBuffer;
        int32_t pcmBytes = 0;
        // A failing frame is placed by where it starts in the input, not by how far the reads have got.
        if (DecodeStage(readBuffer, frameBytes, pcm, &pcmBytes) != EngineResultOk) {
            *failure = EndOfFileOr(EngineResultDecode, frameStart);
            return;
        }
        consumedPosition = frameStart + frameBytes;
        if (inPlace) {
            pcmFifo.Commit(pcmBytes);
        } else {
            pcmFifo.Write(reinterpret_cast<const uint8_t*>(pcmBuffer), pcmBytes);
        }
    }
    if (pcmFifo.fill >= pcmFifo.threshold) frameFifo.threshold = 0;

    if (frameFifo.fill == 0 && frameFifo.ended == 0 && inputEnded != 0) {
        decoder->SetEndOfInput();
        int32_t pcmBytes = 0;
        DecodeStage(readBuffer, 0, pcmBuffer, &pcmBytes);
        decoderDone = decoder->IsFinished() ? 1 : 0;
    }
}

int32_t ConversionEngine::DecodeStage(const uint8_t* frame, int32_t bytes, float* pcm, int32_t* outBytes) {
    *outBytes = 0;
    if (bytes <= 0) {
        decoder->SetEndOfInput();
        decoderDone = 1;
        return EngineResultOk;
    }
    decoder->Feed(frame, bytes);
    int32_t decoded = 0;
    uint16_t marker16 = 0;
    OscStatus status = decoder->DecodeFloat(pcm, kSampleBufferBytes, &decoded, nullptr, nullptr, 0, &marker16, nullptr);
    // While input remains only a clean frame or the first call's sync search pass (ISO/IEC 11172-3
    // frames with a CRC error or missing main data end the conversion), but for the concealed frames at the
    // stream's start whose main data lay before it.
    const bool leftOut = status == OSC_INFO_NO_MAIN_DATA && answerMayLackMainData;
    if (status != OSC_OK && status != OSC_SYNC_SEARCHED && !leftOut && inputEnded == 0) return EngineResultDecode;
    if (decoded > 0) {
        *outBytes = decoded;
        encodeBlockBytes = 3 * decoded;
    }
    decoderDone = decoder->IsFinished() ? 1 : 0;
    return EngineResultOk;
}

void ConversionEngine::RunUpmixStage(int32_t* failure) {
    if (upmixDone != 0) {
        pcmFifo.threshold = 0;
        surroundFifo.ended = 1;
        return;
    }
    pcmFifo.threshold = upmixRequestBytes;
    if ((pcmFifo.fill >= upmixRequestBytes || pcmFifo.ended != 0) && surroundFifo.fill < surroundFifo.threshold) {
        // The upmixer copies what it is given into its own buffers, so a request that lies in one piece of
        // the FIFO goes straight from there; one that wraps round is gathered first.
        RingRegions held;
        const float* stereo = pcmBuffer;
        int32_t bytes = pcmFifo.Peek(upmixRequestBytes, &held);
        if (held.secondBytes == 0 && bytes > 0) {
            stereo = reinterpret_cast<const float*>(held.first);
        } else {
            bytes = pcmFifo.Read(reinterpret_cast<uint8_t*>(pcmBuffer), upmixRequestBytes);
        }
        int32_t surroundBytes = 0;
        const int32_t result = UpmixStage(stereo, bytes, &surroundBytes);
        if (stereo != pcmBuffer) pcmFifo.Consume(bytes);
        if (result != EngineResultOk) {
            *failure = EngineResultUpmix;
            return;
        }
    }
    if (surroundFifo.fill >= surroundFifo.threshold) pcmFifo.threshold = 0;
}

// The engine gives the upmixer exactly the floats it last asked for (fewer only at the end of the
// stream) and does not look at the consumed count.
int32_t ConversionEngine::UpmixStage(const float* stereo, int32_t bytes, int32_t* outBytes) {
    *outBytes = 0;
    int32_t consumed = 0;
    int32_t nextRequest = upmixRequestBytes / 4;
    int32_t outFloats = 0;
    int32_t finished = 0;
    int32_t result =
        upmixer->Process(bytes > 0 ? stereo : nullptr, bytes / 4, &consumed, &nextRequest, &outFloats, &finished);
    if (result != 0) return EngineResultUpmix;
    if (finished != 0) upmixDone = 1;
    upmixRequestBytes = 4 * nextRequest;
    pcmFifo.threshold = upmixRequestBytes;
    if (outFloats > 0) {
        // The block goes straight into the FIFO when its room there is in one piece.
        RingRegions room;
        const int32_t want = 4 * outFloats;
        const bool inPlace = surroundFifo.Reserve(want, &room) == want && room.secondBytes == 0;
        float* surround = inPlace ? reinterpret_cast<float*>(room.first) : surroundBuffer;
        int32_t delivered = 0;
        if (upmixer->GetOutput(surround, &delivered) != 0) return EngineResultUpmix;
        *outBytes = 4 * delivered;
        if (inPlace) {
            surroundFifo.Commit(*outBytes);
        } else {
            surroundFifo.Write(reinterpret_cast<const uint8_t*>(surroundBuffer), *outBytes);
        }
    }
    return EngineResultOk;
}

void ConversionEngine::RunEncodeStage(int32_t* failure) {
    if (encoderDone != 0) {
        surroundFifo.threshold = 0;
        chunkFifo.ended = 1;
        return;
    }
    surroundFifo.threshold = encodeBlockBytes;
    if ((surroundFifo.fill >= encodeBlockBytes || surroundFifo.ended != 0) && chunkFifo.fill < chunkFifo.threshold) {
        // The encoder works at 16-bit full scale: the block is scaled on its way out of the FIFO, so it is
        // not copied first. 32768 is a power of two, so every product is exact.
        RingRegions held;
        const int32_t bytes = surroundFifo.Peek(encodeBlockBytes, &held);
        const int32_t firstFloats = static_cast<int32_t>(held.firstBytes / 4);
        vecScale(32768.0f, reinterpret_cast<const float*>(held.first), surroundBuffer, firstFloats);
        if (held.secondBytes > 0)
            vecScale(32768.0f, reinterpret_cast<const float*>(held.second), surroundBuffer + firstFloats,
                     static_cast<int32_t>(held.secondBytes / 4));
        surroundFifo.Consume(bytes);
        int32_t chunkBytes = 0;
        if (EncodeStage(surroundBuffer, bytes, chunkBuffer, &chunkBytes) != EngineResultOk) {
            *failure = EngineResultEncode;
            return;
        }
        if (chunkBytes > 0 && !chunkFifo.WriteRecord(chunkBuffer, chunkBytes)) {
            *failure = EngineResultEncode;
            return;
        }
    }
    if (chunkFifo.fill >= chunkFifo.threshold) surroundFifo.threshold = 0;
}

int32_t ConversionEngine::EncodeStage(float* surround, int32_t bytes, uint8_t* chunk, int32_t* chunkBytes) {
    *chunkBytes = 0;
    int32_t received = bytes / 4;
    int32_t blockValues = 6 * samplesPerFrame;
    for (int32_t i = received; i < blockValues; ++i) surround[i] = 0.0f;

    spatialEncoderSetConfigFrame(encoder.get(), 1);
    encodeCall.samples = surround;
    encodeCall.valueCount = blockValues;
    int32_t produced = 0;
    // The encoder's stereo downmix is of no use here; without a buffer for it the encoder skips making it.
    int32_t ok = spatialEncoderEncodeFrame(encoder.get(), encodeCall.samples, encodeCall.valueCount,
                                           encodeCall.sampleRate, encodeCall.inChannels, encodeCall.outChannels,
                                           encodeCall.blockMode, encodeCall.delaySamples, encodeCall.downmixOnly,
                                           encodeCall.spare1, encodeCall.spare2, chunk, &produced, nullptr, nullptr);
    if (ok != 1) return EngineResultEncode;
    *chunkBytes = produced;
    encodeBlockBytes = 4 * blockValues;
    surroundFifo.threshold = encodeBlockBytes;
    encoderDone = (received == 0 && produced == 0) ? 1 : 0;
    return EngineResultOk;
}

void ConversionEngine::RunMuxStage(int32_t* failure) {
    if (muxDone != 0) {
        chunkFifo.threshold = 0;
        return;
    }
    chunkFifo.threshold = 1;
    if (chunkFifo.fill == 0 && chunkFifo.ended == 0) return;
    muxFrameFifo.threshold = 1;
    if (muxFrameFifo.fill == 0 && muxFrameFifo.ended == 0) return;
    // No frame left: the conversion ends here. Calling the multiplexer without a frame would drain the
    // frames it holds, which the engine never does.
    if (muxFrameFifo.fill == 0) {
        muxDone = 1;
        return;
    }
    int32_t chunkBytes = chunkFifo.ReadRecord(chunkBuffer);
    int32_t frameBytes = muxFrameFifo.ReadRecord(readBuffer);
    int32_t outBytes = 0;
    if (MuxStage(readBuffer, frameBytes, chunkBuffer, chunkBytes, muxOutputBuffer, &outBytes) != EngineResultOk) {
        *failure = EngineResultMux;
        return;
    }
    if (outBytes > 0 && streamStart < 0) streamStart = ftello(outputFile);
    outputTag.track(muxOutputBuffer, static_cast<size_t>(outBytes));
    if (!WriteOutput(muxOutputBuffer, static_cast<size_t>(outBytes))) {
        *failure = EngineResultFileIo;
        return;
    }
    muxBytesWritten += outBytes;
}

int32_t ConversionEngine::MuxStage(const uint8_t* frame, int32_t frameBytes, const uint8_t* chunk, int32_t chunkBytes,
                                   uint8_t* output, int32_t* outBytes) {
    *outBytes = 0;
    int32_t frameUsed = 0;
    int32_t chunkUsed = 0;
    int32_t written =
        mux->processFrame(frame, frameBytes, &frameUsed, chunk, chunkBytes, &chunkUsed, output, kMuxOutputBytes);
    if (written < 0) return EngineResultMux;
    framesTaken += frameUsed > 0 ? 1 : 0;
    *outBytes = written;
    if (muxFrameFifo.fill == 0 && muxFrameFifo.ended != 0) muxDone = 1;
    return EngineResultOk;
}

// Puts the tag frame, now describing every frame written, back in its place. False when the output could
// not be written. The frames still buffered are flushed on their own first: a seek would flush them too,
// but its failure would not say whether the flush or the seek failed, and the last page of frames must not
// be lost unnoticed. The output is always the conversion's own regular file, so a failing seek is a
// failure of the output as well.
bool ConversionEngine::RewriteStreamTag() {
    if (!outputTag.hasTag() || streamStart < 0) return true;
    std::vector<uint8_t> frame(outputTag.tagFrameBytes());
    outputTag.finalTagFrame(frame.data());
    if (std::fflush(outputFile) != 0) return false;
    const off_t end = ftello(outputFile);
    if (end < 0 || fseeko(outputFile, streamStart, SEEK_SET) != 0) return false;
    if (!WriteOutput(frame.data(), frame.size()) || std::fflush(outputFile) != 0) return false;
    return fseeko(outputFile, end, SEEK_SET) == 0;
}

int32_t ConversionEngine::Close() {
    // Only an output that stays gets its end tags; one that cannot be finished goes like any other.
    // Any write, flush or close that fails makes the conversion fail, also past 95 % of the input: a file
    // that is short of what was written is never kept.
    const bool keep = keepOutput && outputFile != nullptr && !writeFailed;
    if (keep && !RewriteStreamTag()) writeFailed = true;
    if (keep && !writeFailed && inputFile != nullptr && !CopyEndTags()) writeFailed = true;
    inputFile.reset();
    if (outputFile != nullptr) {
        if (keep && !writeFailed) {
            if (!output.Commit(inputDevice, inputInode)) writeFailed = true;
        } else {
            output.Discard();
        }
        outputFile = nullptr;
    }

    fileInfo.reset();
    decoder.reset();

    // Destroying the encoder context fails only when there is none: Open stopped before creating it (and
    // so before the upmixer and the multiplexer).
    const int32_t result = encoder != nullptr ? EngineResultOk : EngineResultEndOfFile;
    encoder.reset();
    upmixer.reset();
    if (mux != nullptr && shared != nullptr) {
        EngineLockGuard guard(shared->lock);
        shared->framesLeftOut = mux->framesLeftOut() + framesLeftOut;
        shared->framesWithoutChunk = mux->framesWithoutChunk();
    }
    mux.reset();
    return writeFailed ? EngineResultFileIo : result;
}
