/*
 * Wraps mpg123, ffmpeg and ffprobe command lines for tests. Each wrapper builds a /bin/sh line
 * with the file quoted by Quoted, runs it through RunShell via Run, and turns the tool's standard
 * output into samples or a duration. Where the caller asks for it, DropEstimateNote removes
 * ffmpeg's duration-estimate line from the messages.
 */
#include "reference_decoders.h"

#include <cstdlib>
#include <cstring>

#include "process.h"
#include "text.h"

namespace kvtest {
namespace {

// A word for /bin/sh: in single quotes, a single quote in it closed, escaped and reopened.
std::string Quoted(const std::string& word) {
    // Example: don't becomes 'don'\''t'.
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// *messages is set in every case. An exit of -1 means the shell did not exit normally or never
// started.
bool Run(const std::string& tool, const std::string& commandLine, std::string* out, std::string* messages) {
    RunResult r = RunShell(commandLine);
    *messages = r.err;
    // On failure *out is left untouched, so the decode wrappers hand back empty samples.
    if (r.exitStatus != 0) {
        *messages = tool + " failed or is missing (exit " + std::to_string(r.exitStatus) + "; install the " + tool +
                    " package): " + r.err;
        return false;
    }
    out->swap(r.out);
    return true;
}

// Leaves out of ffmpeg's messages its note that it estimates the duration of a file without a Xing/Info
// frame from the bitrate (about the container, not the audio).
void DropEstimateNote(std::string* messages) {
    const std::string note = "Estimating duration from bitrate, this may be inaccurate\n";
    std::string kept;
    for (size_t start = 0; start < messages->size();) {
        size_t end = messages->find('\n', start);
        // A last line without a newline is kept whole, because the note ends in a newline and
        // cannot match it.
        end = end == std::string::npos ? messages->size() : end + 1;
        const std::string line = messages->substr(start, end - start);
        if (!EndsWith(line, note)) kept += line;
        start = end;
    }
    messages->swap(kept);
}

}  // namespace

bool Mpg123Decode(const std::string& file, const std::string& options, std::vector<uint8_t>* samples,
                  std::string* messages) {
    std::string out;
    // options goes to the shell unquoted, so it may hold several words.
    const bool ok = Run("mpg123", "mpg123 -q " + options + " -s " + Quoted(file), &out, messages);
    samples->assign(out.begin(), out.end());
    return ok;
}

bool Mpg123DecodeFloat(const std::string& file, const std::string& options, std::vector<float>* samples,
                       std::string* messages) {
    std::vector<uint8_t> bytes;
    const bool ok = Mpg123Decode(file, "-e f32 " + options, &bytes, messages);
    // Trailing bytes short of a whole float are dropped. memcpy copies the bytes rather than
    // reading them through a float pointer.
    samples->resize(bytes.size() / sizeof(float));
    if (!samples->empty()) std::memcpy(samples->data(), bytes.data(), samples->size() * sizeof(float));
    return ok;
}

bool FfmpegDecodeS16(const std::string& file, const std::string& logLevel, std::vector<uint8_t>* samples,
                     std::string* messages) {
    std::string out;
    const bool ok =
        Run("ffmpeg",
            "ffmpeg -nostdin -hide_banner -v " + logLevel + " -i " + Quoted(file) + " -f s16le -acodec pcm_s16le -",
            &out, messages);
    samples->assign(out.begin(), out.end());
    return ok;
}

bool DecodeS16(const std::string& tool, const std::string& file, std::vector<uint8_t>* samples, std::string* messages) {
    // Any tool name other than mpg123 selects ffmpeg.
    if (tool == "mpg123") return Mpg123Decode(file, "--no-gapless", samples, messages);
    const bool ok = FfmpegDecodeS16(file, "warning", samples, messages);
    DropEstimateNote(messages);
    return ok;
}

bool FfprobeSeconds(const std::string& file, double* seconds, std::string* messages) {
    std::string out;
    const bool ok =
        Run("ffprobe", "ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quoted(file), &out, messages);
    *seconds = std::atof(out.c_str());
    return ok;
}

std::string DecoderComplaints(const std::string& file, bool allowEstimate) {
    std::string complaints;
    RunResult r = RunShell("mpg123 -t -v " + Quoted(file));
    // Matching "arning" catches both "Warning" and "warning".
    if (r.exitStatus != 0 || r.err.find("arning") != std::string::npos) {
        complaints += "mpg123 (exit " + std::to_string(r.exitStatus) + ", is it installed?): " + r.err;
    }
    r = RunShell("ffmpeg -nostdin -hide_banner -v warning -i " + Quoted(file) + " -f null -");
    if (allowEstimate) DropEstimateNote(&r.err);
    // Any ffmpeg output at -v warning counts as a complaint, after the optional note has been
    // dropped.
    if (r.exitStatus != 0 || !r.err.empty()) {
        complaints += "ffmpeg (exit " + std::to_string(r.exitStatus) + ", is it installed?): " + r.err;
    }
    return complaints;
}

}  // namespace kvtest
