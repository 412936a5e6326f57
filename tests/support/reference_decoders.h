// The independent decoders the tests compare with: mpg123, ffmpeg and ffprobe, run as programs. Each call
// returns false when the tool failed or is missing; *messages then says so, and otherwise holds what the tool
// printed on its error stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// What mpg123 writes for file: "mpg123 -q <options> -s <file>" (options such as "--no-gapless", "-e f32").
bool Mpg123Decode(const std::string& file, const std::string& options, std::vector<uint8_t>* samples,
                  std::string* messages);
// The same with "-e f32": interleaved 32-bit float samples.
bool Mpg123DecodeFloat(const std::string& file, const std::string& options, std::vector<float>* samples,
                       std::string* messages);
// 16-bit samples as "ffmpeg -nostdin -hide_banner -v <logLevel> -i <file> -f s16le" writes them.
bool FfmpegDecodeS16(const std::string& file, const std::string& logLevel, std::vector<uint8_t>* samples,
                     std::string* messages);
// 16-bit samples from tool "mpg123" (no gapless trimming, so frames map to samples one to one) or "ffmpeg"
// (-v warning). *messages leaves out ffmpeg's note that it estimates the duration of a file without a
// Xing/Info frame (about the container, not the audio).
bool DecodeS16(const std::string& tool, const std::string& file, std::vector<uint8_t>* samples, std::string* messages);
// The duration ffprobe gives for file, in seconds.
bool FfprobeSeconds(const std::string& file, double* seconds, std::string* messages);

// What mpg123 ("-t -v": the whole file read, nothing written) and ffmpeg (-v warning) say against file: empty
// when mpg123 gives no warning and ffmpeg no message, both exiting 0. With allowEstimate, ffmpeg's note that it
// estimates the duration from the bitrate (a file whose tag gives no frame count, or that has none) is allowed.
std::string DecoderComplaints(const std::string& file, bool allowEstimate);

}  // namespace kvtest
