#pragma once
// Three of a resynthesis group's voice effects, run after the distortion and before the chopper:
// the delay-line vibrato, the ring modulator that follows the sung pitch, and the
// tempo-synchronised stereo chorus. The block flow owns one of each per group.
//
// Rings and tables are allocated at creation; settings are applied on the thread that runs the
// engine, between blocks; processing allocates nothing.

#include <stdint.h>

struct VocoderConfig;
struct GroupParams;
struct SineTable;
struct SincTable;

#define VIBRATO_RING_EXTRA 4096
#define CHORUS_RING 4096
#define CHORUS_TRIANGLE 1024

struct Vibrato
{
    int32_t enabled;
    int32_t rate;
    int32_t vectorSize;
    SineTable* sineTable; // owned
    SincTable* sincTable; // owned, 10 taps
    float* leftRing;      // ringSize each
    float* rightRing;
    int32_t ringSize;     // vector size + 4096
    int32_t writeIndex;   // starts at vector size + 10
    float readPosition;
    float lfoPhase;       // cycles
    float lfoIncrement;   // cycles per sample
    float depth;          // 0..0.3
    double written;       // samples written since creation
    double read;          // samples read since creation
};

struct Chorus
{
    int32_t rate;
    float inverseRate;
    int32_t enabled;
    float periodBeats;    // LFO period in beats
    float tempo;          // beats per minute
    float* leftRing;      // CHORUS_RING each
    float* rightRing;
    int32_t writeIndex;
    float triangle[CHORUS_TRIANGLE + 1];
    float lfoRate;        // Hz
    float lfoPhase;       // table entries, 0..1024
    float depth;          // seconds
    float feedbackLeftDb, feedbackRightDb;
    float wetLeftDb, wetRightDb;
    SincTable* sincTable; // owned, 10 taps
};

struct RingModulator
{
    int32_t enabled;
    float inverseRate;
    float phase;            // cycles
    float f0Multiplier;
    float unvoicedFrequency; // Hz
    SineTable* sineTable;   // owned
};

/** Null (with "malloc failed") when memory runs out. */
Vibrato* vibrato_new (int32_t rate, int32_t vectorSize);
void vibrato_destroy (Vibrato* vibrato);
/** Restarts the LFO at phase 0 with a rate of max (3, frequency) Hz; depth held within 0..0.3. */
void vibrato_set (Vibrato* vibrato, float frequency, float depth);
/** In place, only while enabled: the input delayed by a varying amount, read at
    1 - depth cos (LFO) speed. */
void vibrato_process (Vibrato* vibrato, float* left, float* right, int32_t n);

Chorus* chorus_new (int32_t rate);
void chorus_free (Chorus* chorus);
/** Stores the tempo (a tempo that is not a finite number above 0 is ignored); the LFO takes it
    at the next chorus_apply_group. */
void chorus_set_tempo (Chorus* chorus, float bpm);
/** Takes the group's chorus values. The period is raised to 0.0625 beats and the depth lowered
    to 0.05 s when beyond, in the group itself too, so that a later save stores them. */
void chorus_apply_group (Chorus* chorus, GroupParams* group);
void chorus_process (Chorus* chorus, float* left, float* right, int32_t n);

RingModulator* ring_modulator_new (const VocoderConfig* config);
void ring_modulator_free (RingModulator* ring);
void ring_modulator_set_f0_mul (RingModulator* ring, float value);
/** The carrier's frequency in Hz while the voice is unvoiced; 0 leaves unvoiced blocks alone. */
void ring_modulator_set_unvoiced_frequency (RingModulator* ring, float value);
/** In place, only while enabled: multiplies both channels by a cosine at pitch x the f0
    multiplier, or at the unvoiced frequency when pitch (Hz) is not above 0. */
void ring_modulator_process (RingModulator* ring, float* left, float* right, int32_t n, float pitch);
