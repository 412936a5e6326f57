// The console program's switches, messages and exit statuses (cases that need no conversion).
#include <gtest/gtest.h>

#include <string>

#include "cli/kvencode.h"
#include "tests/support/process.h"

using namespace kvtest;

namespace {

// Expected opening lines of the banner; each run's stderr must start with exactly this text,
// checked as a prefix with rfind at position 0.
const char kBanner[] =
    "**********     MP3 Kelvoran Vantix Converter V1.1.0       *********\n"
    "*          (tarn V1.1.0, ttarn V1.1.0, build Apr 10 2006)         *\n"
    "*                                                                 *\n";
// Closing frame line plus a blank line, used to find where the banner ends.
const char kBannerEnd[] = "*******************************************************************\n\n";

// Returns stderr after the first banner end; when the end is missing it returns a marker text, so
// the comparison fails and shows a readable value.
std::string AfterBanner(const std::string& err) {
    size_t at = err.find(kBannerEnd);
    if (at == std::string::npos) return "<no banner end>";
    // sizeof counts the terminating NUL, so one is subtracted to skip only the visible characters.
    return err.substr(at + sizeof kBannerEnd - 1);
}

// Every banner line up to the closing frame must be 67 characters long and start and end with '*'.
TEST(KvEncode, BannerLinesAreFramed) {
    RunResult r = RunProgram({KVENCODE_PATH});
    ASSERT_EQ(r.err.rfind(kBanner, 0), 0u) << r.err;
    std::string banner = r.err.substr(0, r.err.find(kBannerEnd));
    size_t start = 0;
    while (start < banner.size()) {
        size_t end = banner.find('\n', start);
        // Each banner line must end with a newline; a line without one would make find return
        // npos.
        ASSERT_NE(end, std::string::npos);
        std::string line = banner.substr(start, end - start);
        EXPECT_EQ(line.size(), 67u) << line;
        EXPECT_EQ(line.front(), '*');
        EXPECT_EQ(line.back(), '*');
        start = end + 1;
    }
}

// errAfterBanner is the exact stderr expected after the banner, and out is the exact stdout.
struct CliCase {
    std::vector<std::string> args;
    int exitStatus;
    const char* errAfterBanner;
    const char* out;
};

// Runs without a usable input exit with 255, and help requests exit with 0; none of these cases
// writes to stdout.
TEST(KvEncode, SwitchCases) {
    const std::vector<CliCase> cases = {
        {{}, 255, "Use switch -h for help\n", ""},
        {{"-h"},
         0,
         "-if string\t\tInput filename (MP3 Stereo, 44.100 kHz, 128Kbps-192Kbps)\n"
         "-of string\t\tOutput filename\n",
         ""},
        {{"-h", "if"},
         0,
         "Extended Help for commandline argument -if:\n"
         "Input filename (MP3 Stereo, 44.100 kHz, 128Kbps-192Kbps)\n\n",
         ""},
        {{"-h", "if", "of"},
         0,
         "Extended Help for commandline argument -if:\n"
         "Input filename (MP3 Stereo, 44.100 kHz, 128Kbps-192Kbps)\n\n"
         "Extended Help for commandline argument -of:\nOutput filename\n\n",
         ""},
        {{"-h", "foo"},
         0,
         "No extended help available for commandline argument -foo\n"
         "***\nIllegal parameter in configuration, no request to foo \"\".\n***\n",
         ""},
        {{"-of", "out.mp3"}, 255, "ERROR: No input filename specified!\n\n", ""},
        {{"-if"}, 255, "ERROR: No input filename specified!\n\n", ""},
        {{"stray"},
         255,
         "***\nIllegal parameter in configuration, no request to 1 \"stray\".\n***\n"
         "ERROR: No input filename specified!\n\n",
         ""},
    };
    for (const CliCase& c : cases) {
        std::vector<std::string> args = {KVENCODE_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = RunProgram(args);
        // The first argument labels each failure, so a failed case can be told apart in the
        // output.
        std::string label = c.args.empty() ? "<none>" : c.args[0];
        EXPECT_EQ(r.exitStatus, c.exitStatus) << label;
        EXPECT_EQ(r.err.rfind(kBanner, 0), 0u) << label;
        EXPECT_EQ(AfterBanner(r.err), c.errAfterBanner) << label;
        EXPECT_EQ(r.out, c.out) << label;
    }
}

// An unknown switch is reported, yet the program still tries to open the input file.
TEST(KvEncode, UnknownSwitchBesideInputIsReportedAndConversionGoesOn) {
    RunResult r = RunProgram({KVENCODE_PATH, "-if", "/nonexistent/dir/x.mp3", "-zz", "1"});
    EXPECT_EQ(AfterBanner(r.err),
              "***\nIllegal parameter in configuration, no request to zz \"1\".\n***\n"
              "\nError opening /nonexistent/dir/x.mp3!");
    EXPECT_NE(r.out.find("\n\nAn Error ocurred:\n"), std::string::npos) << r.out;
    // Stdout begins with a carriage-return progress line at 0% before the error report.
    EXPECT_EQ(r.out.rfind("\rCompleted: [0%]", 0), 0u) << r.out;
    // Exit status 1 marks a failed conversion, unlike 0 for help and 255 for bad switches.
    EXPECT_EQ(r.exitStatus, 1) << "a failed conversion is told apart from a successful one";
}

TEST(KvEncode, DefaultOutputNames) {
    struct Case {
        const char* input;
        const char* output;
    };
    // The last four characters are dropped whatever they are, then "_KV.mp3" is added: "noext"
    // keeps "n", and inputs of four or fewer characters give only the suffix.
    const Case cases[] = {
        {"song.mp3", "song_KV.mp3"},
        {"a.wav", "a_KV.mp3"},
        {"/tmp/dir.x/track.MP3", "/tmp/dir.x/track_KV.mp3"},
        {"noext", "n_KV.mp3"},
        {"abcd", "_KV.mp3"},
        {"ab", "_KV.mp3"},
        {"", "_KV.mp3"},
    };
    for (const Case& c : cases) EXPECT_EQ(KvEncodeDefaultOutputName(c.input), c.output) << c.input;
    // A 604-character input checks that long names are kept in full.
    std::string longInput(600, 'd');
    longInput += ".mp3";
    EXPECT_EQ(KvEncodeDefaultOutputName(longInput), std::string(600, 'd') + "_KV.mp3");
}

}  // namespace
