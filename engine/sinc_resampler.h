#pragma once
// Mono sample-rate converter with a 10-tap windowed-sinc interpolator. The output lags the input
// by 6 input samples; the fractional position carries over between calls, so consecutive blocks
// continue one signal without a seam.

#include <stdint.h>

struct SincTable;

#define SINC_RESAMPLER_TAPS 10
#define SINC_RESAMPLER_BUFFER 16640
/** Largest input block (the history keeps the 10 previous samples in front of it). */
#define SINC_RESAMPLER_MAX_INPUT (SINC_RESAMPLER_BUFFER - SINC_RESAMPLER_TAPS)

/** Upsampling by a whole factor up to this one reuses the weights of each output phase. */
#define SINC_RESAMPLER_MAX_PHASES 4

struct SincResampler
{
    SincTable* interpolator;
    float* history; // SINC_RESAMPLER_BUFFER; the first 10 hold the previous call's last 10 inputs
    float* output;  // SINC_RESAMPLER_BUFFER
    double phase;
    /** The interpolator's weights at each fraction j / phases (0: none kept), the same numbers it
        would compute for every output sample at those fractions. */
    int32_t phases;
    float phaseWeights[SINC_RESAMPLER_MAX_PHASES][SINC_RESAMPLER_TAPS];
};

SincResampler* sinc_resampler_new (void);
/** Converts n samples at fromRate to toRate, writes them over the start of buffer and returns
    their count (the caller's buffer must hold it). n is held at SINC_RESAMPLER_MAX_INPUT and the
    output at SINC_RESAMPLER_BUFFER samples; a non-positive rate returns 0. */
int32_t sinc_resampler_process (SincResampler* resampler, int32_t fromRate, int32_t toRate, float* buffer, int32_t n);
void sinc_resampler_free (SincResampler* resampler);
