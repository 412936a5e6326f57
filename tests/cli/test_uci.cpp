// Uci parameter library: argument tables, help mode, reports, truncation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/uci.h"

namespace {

struct Entry {
    std::string name;
    std::string value;
    int32_t helpRequest;
};

class UciTest : public ::testing::Test {
protected:
    void SetUp() override { UciResetForTests(); }
    void TearDown() override { UciResetForTests(); }

    static int32_t Parse(const std::vector<const char*>& args) {
        EXPECT_EQ(UciInit(), 0);
        return UciParseArgs(static_cast<int>(args.size()), args.data());
    }
    static std::vector<Entry> Entries() {
        std::vector<Entry> out;
        for (int32_t i = 0; i < UciEntryCount(); ++i) {
            const UciEntry* e = UciEntryAt(i);
            out.push_back({e->name, e->value, e->helpRequest});
        }
        return out;
    }
};

struct ParseCase {
    std::vector<const char*> args;
    int32_t result;
    std::vector<Entry> entries;
    int32_t helpMode;
};

TEST_F(UciTest, ArgumentTables) {
    const std::vector<ParseCase> cases = {
        {{"kvencode", "-if", "a", "b", "-of", "c"}, 0, {{"0", "kvencode", 0}, {"if", "a b", 0}, {"of", "c", 0}}, 0},
        {{"kvencode", "-x", "-5", "3"}, 0, {{"0", "kvencode", 0}, {"x", "-5 3", 0}}, 0},
        {{"kvencode", "-if"}, 0, {{"0", "kvencode", 0}, {"if", "", 0}}, 0},
        {{"kvencode", "bare", "-if", "in.mp3"}, 0, {{"0", "kvencode", 0}, {"1", "bare", 0}, {"if", "in.mp3", 0}}, 0},
        {{"kvencode", "-7", "-if", "a"}, 0, {{"0", "kvencode", 0}, {"1", "-7", 0}, {"if", "a", 0}}, 0},
        {{"kvencode", "-if", "a", "-if", "b"}, 0, {{"0", "kvencode", 0}, {"if", "a", 0}, {"if", "b", 0}}, 0},
        {{"kvencode", "-h"}, 10, {{"0", "kvencode", 0}}, 1},
        {{"kvencode", "-h", "if", "of"}, 10, {{"0", "kvencode", 0}, {"if", "", 1}, {"of", "", 1}}, 2},
        {{"kvencode", "-h", "if", "-of", "x"}, 10, {{"0", "kvencode", 0}, {"if", "", 1}, {"of", "x", 0}}, 2},
        {{"kvencode", "-if", "-", "x"}, 0, {{"0", "kvencode", 0}, {"if", "", 0}, {"", "x", 0}}, 0},
    };
    for (const ParseCase& c : cases) {
        UciResetForTests();
        EXPECT_EQ(Parse(c.args), c.result) << c.args[1];
        std::vector<Entry> got = Entries();
        ASSERT_EQ(got.size(), c.entries.size()) << c.args[1];
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.entries[i].name) << c.args[1] << " #" << i;
            EXPECT_EQ(got[i].value, c.entries[i].value) << c.args[1] << " #" << i;
            EXPECT_EQ(got[i].helpRequest, c.entries[i].helpRequest) << c.args[1] << " #" << i;
        }
        EXPECT_EQ(UciHelpMode(), c.helpMode) << c.args[1];
    }
}

TEST_F(UciTest, LongValuesAreKeptWhole) {
    std::string longName(3000, 'q');
    Parse({"kvencode", "-if", longName.c_str()});
    ASSERT_NE(UciFindEntry("if"), nullptr);
    EXPECT_EQ(UciFindEntry("if")->value, longName);
}

TEST_F(UciTest, TooManyParameters) {
    std::vector<const char*> args(1200, "bare");
    args[0] = "kvencode";
    EXPECT_EQ(Parse(args), 6);
    EXPECT_EQ(UciEntryCount(), 1000);
}

TEST_F(UciTest, InitTwiceLeavesUninitialised) {
    EXPECT_EQ(UciInit(), 0);
    EXPECT_EQ(UciEntryCount(), 0);
    EXPECT_EQ(UciInit(), 9);
    EXPECT_EQ(UciEntryCount(), -1);
    EXPECT_EQ(UciInit(), 0);
}

TEST_F(UciTest, NextArgStartsWithProgramName) {
    const char* args[] = {"prog", "a"};
    EXPECT_STREQ(UciNextArg(2, args), "prog");
    EXPECT_STREQ(UciNextArg(2, args), "a");
    EXPECT_EQ(UciNextArg(2, args), nullptr);
}

