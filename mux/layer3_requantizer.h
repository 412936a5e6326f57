// Layer3Requantizer: codes a frame's spectrum again in fewer bits when the frame cannot hold its chunk even
// at the largest bitrate of its version. Everything the input frame decided is kept (block types,
// subblock_gain, preflag, scalefac_scale, scalefactors and with them the intensity positions, stereo mode and
// mode_extension); only global_gain is raised, channel by channel, until each granule leaves room for its
// share of the chunk. The result is one complete Layer III frame at the largest bitrate of the version.
//
// All memory is taken once, when the object is made; configure resets it for one frame, so a stream with many
// re-quantised frames allocates nothing per frame.
#pragma once

#include <cstdint>
#include <memory>

#include "mux/l3_granule_coding.h"

struct RepackFrameHeader;
struct RepackSideInfo;
struct RepackGranuleData;
struct RequantizerWork;

class Layer3Requantizer {
public:
    Layer3Requantizer();
    ~Layer3Requantizer();
    Layer3Requantizer(const Layer3Requantizer&) = delete;
    Layer3Requantizer& operator=(const Layer3Requantizer&) = delete;

    // False when the work memory could not be allocated; configure then always declines.
    bool valid() const { return work_ != nullptr; }

    // Prepares the coding of one frame; 0 when the frame can be re-quantised, 1 when it cannot: a sample rate
    // the writer does not know, a writer whose header and side-information size is not headerSideBits, or a
    // frame this coder cannot code faithfully (a mixed-block granule, MPEG-2/2.5 intensity stereo, big_values
    // above 288, or a chunk share anc[gr] that leaves a granule no bits at all).
    int configure(const RepackFrameHeader& header, const RepackSideInfo& sideInfo, const RepackGranuleData& granules,
                  const int32_t (*bandTables)[39], const int32_t anc[2], int32_t headerSideBits, int32_t channels);
    // Codes all granules and writes one frame into out (at most 1440 bytes): 4 header bytes, side information
    // of headerSideBits - 32 bits, main data. *outLen receives the bytes to take: the frame without the room
    // reserved for the chunk. Must only follow a successful configure. Returns 0, or 1 with *outLen 0 when the
    // coded granules and the chunk's room do not fit the frame (the rate loop leaves every granule within its
    // budget, so this does not happen after a successful configure).
    int encode(const RepackFrameHeader& header, const RepackSideInfo& sideInfo, const RepackGranuleData& granules,
               const int32_t (*bandTables)[39], const int32_t (*msFlags)[39], const int32_t (*isFlags)[39],
               const int32_t anc[2], int32_t headerSideBits, uint8_t* out, int32_t* outLen);
    // Ends the frame; nothing carries over to the next one.
    void release();

    // The coding of granule gr after encode (for tests).
    const GranuleCoding& granuleCoding(int gr) const;
    // Passes of the rate loop that granule gr took in the last encode (for tests).
    int passes(int gr) const;

private:
    std::unique_ptr<RequantizerWork> work_;
};
