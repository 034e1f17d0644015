#pragma once
// The polish chain's last stage: a peak ceiling keyed on the singer's own input. It follows the
// input's peaks (instant rise, a long hold, then a slow fall) and keeps the chain's output below
// that envelope plus a margin, so that no voice, stack or effect plays far above the voice that
// drives it, whatever the voice's crest. The margin is measured after the gain the host applies
// to the chain's output, which the host passes with the input.
//
// The gain falls at once where a sample would pass the ceiling (no look-ahead, no latency), holds
// a moment and returns to unity with a one-pole release, linked over both channels. Until it has
// been given any input the ceiling leaves the output alone. Processing never allocates.

#include <stdint.h>

/** How far (dB) the output may pass the input's peak envelope. */
#define PEAK_CEILING_MARGIN_DB 5.5f
/** How long (seconds) the input's envelope holds a peak before it starts to fall. */
#define PEAK_CEILING_HOLD_SEC 2.0f
/** How fast (dB per second) the input's envelope falls after its hold. */
#define PEAK_CEILING_FALL_DB_PER_SEC 3.0f
/** The envelope never falls below this (linear, -60 dBFS): silence does not shut the output. */
#define PEAK_CEILING_FLOOR 0.001f
/** How long (seconds) the gain holds after a sample pulled it down, longer than a low voice's
    period: a gain that rose between a waveform's peaks would take more off its taller side than
    off the other and leave an offset (and distort it). */
#define PEAK_CEILING_GAIN_HOLD_SEC 0.05f
/** Release (seconds, one-pole) of the gain back towards unity after its hold. */
#define PEAK_CEILING_RELEASE_SEC 0.25f

struct PeakCeiling
{
    int32_t sampleRate;
    int32_t following;      // not 0 once the input has been followed
    float inputPeak;        // the input's peak envelope (linear)
    int32_t holdSamples;
    int32_t holdCounter;
    float fallPerSample;    // factor the envelope takes each sample after its hold
    float outputScale;      // ceiling over the input's envelope: margin less the gain after the chain
    float gain;             // current gain, 0..1
    int32_t gainHoldSamples;
    int32_t gainHoldCounter;
    float releaseCoefficient;
};

PeakCeiling* peak_ceiling_new (int32_t sampleRate);
/** Forgets the input and the gain: the ceiling leaves the output alone until it is followed again. */
void peak_ceiling_reset (PeakCeiling* c);
/** One block of the singer's mono input (non-finite samples are skipped); gainAfterDb is the gain
    the caller applies to the output after the chain. */
void peak_ceiling_follow (PeakCeiling* c, const float* input, int32_t frames, float gainAfterDb);
/** Frames of interleaved stereo, in place. */
void peak_ceiling_process (PeakCeiling* c, float* buffer, int32_t frames);
void peak_ceiling_free (PeakCeiling* c);
