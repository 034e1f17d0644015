#pragma once
// The voiced-band estimator: how far up the spectrum the harmonics of the pitch stand out (the
// maximum voiced frequency). A harmonic comb slides over the spectrum's residual above its
// cepstrally smoothed envelope; where the comb's smoothed match falls away the voiced band ends.
// Audio thread only; estimating allocates nothing.
#include <stdint.h>

struct VocoderConfig;
struct SineTable;

struct VoicedBandEstimator
{
    const VocoderConfig* config; // not owned
    float* mirrored;             // M: the spectrum re-mirrored
    float* real;                 // M (M/2 used): transform halves
    float* imaginary;            // M (M/2 used)
    float* smoothed;             // M: cepstrally smoothed spectrum
    float* residual;             // M: spectrum less its smoothed version
    float* windowCopy;           // M
    float* match;                // M: comb match per start bin
    float* smoothedMaximum;      // M: smoothed running peak of the match
    float* kernel;               // int (4 x 1700 / B): one comb of up to four periods
    int32_t kernelCapacity;
    const SineTable* sineTable;  // the analyzer's, not owned
    float limit;                 // Hz, 2500 at creation
};

/** A new estimator lent the analyzer's sine table; null when memory runs out. */
VoicedBandEstimator* voiced_band_estimator_new (const VocoderConfig* config, const SineTable* sineTable);
void voiced_band_estimator_free (VoicedBandEstimator* estimator);
/** The maximum voiced frequency in Hz, smoothed from frame to frame. dbSpectrum is the mirrored
    long-frame dB spectrum (M values), pitch the frame's fundamental in Hz. */
float voiced_band_estimate (VoicedBandEstimator* estimator, const float* dbSpectrum, float pitch);
