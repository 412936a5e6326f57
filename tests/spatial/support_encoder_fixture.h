// Test helpers shared by the spatial tests: an initialised encoder context owned by a unique_ptr.
#pragma once

#include <memory>

#include "spatial/encoder_context.h"
#include "spatial/spatial_encoder.h"

struct SpatialContextDeleter {
    void operator()(SpatialEncoderContext* ctx) const {
        SpatialEncoderContext* p = ctx;
        spatialEncoderDestroy(&p);
    }
};
using SpatialContextPtr = std::unique_ptr<SpatialEncoderContext, SpatialContextDeleter>;

// A context initialised as the conversion engine does it (6 in, 2 out, block mode 0, kind 2, -1 dB).
SpatialContextPtr MakeEngineContext(int sampleRate = 44100);
