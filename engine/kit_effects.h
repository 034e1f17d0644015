#pragma once
// The polish chain's kit effects besides the compressors: a Freeverb-style stereo reverb with a
// pre-delay line, a shelving filter and an N-band peaking equaliser. The filters are the engine's
// own biquads with cookbook designs. Each effect has an enabled flag; processing works in place
// on interleaved stereo and a disabled effect leaves the block unchanged. Every buffer is
// allocated at creation; setters only derive coefficients and never allocate.

#include "biquad.h"

#include <stdint.h>

#define KIT_REVERB_COMBS 8
#define KIT_REVERB_ALLPASSES 4
/** Longest pre-delay, in milliseconds. */
#define KIT_REVERB_MAX_PRE_DELAY_MS 1000.0f

struct KitDelayLine
{
    float* buffer;
    int32_t size;     // samples in use
    int32_t position;
    float store;      // damping low-pass state (combs only)
};

/** Reverb: 8 parallel damped comb filters and 4 series all-passes per channel (the right
    channel's lines are 23 samples longer at 44.1 kHz, scaled with the rate), fed with the mono sum
    of the input through a pre-delay line.
    - room size 0..1 sets the comb feedback 0.7 + 0.28 x room size (longer tail);
    - damp 0..1 sets the one-pole low-pass in each comb's loop (0.4 x damp; high frequencies die
      sooner);
    - width 0..1 blends the two reverb channels (1 fully apart, 0 mono);
    - mix 0..1: output = input x (1 - mix) + reverb x 3 x mix. */
struct KitReverb
{
    int32_t enabled;
    int32_t sampleRate;
    float mix, width, damp, roomSize, preDelayMs;
    float feedback, damping, wet1, wet2, dry;
    KitDelayLine combs[2][KIT_REVERB_COMBS];
    KitDelayLine allpasses[2][KIT_REVERB_ALLPASSES];
    float* preDelay;
    int32_t preDelayCapacity;
    int32_t preDelaySamples;
    int32_t preDelayWrite;
};

/** Shelving filter; type 5 is the high shelf (the only type the chain uses; others pass the
    signal through). The slope is the cookbook shelf slope S: 1 is the steepest shelf without
    overshoot, 0.7 a gentler one; frequency is where the shelf reaches half its gain in dB. */
#define KIT_SHELF_HIGH 5
struct KitShelf
{
    int32_t enabled;
    int32_t type;
    int32_t sampleRate;
    float frequency, gainDb, slope;
    Biquad filter;
};

/** N-band equaliser: one cookbook peaking filter per band centre, all with Q KIT_EQ_BAND_Q.
    Q 1 (about 1.4 octaves between the -3 dB points of a boost) lets neighbouring bands of the
    chain's 200 .. 8000 Hz set overlap into a smooth curve without deep dips between them. */
#define KIT_EQ_MAX_BANDS 16
#define KIT_EQ_BAND_Q 1.0f
struct KitEqualiser
{
    int32_t enabled;
    int32_t sampleRate;
    int32_t bandCount;
    float frequencies[KIT_EQ_MAX_BANDS];
    float gainsDb[KIT_EQ_MAX_BANDS];
    Biquad bands[KIT_EQ_MAX_BANDS];
};

/** maxRate sizes the delay lines: sampleRate above it is held at it. Created disabled, with mix
    0, width 1, damp 0.5, room size 0.5, no pre-delay. */
KitReverb* kit_effects_reverb_new (int32_t sampleRate, int32_t maxRate);
void kit_effects_reverb_set_enabled (KitReverb* reverb, int32_t enabled);
void kit_effects_reverb_set_mix (KitReverb* reverb, float mix);
void kit_effects_reverb_set_width (KitReverb* reverb, float width);
void kit_effects_reverb_set_damp (KitReverb* reverb, float damp);
void kit_effects_reverb_set_room_size (KitReverb* reverb, float roomSize);
void kit_effects_reverb_set_pre_delay (KitReverb* reverb, float milliseconds);
void kit_effects_reverb_process (KitReverb* reverb, float* buffer, int32_t frames);
void kit_effects_reverb_free (KitReverb* reverb);

/** Created disabled, at 1000 Hz, 0 dB, slope 1. */
KitShelf* kit_effects_shelf_new (int32_t type, int32_t sampleRate);
void kit_effects_shelf_set_enabled (KitShelf* shelf, int32_t enabled);
void kit_effects_shelf_set_frequency (KitShelf* shelf, float hz);
void kit_effects_shelf_set_gain (KitShelf* shelf, float db);
void kit_effects_shelf_set_slope (KitShelf* shelf, float slope);
void kit_effects_shelf_process (KitShelf* shelf, float* buffer, int32_t frames);
void kit_effects_shelf_free (KitShelf* shelf);

/** frequencies lists the band centres and ends with 0 (at most KIT_EQ_MAX_BANDS are taken).
    Created disabled, every band at 0 dB. */
KitEqualiser* kit_effects_eq_new (int32_t sampleRate, const float* frequencies);
void kit_effects_eq_set_enabled (KitEqualiser* eq, int32_t enabled);
/** Gain of one band in dB (held at -96..48); another index changes nothing. */
void kit_effects_eq_set_band (KitEqualiser* eq, int32_t band, float gainDb);
int32_t kit_effects_eq_sample_rate (const KitEqualiser* eq);
void kit_effects_eq_process (KitEqualiser* eq, float* buffer, int32_t frames);
/** The equaliser (when on), then the shelf (when on) over the same frames in one pass, with
    exactly the result of kit_effects_eq_process followed by kit_effects_shelf_process. Either
    may be null. */
void kit_effects_eq_shelf_process (KitEqualiser* eq, KitShelf* shelf, float* buffer, int32_t frames);
void kit_effects_eq_free (KitEqualiser* eq);
