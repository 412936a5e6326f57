// Private to the kernels library and its tests.
#pragma once

#include "kernels/fft.h"

// A planned real FFT handle runs either the two-double or, where the processor has AVX, the
// four-double code; both give the same bits. Selects the four-double code when wide is true and it
// is available, the two-double code otherwise; returns whether the four-double code is now used.
// False, with nothing changed, for a null handle or one without a plan (sizes above 2^16).
bool realFftUseWideCode(RealFftHandle* h, bool wide);
