#pragma once
// Two of a resynthesis group's voice effects: the waveshaping distortion (the group's first
// effect, stateless, reading the group's settings directly) and the gate chopper (the group's
// last effect), a tempo-synchronised sixteen-step gate sequencer with attack, hold and release.
//
// The engine owns one Chopper per group. Tempo and presets reach the choppers on the thread that
// runs the engine, between blocks; nothing here allocates after creation.

#include <stdint.h>

struct VocoderConfig;
struct GroupParams;

#define CHOPPER_STEPS 16

struct Chopper
{
    int32_t enabled;              // "chopperOn" != 0
    int32_t pattern[CHOPPER_STEPS]; // 1 starts a gate at that step
    int32_t rate;                 // engine sample rate
    int32_t position;             // samples since the last gate start (saturates)
    int32_t step;                 // current sixteenth, 0..15
    int32_t attack, hold, release; // samples, at least 1 for attack and release
    float secondsPerBeat;         // 60 / tempo
    float gain;                   // 0..1, 1 at creation
    float increment;              // gain change per sample of the current block
    float attackIncrement;        // 1 / attack
    float releaseIncrement;       // -1 / release
    int32_t length;               // sequence length 1..16
};

/** Null (with "malloc failed") when memory runs out. */
Chopper* chopper_new (const VocoderConfig* config);
void chopper_destroy (Chopper* chopper);
/** Seconds per beat = 60 / bpm (a tempo that is not a finite number above 0 is ignored);
    returns the seconds per beat in use. The gate lengths follow at the next apply. */
float chopper_set_tempo (Chopper* chopper, float bpm);
/** Takes the group's gate settings: stage lengths at the current tempo, pattern, length, enable. */
void chopper_apply_group (Chopper* chopper, const GroupParams* group);
/** Moves to the sixteenth of the given beat (0..31) and hundredths (0..99), with the second and
    fourth sixteenths of each beat delayed by grooveTiming / 8 of a beat; a step that starts a
    gate restarts it. */
void chopper_update_step (Chopper* chopper, int32_t beat, int32_t centibeat, float grooveTiming);
/** Gates n samples of both channels in place (nothing while disabled). */
void chopper_process (Chopper* chopper, float* left, float* right, int32_t n);

/** Largest magnitude any curve may give: full scale. The unbounded curves (functions 2, 6, 7
    and 8) and a large post gain on the others are held there, so the distortion can never drive
    the voice bus past full scale. */
#define DISTORTION_LIMIT 1.0f

/** Shapes both channels with the group's function, multiplier and post gain when its
    distortion is on; otherwise leaves them untouched. */
void distortion_process_group (const GroupParams* group, float* left, float* right, int32_t n);
/** Shapes n samples in place with one of the functions 1..8; 0 and any other value leave the
    samples unchanged. */
void distortion_apply (float* samples, int32_t n, int32_t function, float multiplier, float postGain);
