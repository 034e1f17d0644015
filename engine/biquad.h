#pragma once
// Second-order IIR filter (direct form I, single precision) with the engine's seven designs,
// plus the peaking and high-shelf designs that the kit equaliser and shelf filter run on.
// Designing never touches the filter state, so a live filter can be redesigned without a click.

#include <stdint.h>

enum BiquadType
{
    BIQUAD_LOW_PASS = 0,
    BIQUAD_BAND_PASS = 1,
    BIQUAD_HIGH_PASS = 2,
    BIQUAD_LINKWITZ_RILEY_LOW_PASS = 3,
    BIQUAD_LINKWITZ_RILEY_HIGH_PASS = 4,
    BIQUAD_BUTTERWORTH_LOW_PASS = 5,
    BIQUAD_BUTTERWORTH_HIGH_PASS = 6,
    BIQUAD_PEAKING = 7,
    BIQUAD_HIGH_SHELF = 8,
};

struct BiquadState
{
    float x1, x2, y1, y2;
};

struct Biquad
{
    int32_t type;
    float a0; // leading denominator coefficient of the cookbook designs, before normalisation
    float a1, a2, b0, b1, b2;
    BiquadState channel[2];
};

/** Design frequencies are held inside [BIQUAD_MIN_HZ, BIQUAD_MAX_FRACTION x rate]: a design at
    0 Hz or at (or past) Nyquist divides by zero or gives an unstable filter. */
#define BIQUAD_MIN_HZ 10.0f
#define BIQUAD_MAX_FRACTION 0.45f

/** One sample through the filter on the given channel's state (0 or 1). */
static inline float biquad_tick (Biquad* bq, int32_t channel, float x)
{
    BiquadState* s = &bq->channel[channel];
    const float y = bq->b0 * x + bq->b1 * s->x1 + bq->b2 * s->x2 - bq->a1 * s->y1 - bq->a2 * s->y2;
    s->x2 = s->x1;
    s->x1 = x;
    s->y2 = s->y1;
    s->y1 = y;
    return y;
}

/** A filter with every field 0: it outputs silence until designed. */
Biquad* biquad_new (void);
/** Types 0 to 6 (Q is used by 0 to 2 only). Sets type and coefficients; the state is kept.
    A rate of 0 or less leaves the filter unchanged. */
void biquad_design (Biquad* biquad, int32_t type, float frequency, float q, int32_t sampleRate);
/** Cookbook peaking filter at frequency with the given Q and gain (dB). */
void biquad_design_peaking (Biquad* biquad, float frequency, float q, float gainDb, int32_t sampleRate);
/** Cookbook high shelf: frequency is the shelf's midpoint (half the gain in dB), slope the
    cookbook shelf slope S (1 = steepest without overshoot; smaller is gentler). */
void biquad_design_high_shelf (Biquad* biquad, float frequency, float slope, float gainDb, int32_t sampleRate);
/** Filters n mono samples in place with the channel 0 state. */
void biquad_process (Biquad* biquad, float* samples, int32_t n);
/** Filters frames of interleaved stereo in place: even samples channel 0, odd samples channel 1. */
void biquad_process_stereo (Biquad* biquad, float* samples, int32_t frames);
/** Filters frames of interleaved stereo in place through count filters in turn (filters[0]
    first), with exactly the result of running biquad_process_stereo with each of them, in about
    the time of one. Nothing happens when any of them is null. */
void biquad_process_stereo_chain (Biquad* const* filters, int32_t count, float* samples, int32_t frames);
/** Filters frames of interleaved stereo through two filters side by side: outFirst gets in
    through first, outSecond in through second, with exactly the result of copying in to each and
    running biquad_process_stereo. in may be either output. Nothing happens when a pointer is null. */
void biquad_process_stereo_pair (Biquad* first, Biquad* second, const float* in, float* outFirst, float* outSecond,
                                 int32_t frames);
/** Clears the channel 0 state (the channel 1 state is left). */
void biquad_reset (Biquad* biquad);
/** Clears both channels' state. */
void biquad_reset_all (Biquad* biquad);
/** Identity coefficients (b0 = 1, the rest 0); the state is kept. */
void biquad_set_identity (Biquad* biquad);
void biquad_free (Biquad* biquad);
