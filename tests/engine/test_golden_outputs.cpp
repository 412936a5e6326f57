// Golden hashes of converted files: every accepted fixture, converted through the handle interface, must give
// exactly these bytes. Output bytes are the program's contract with its users, so a change that moves one bit
// shows here; a deliberate change of the output updates the table with the reason in its commit.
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

TEST(GoldenOutputs, EveryFixtureConvertsToItsKnownBytes) {
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.fixture);
        TempDir dir;
        const std::string output = dir.File("out.mp3");
        EngineHandle* handle = nullptr;
        ASSERT_EQ(EngineCreate(&handle), 0);
        ASSERT_EQ(EngineSetFileNames(handle, FixturePath(g.fixture).c_str(), output.c_str()), 0);
        EXPECT_EQ(EngineRun(handle), 0);
        EngineRelease(handle);
        EngineDestroy(handle);
        const Bytes converted = ReadFile(output);
        const uint64_t hash = HashBytes(converted);
        EXPECT_EQ(converted.size(), g.bytes);
        EXPECT_EQ(hash, g.hash);
        if (hash != g.hash || converted.size() != g.bytes) {
            // The line for golden_outputs.inc, for a change of the output that is meant.
            std::printf("    {\"%s\", 0x%016llxull, %zu},\n", g.fixture, static_cast<unsigned long long>(hash),
                        converted.size());
        }
    }
}

}  // namespace
