// Quantisation and scalefactor side information of the Layer III re-quantiser (used inside mux/ only):
// band borders per sample rate, the quantiser that turns a dequantised spectrum back into integer values
// with a channel's global_gain and scalefactors, per-band maxima, scalefac_compress for MPEG-1 and
// MPEG-2/2.5, and the intensity positions of the right channel.
//
// Layouts shared with mux/l3_granule_coding.h: a channel has "entries": 22 long bands (band b at b), or for
// block type 2 the 13 short bands x 3 windows (band b of window w at 3b + w). Spectra are in bitstream
// order (short blocks band by band, window by window within a band), scaled so that 32768 is full scale.
#pragma once

#include <cstdint>

#include "mux/l3_granule_coding.h"

struct PsyIntensity;

// Long bands of a channel, short bands per window, and the entries of a short-block channel.
constexpr int32_t kL3LongBands = 22;
constexpr int32_t kL3ShortBands = 13;
constexpr int32_t kL3ShortEntries = 39;

// Scalefactor-band borders of a sample rate: block type 2 the short-block borders (bandCount 13, borders
// 0..192 of one window), block types 0, 1 and 3 the long-block borders (bandCount 22, borders 0..576).
// Writes bandCount + 1 borders. 11025 and 12000 Hz use the 16000 Hz widths. Returns 1 for a sample rate
// without a table or a block type outside 0..3 (nothing written), else 0.
int32_t sfbBordersForRate(int32_t sampleRate, int32_t blockType, int32_t* borders, int32_t* bandCount);

// The borders of a channel's entries (at most 40 values): 22 long bands, or for block type 2 the 39 short
// entries, entry 3b + w starting at 3 x start(b) + w x width(b). Returns 1 like sfbBordersForRate.
int32_t l3ChannelBorders(int32_t sampleRate, int32_t blockType, int32_t* borders, int32_t* entryCount);

// Quantises every entry of one channel. gain is global_gain - 150; sf holds entryCount scalefactors
// (kL3NoScalefactor: the entry's values are all 0). The last long band (21) and the short entries of band 12
// have no scalefactor of their own: they get no scalefactor shift (short band 12 keeps its window's
// subblock_gain, which ISO/IEC 11172-3 applies to every band of the window). q is 0 from
// borders[entryCount] to 575.
void l3QuantizeBands(int32_t entryCount, const int32_t* borders, const float* x, int32_t gain, int32_t blockType,
                     const int32_t* subblockGain, int32_t preflag, int32_t scalefacScale, const int32_t* sf,
                     int32_t* q);

// Quantises n values with the step 2^(-exponent / 4): q = sign(y) x trunc(|y|^0.75 + 0.4054), y = x x step,
// with |y|^0.75 taken from the float's exponent and its 9 leading mantissa bits (so it may come out up to
// 0.15 % low). Magnitudes are capped at kL3QuantizerCap.
void l3QuantizeBand(int32_t exponent, int32_t n, const float* x, int32_t* q);
constexpr int32_t kL3QuantizerCap = 1 << 24;

// bandMax[b] = the largest |q| of entry b; returns the largest of them (0 for no entries).
int32_t bandMaxima(int32_t entryCount, const int32_t* borders, const int32_t* q, int32_t* bandMax);

// MPEG-1 scalefac_compress with the least scalefactor bits (the lowest value on a tie) for the channel's
// scalefactors (22 long or 39 short entries; kL3NoScalefactor values need no bits). Fills nrOfSfb with the
// partition sizes {6, 5, 5, 5} or {9, 9, 9, 9} and slen with {slen1, slen1, slen2, slen2}. Returns -1 when
// no value can carry the scalefactors (never with scalefactors read from a valid frame).
int32_t l3ScalefacCompress(int32_t blockType, const int32_t* sf, int32_t* nrOfSfb, int32_t* slen);

