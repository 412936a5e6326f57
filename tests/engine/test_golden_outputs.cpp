// Golden hashes of converted files: every accepted fixture, converted through the handle interface, must give
// exactly these bytes. Output bytes are the program's contract with its users, so a change that moves one bit
// shows here; a deliberate change of the output updates the table with the reason in its commit. Files joined
// with cat have a table of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/engine_interface.h"
#include "tests/support/files.h"
#include "tests/support/hash.h"

using namespace kvtest;

namespace {

struct Golden {
    const char* fixture;
    uint64_t hash;
    size_t bytes;
};

const Golden kGolden[] = {
#include "golden_outputs.inc"
};

const Golden kGoldenJoins[] = {
#include "golden_joins.inc"
};

// Converts `input` through the handle interface and compares the output with its golden line, printing the
// line the output would need.
void ExpectGolden(const std::string& input, const char* name, uint64_t goldenHash, size_t goldenBytes) {
    TempDir dir;
    const std::string output = dir.File("out.mp3");
    EngineHandle* handle = nullptr;
    ASSERT_EQ(EngineCreate(&handle), 0);
    ASSERT_EQ(EngineSetFileNames(handle, input.c_str(), output.c_str()), 0);
    EXPECT_EQ(EngineRun(handle), 0);
    EngineRelease(handle);
    EngineDestroy(handle);
    const Bytes converted = ReadFile(output);
    const uint64_t hash = HashBytes(converted);
    EXPECT_EQ(converted.size(), goldenBytes);
    EXPECT_EQ(hash, goldenHash);
    if (hash != goldenHash || converted.size() != goldenBytes) {
        // The line for the golden table, for a change of the output that is meant.
        std::printf("    {\"%s\", 0x%016llxull, %zu},\n", name, static_cast<unsigned long long>(hash),
                    converted.size());
    }
}

TEST(GoldenOutputs, EveryFixtureConvertsToItsKnownBytes) {
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.fixture);
        ExpectGolden(FixturePath(g.fixture), g.fixture, g.hash, g.bytes);
    }
}

// Two copies of a fixture joined with cat: the second copy's ID3v2 tag, where it has one, is junk between the
// two, and its Xing/Info frame, where it has one, a frame inside the stream.
TEST(GoldenOutputs, FixturesJoinedToThemselvesConvertToTheirKnownBytes) {
    for (const Golden& g : kGoldenJoins) {
        SCOPED_TRACE(g.fixture);
        TempDir dir;
        const Bytes once = ReadFile(FixturePath(g.fixture));
        Bytes twice = once;
        twice.insert(twice.end(), once.begin(), once.end());
        const std::string input = dir.File("joined.mp3");
        WriteFile(input, twice);
        ExpectGolden(input, g.fixture, g.hash, g.bytes);
    }
}

}  // namespace
