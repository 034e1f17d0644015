#pragma once
// The polish chain's echo: one delay line per channel with its own feedback, a cross-feed
// between them, delay times in beats of the engine tempo or in seconds, and ducking, which lowers
// the echoes while the voice is loud and lets them return after it stops.

#include <stdint.h>

struct DelaySettings;

/** Ring length per channel; delays are held below it. */
#define STEREO_DELAY_RING 176640
/** Largest loop gain the feedback guard lets through. */
#define STEREO_DELAY_LOOP_LIMIT 0.98f

struct StereoDelay
{
    int32_t bypass;
    int32_t sampleRate;
    int32_t tempoSync;
    float tempoBpm;
    float leftTimeParam, rightTimeParam; // beats when synced, else seconds
    int32_t rightDelay, leftDelay;       // samples, 1 .. STEREO_DELAY_RING - 1
    int32_t duck;
    float attackSec;
    float preReleaseSec; // hold before the echoes return
    int32_t holdSamples; // samples spent below the threshold while holding
    float releaseSec;
    float thresholdDb;
    float duckGain;      // current echo gain, 0..1
    float leftFeedback, rightFeedback;
    float wetGain, dryGain, crossGain;
    int32_t leftWrite, rightWrite;
    float* leftRing;
    float* rightRing;
    int32_t index; // the delay preset index the chain writes back
};

/** Null (with "malloc failed") when a ring cannot be allocated. */
StereoDelay* stereo_delay_new (int32_t sampleRate);
void stereo_delay_apply_settings (StereoDelay* delay, const DelaySettings* settings);
void stereo_delay_set_tempo (StereoDelay* delay, float bpm);
/** Recomputes leftDelay and rightDelay from the time parameters, the tempo and the rate. */
void stereo_delay_update_times (StereoDelay* delay);
/** The loop gain the feedback guard works with: the largest eigenvalue of the feedback matrix
    [[left, cross], [cross, right]]. */
float stereo_delay_loop_gain (const StereoDelay* delay);
void stereo_delay_process (StereoDelay* delay, float* buffer, int32_t frames);
void stereo_delay_destroy (StereoDelay* delay);