struct GetCase {
    const char* value;
    int32_t size;
    int32_t status;
    const char* copied;
};

TEST_F(UciTest, GetStringTruncatesAtTheBufferSize) {
    const GetCase cases[] = {
        {"abcd", 5, 0, "abcd"}, {"abcde", 5, 11, "abcd"}, {"abcdef", 5, 11, "abcd"},
        {"", 1, 0, ""},         {"a", 1, 11, ""},         {"abc", 256, 0, "abc"},
    };
    for (const GetCase& c : cases) {
        UciResetForTests();
        Parse({"kvencode", "-if", c.value});
        char dest[300];
        std::memset(dest, 'z', sizeof dest);
        EXPECT_EQ(UciGetString("if", "s", "e", dest, c.size), c.status) << c.value << "/" << c.size;
        EXPECT_STREQ(dest, c.copied);
        EXPECT_EQ(dest[c.size], 'z') << "nothing written past the buffer";
        EXPECT_EQ(UciFindEntry("if")->status, c.status);
    }
}

TEST_F(UciTest, GetStringWithoutEntryLeavesDestination) {
    Parse({"kvencode", "-if", "a"});
    char dest[8] = "keep";
    EXPECT_EQ(UciGetString("of", "Output filename", "Output filename", dest, 8), 8);
    EXPECT_STREQ(dest, "keep");
}

TEST_F(UciTest, DoneReportsUnrequestedAndBareArguments) {
    Parse({"kvencode", "stray", "-if", "a", "-zz", "q r", "-if", "second"});
    char dest[256];
    EXPECT_EQ(UciGetString("if", nullptr, nullptr, dest, 256), 0);
    EXPECT_STREQ(dest, "a");
    testing::internal::CaptureStderr();
    EXPECT_EQ(UciDone(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "***\nIllegal parameter in configuration, no request to 1 \"stray\".\n***\n"
              "***\nIllegal parameter in configuration, no request to zz \"q r\".\n***\n");
    EXPECT_EQ(UciEntryCount(), -1);
}

TEST_F(UciTest, DoneWithEverythingAskedPrintsNothing) {
    Parse({"kvencode", "-if", "a", "-of", "b"});
    char dest[256];
    UciGetString("if", nullptr, nullptr, dest, 256);
    UciGetString("of", nullptr, nullptr, dest, 256);
    testing::internal::CaptureStderr();
    EXPECT_EQ(UciDone(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(UciTest, StatusDescriptions) {
    EXPECT_STREQ(UciStatusDescription(0), "");
    EXPECT_STREQ(UciStatusDescription(1), "Parameter not requested");
    EXPECT_STREQ(UciStatusDescription(6), "Too many parameters");
    EXPECT_STREQ(UciStatusDescription(11), "Dest string too short");
    EXPECT_STREQ(UciStatusDescription(12), "");
}

using UciDeathTest = UciTest;

TEST_F(UciDeathTest, HelpAloneListsSwitchesAndExitsZero) {
    EXPECT_EXIT(
        {
            Parse({"kvencode", "-h"});
            char dest[256];
            UciGetString("if", "Input", "Input long", dest, 256);
            UciGetString("of", nullptr, nullptr, dest, 256);
            UciGetString("if", "Input", "Input long", dest, 256);  // already listed: nothing
            UciDone();
        },
        testing::ExitedWithCode(0), "^-if string\t\tInput\n-of string\t\t\n$");
}

TEST_F(UciDeathTest, HelpWithSwitchNamePrintsExtendedHelp) {
    EXPECT_EXIT(
        {
            Parse({"kvencode", "-h", "if"});
            char dest[256];
            if (UciGetString("if", "Input", "Input long", dest, 256) != 0) std::exit(3);
            UciGetString("of", "Output", "Output long", dest, 256);
            UciDone();
        },
        testing::ExitedWithCode(0), "^Extended Help for commandline argument -if:\nInput long\n\n$");
}

TEST_F(UciDeathTest, HelpWithUnknownName) {
    EXPECT_EXIT(
        {
            Parse({"kvencode", "-h", "foo"});
            char dest[256];
            UciGetString("if", "Input", "Input long", dest, 256);
            UciDone();
        },
        testing::ExitedWithCode(0),
        "^No extended help available for commandline argument -foo\n"
        "\\*\\*\\*\nIllegal parameter in configuration, no request to foo \"\".\n\\*\\*\\*\n$");
}

TEST_F(UciDeathTest, ParseWithoutInitExitsOne) {
    const char* args[] = {"kvencode"};
    EXPECT_EXIT(UciParseArgs(1, args), testing::ExitedWithCode(1),
                "No internal list available, call UciInit\\(\\) first!!\\)");
}

}  // namespace
