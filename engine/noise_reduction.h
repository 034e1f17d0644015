#pragma once
// Noise reduction: lowers the background noise of each frame's dB magnitude spectrum before the
// partials are picked from it. It learns a noise spectrum from quiet frames, measures every bin
// against that noise floor plus a threshold, groups the bins into spectral peak regions and moves a
// per-bin attenuation smoothly toward a target that depends on the region's peak. A hangover keeps
// the attenuation gentler for 24 frames after a strongly periodic stretch.
//
// Audio thread only; nothing allocates after creation. Every array holds M/2 bins.

#include <stdint.h>

struct VocoderConfig;

#define NOISE_REDUCTION_BANDS 4

struct NoiseReduction
{
    const VocoderConfig* config; // not owned
    float levelReference;  // dB: running minimum of the levels of learned frames
    float levelMargin;     // dB: a frame louder than reference + margin is not learned
    float noiseWeight;     // weight of a new frame in the noise estimate
    int32_t learnedFrames;
    float* noiseEstimate;  // dB: exponentially averaged spectrum of quiet frames
    float* noiseFloor;     // dB: 11-bin moving average of the noise estimate
    float* proposal;       // dB: per-bin margin over the floor, clamped to -12 .. 0
    float* attenuation;    // dB (0 or below): smoothed attenuation applied to the spectrum
    int32_t hangover;      // frames of hangover left
    int32_t periodicRun;   // consecutive strongly periodic frames, counted up to 3
    float* spectrumCopy;
    float* margin;
    float* mask;
    float* regionTarget;
    float* regionMargin;
    float* regionMask;
    float bandShare[NOISE_REDUCTION_BANDS];
    int32_t bins;          // M/2
};

/** A new noise reduction with its start values; null when memory runs out. */
NoiseReduction* noise_reduction_new (const VocoderConfig* config);
void noise_reduction_destroy (NoiseReduction* nr);
/** Takes a frame into the noise estimate when its level (dB) is quiet enough. */
void noise_reduction_learn (NoiseReduction* nr, const float* spectrumDb, float levelDb);
/** Reduces the first bins values of spectrumDb in place. thresholdDb is the preset's threshold;
    ratio is accepted and unused; periodicity the frame's high-passed clarity. */
void noise_reduction_process (NoiseReduction* nr, float* spectrumDb, float thresholdDb, float ratio, int32_t bins,
                              float periodicity);
