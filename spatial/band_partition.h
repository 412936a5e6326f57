// Division of the analysis transform's bins into bands of equal width on the ERB-rate scale.
#pragma once

#include <cstdint>

constexpr int kMaxPartitionBands = 99;

struct BandRecord {
    int32_t firstBin;      // first bin of the band's weight window (clipped to the spectrum)
    int32_t binCount;      // bins in the window after clipping
    int32_t weightOffset;  // offset of the window's weights in the weight array
};

// ERB-rate of a frequency in Hz and its inverse.
double erbRate(double hz);
double erbRateToHz(double erb);

// Fills edges[0..B-1] (edges[i] = first bin after band i, the last one fftSize / 2 + 1), records
// and *bandCount, and returns the number of weights; with weights non-null it also fills the
// weights (call once with null to size the array, then again). edges and records must hold
// kMaxPartitionBands entries. Returns 0 (nothing stored in *bandCount) when the partition would
// need more than kMaxPartitionBands bands or the arguments are unusable.
int buildBandPartition(int sampleRate, int fftSize, float bandWidthErb, int smooth, int* bandCount, int32_t* edges,
                       BandRecord* records, float* weights, float startHz, int minBins);