// MPEG-2/2.5 scalefac_compress (ISO/IEC 13818-3): the cheapest of the three partition cases of the channel
// kind (0..2 normal, 3..5 the intensity-coded right channel) that the preflag allows and whose bit widths
// carry the scalefactors; for the intensity channel every position from intensityStart[w] on is counted one
// higher (an intensity position must stay below the illegal value 2^slen - 1) and every partition needs at
// least one bit. bandsPerWindow is 22 for long blocks, 13 for block type 2. Returns -1 when no case fits
// (nrOfSfb and slen are then zero).
int32_t l3LsfScalefacCompress(int32_t isRightChannel, int32_t blockType, const int32_t* sf, int32_t preflag,
                              int32_t* nrOfSfb, int32_t* slen, const int32_t* intensityStart, int32_t bandsPerWindow);
// The ISO/IEC 13818-3 scalefac_compress of bit widths slen in partition case 0..5 (the intensity scale bit
// of cases 3..5 is 0); -1 for another case.
int32_t lsfScalefacCompressValue(const int32_t* slen, int32_t lsfCase);

// Intensity positions of the right channel of an MPEG-1 granule, to be run whenever the frame's intensity
// bit is set and the left channel has values, after the channel has been quantised (whether or not the
// analysis found intensity bands).
// Per window w, with s(w) the first intensity band the analysis recorded (22 long / 13 short when none):
// the recorded positions of bands s(w) and above are copied into sf; then, walking down from band s(w) - 1
// while the right channel's band is all zero, each band gets position 7 (not intensity-coded) when the left
// channel has values there, else 0. Decoders read every such band as intensity-coded, so these values keep
// it decoding as it would without intensity stereo. The last band (long 21, short 12) has no scalefactor:
// the walk passes over it when it is zero, and decoders give it the position of the band below, which then
// gets 7 when the last band's left channel has values, or the position recorded for the last band when the
// analysis found it intensity-coded and the band below is silent on the left.
// borders are the right channel's entry borders, leftQ the left channel's quantised values (read over the
// same borders) and rightBandMax the right channel's per-entry maxima.
void l3IntensityPositions(const PsyIntensity& intensity, int32_t blockType, const int32_t* borders,
                          const int32_t* leftQ, const int32_t* rightBandMax, int32_t* sf);

// The last band (long 21, short 12 of each window) of the right channel of an MPEG-1 intensity-stereo granule
// has no scalefactor: decoders read it as intensity-coded with the position of the band below whenever it
// is all zero, also where the band below keeps values and its scalefactor is a step size, not a position.
// To run after the channel has been quantised with the input's scalefactors sf, before its band maxima:
// where the coarser step emptied a last band that has values in x while the band below keeps values with a
// scalefactor other than 7 and the left channel has values in the last band, the value of the band's largest
// |x| is kept as +1 or -1, so that the band stays out of the intensity region. borders are the right
// channel's entry borders, leftQ the left channel's quantised values (read over the same borders).
void l3KeepLastBandCoded(int32_t blockType, const int32_t* borders, const float* x, const int32_t* leftQ,
                         const int32_t* sf, int32_t* q);

// MPEG-2/2.5 counterpart, in two steps around l3LsfScalefacCompress: l3CopyIntensityPositions copies the
// recorded positions of bands s(w) and above into sf; after the scalefac_compress choice, l3LsfIntensityFill
// gives the bands between the highest non-zero right band below s(w) and s(w) the illegal position
// 2^slen - 1 of their partition (bands outside the partitions are left alone).
void l3CopyIntensityPositions(const PsyIntensity& intensity, int32_t blockType, int32_t* sf);
void l3LsfIntensityFill(const PsyIntensity& intensity, int32_t blockType, const int32_t* rightBandMax,
                        const int32_t* nrOfSfb, const int32_t* slen, int32_t* sf);

// Marks the scalefactor slots a channel does not use (from entryCount to 38) with kL3NoScalefactor. A long
// channel uses 22 slots (slot 21, the last band, carries audio without a scalefactor), a short one all 39.
void l3ClearUnusedScalefactors(int32_t entryCount, int32_t* sf);
