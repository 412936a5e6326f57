/*
 * Creates and initialises an encoder context, owning it before init so a failed init destroys it
 * and returns null.
 */
#include "support_encoder_fixture.h"

SpatialContextPtr MakeEngineContext(int sampleRate) {
    SpatialEncoderContext* raw = nullptr;
    if (spatialEncoderCreate(&raw) != 0) return SpatialContextPtr();
    SpatialContextPtr ctx(raw);
    if (spatialEncoderInit(raw, sampleRate, 6, 2, 0, 0, 0, 2, -1.0) != 1) return SpatialContextPtr();
    return ctx;
}
