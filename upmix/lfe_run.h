// LfeLowpass::run, the filter's loop with the outputs handed to a sink.  Included by the files that
// call it with a sink of their own.
#pragma once

#include "upmix/upmix_data.h"

template <class Sink>
void LfeLowpass::run(const float* in, int n, Sink sink) {
    int kind = 0;
    const RunMode mode = runMode(&kind);
    if (mode == kStepped) {
        for (int i = 0; i < n; ++i) sink(i, step(in[i], kind));
        return;
    }
    // The rings unrolled into registers, oldest first.  Where the oldest entry sits decides how each dot
    // product splits into its two pieces: a piece that starts at the ring's start is aligned and takes
    // the installed kernel's vector path, every other piece is summed in double precision in order.
    // The newest output enters the feedback sum last, which keeps the recursion's dependency chain
    // short.
    const bool vectorDot = mode == kSseDot;
    const float f0 = feedForward[0], f1 = feedForward[1], f2 = feedForward[2], f3 = feedForward[3];
    const float b0 = feedback[0], b1 = feedback[1], b2 = feedback[2];
    int ii = inputIndex;
    int oi = outputIndex;
    float x0 = inputHistory[ii];
    float x1 = inputHistory[(ii + 1) % 4];
    float x2 = inputHistory[(ii + 2) % 4];
    float x3 = inputHistory[(ii + 3) % 4];
    float y1 = outputHistory[oi];
    float y2 = outputHistory[(oi + 1) % 3];
    float y3 = outputHistory[(oi + 2) % 3];
    for (int i = 0; i < n; ++i) {
        const float x = in[i];
        ii = (ii + 1) % 4;
        const double t0 = static_cast<double>(f0) * x1;
        const double t1 = static_cast<double>(f1) * x2;
        const double t2 = static_cast<double>(f2) * x3;
        const double t3 = static_cast<double>(f3) * x;
        float y;
        switch (ii) {
        case 0:
            if (vectorDot) {
                const float l0 = 0.0f + f0 * x1;
                const float l1 = 0.0f + f1 * x2;
                const float l2 = 0.0f + f2 * x3;
                const float l3 = 0.0f + f3 * x;
                y = (l1 + l3) + (l0 + l2);
            } else {
                y = static_cast<float>(((t0 + t1) + t2) + t3);
            }
            break;
        case 1:
            y = static_cast<float>((t0 + t1) + t2);
            y = static_cast<float>(y + t3);
            break;
        case 2:
            y = static_cast<float>(t0 + t1);
            y = static_cast<float>(y + (t2 + t3));
            break;
        default:
            y = static_cast<float>(t0);
            y = static_cast<float>(y + ((t1 + t2) + t3));
            break;
        }
        const double u0 = static_cast<double>(b0) * y1;
        const double u1 = static_cast<double>(b1) * y2;
        const double u2 = static_cast<double>(b2) * y3;
        float z;
        switch (oi) {
        case 0: z = static_cast<float>(vectorDot ? ((0.0 + u0) + u1) + u2 : (u0 + u1) + u2); break;
        case 1:
            z = static_cast<float>(u0 + u1);
            z = static_cast<float>(z + u2);
            break;
        default:
            z = static_cast<float>(u0);
            z = static_cast<float>(z + (u1 + u2));
            break;
        }
        y = y + z;
        sink(i, y);
        x0 = x1;
        x1 = x2;
        x2 = x3;
        x3 = x;
        y1 = y2;
        y2 = y3;
        y3 = norm * y;
        oi = (oi + 1) % 3;
    }
    inputIndex = ii;
    inputHistory[ii] = x0;
    inputHistory[(ii + 1) % 4] = x1;
    inputHistory[(ii + 2) % 4] = x2;
    inputHistory[(ii + 3) % 4] = x3;
    outputIndex = oi;
    outputHistory[oi] = y1;
    outputHistory[(oi + 1) % 3] = y2;
    outputHistory[(oi + 2) % 3] = y3;
}
