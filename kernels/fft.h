// Mixed-radix complex FFT and the real FFT built on it.
//
// The complex transform is R. C. Singleton's in-place mixed-radix algorithm (IEEE Trans. Audio
// Electroacoustics, 1969): factors 2, 3, 4, 5 and odd factors up to 23, followed by an in-place
// permutation for the square and the square-free factors of n. No direction scales.
//
// Packed spectrum of the real FFT (N floats, same array as the signal): [0] DC, [1] Nyquist,
// [2k], [2k + 1] real and imaginary part of bin k for k = 1 .. N/2 - 1.
#pragma once

#include <cstdint>

// Returns 1 on success, 0 on failure. |sign| is the element stride of both arrays, its sign the
// direction (+: e^(+2 pi i jk/n), -: e^(-2 pi i jk/n)). total, n and span are the total element
// count, the length of the transformed dimension and that dimension's span (callers pass all three
// equal). Failures that leave the data untouched: n < 2, sign 0, inconsistent total/n/span, more
// than 11 factors. Failures after earlier passes changed the data: a factor above 23, or a product
// of more than one square-free factor above 210 (the data is then left unpermuted).
int complexFft(float* re, float* im, int total, int n, int span, int sign);

// n complex values stored as (re, im) pairs; dir -1 forward, +1 inverse.
int complexFftInterleaved(float* data, int n, int dir);
// Separate real and imaginary arrays of n values each.
int complexFftSplit(float* re, float* im, int n, int dir);
// Copies n values of each source array to the destination arrays, then transforms those in place.
int complexFftCopy(const float* srcRe, const float* srcIm, float* dstRe, float* dstIm, int n, int dir);

// Real FFT in place on N floats with the sine table of N (realFftSineTable). dir -1 forward
// (time signal to packed spectrum), +1 inverse (packed spectrum to signal, scaled by 1/N).
// Returns 1 on success; 0 with the data untouched when N is not a positive multiple of 4 or dir
// is not -1 or +1; otherwise the inner complex FFT's result.
int realFft(float* data, const float* table, int N, int dir);

// New table of N/2 + 1 floats, entry i = sin(2 pi i / N); null when N < 2 or the heap fails.
float* realFftSineTable(int N);
// Frees a table from realFftSineTable; null does nothing.
void realFftFreeTable(float* table);

struct RealFftPlan;

struct RealFftHandle {
    int32_t direction;  // -1 forward, +1 inverse
    int32_t size;       // N real samples
    int32_t halvings;   // log2(N) - 1
    float* sineTable;   // N/2 + 1 entries
    RealFftPlan* plan;  // private: passes precomputed by realFftCreate; null runs realFft itself
};

// 0 with a new handle in *out; 1 with *out null when dir is not -1 or +1, N is not a power of two
// from 4 to 2^23, or memory fails (nothing stays allocated).
int realFftCreate(RealFftHandle** out, int N, int dir);
// Copies N floats from in to out (in == out allowed) and transforms out. 0, or 1 for a null
// handle; the transform's own result is not passed on.
int realFftApply(RealFftHandle* h, const float* in, float* out);
// Frees the handle and sets *ph to null. Always 0.
int realFftDestroy(RealFftHandle** ph);

// The handle's transform with the spectrum as separate arrays of reals and imaginaries of bins 0 .. N/2
// (N/2 + 1 floats each), for callers that work on them apart. work is N floats of scratch; no array may
// overlap another. Both give the bits realFftApply gives; 0, or 1 for a null handle or one of the other
// direction.
// Forward (a handle made with dir -1): in (N samples) to re and im, the Nyquist value in re[N/2] and
// im[0] = im[N/2] = 0.
int realFftForwardSplit(RealFftHandle* h, const float* in, float* re, float* im, float* work);
// Inverse (a handle made with dir +1): re and im to out (N samples), the Nyquist value taken from
// re[N/2]; im[0] and im[N/2] are not read.
int realFftInverseSplit(RealFftHandle* h, const float* re, const float* im, float* out, float* work);

struct ComplexFftHandle {
    int32_t direction;    // -1 or +1
    int32_t size;         // n complex points
    int32_t factorCount;  // kept for the record, not used by the transform
};

// 0 with a new handle in *out; 1 when dir is not -1 or +1 (*out untouched); 1 with *out null when
// memory fails. Any n is accepted (a size the transform cannot do fails at apply time).
int complexFftCreate(ComplexFftHandle** out, int n, int dir);
// complexFftCopy with the handle's size and direction: 0 on success, 1 for a null handle or a
// failed transform.
int complexFftApply(ComplexFftHandle* h, const float* srcRe, const float* srcIm, float* dstRe, float* dstIm);
// Frees the handle and sets *ph to null. Always 0.
int complexFftDestroy(ComplexFftHandle** ph);
