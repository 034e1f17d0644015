#pragma once
// The Liljencrants-Fant (LF) glottal pulse generator of one glottal voice: a pulse train at the
// voice's target pitch whose shape follows the frame's Rd, with optional per-cycle jitter, shimmer
// and Rd wiggle drawn from the engine's random generator.
//
// Rd is held to LF_RD_MIN .. LF_RD_MAX wherever it is used: below about 0.21 the model's formulas
// give infinite or undefined values, and the level table covers exactly that range. A value that
// is not a number counts as LF_RD_MIN (as before the first voiced frame, when the analysis's Rd is
// still 0). Audio thread only; nothing allocates after lf_pulse_new.

#include <stdint.h>

struct GlottalSynthParams;
struct VocoderRandom;

#define LF_RD_MIN 0.30f
#define LF_RD_MAX 2.70f

struct LfPulseGenerator
{
    int32_t rate;
    float tp, te, ta;        // fractions of a period
    float inverseTa;
    float wg;                // pi / tp
    float alpha;
    float e0;
    float epsilon;           // e^(-(1 - te) / ta)
    float oneMinusEpsilon;
    float period;            // seconds, 0.005 when made
    float phase;             // [0, 1)
    float amplitude;         // the shimmer's multiplier, 1 when made
    float previousF0;        // Hz
    float previousGain;      // linear
};

LfPulseGenerator* lf_pulse_new (int32_t rate);
void lf_pulse_free (LfPulseGenerator* generator);

/** Rd held to LF_RD_MIN .. LF_RD_MAX (not a number gives LF_RD_MIN). */
float lf_pulse_clamp_rd (float rd);
/** The LF level table's entry for Rd (held to the table's range): the first harmonic's level in
    dB of the unit-peak pulse train. */
float lf_pulse_level_db (float rd);

/** Recomputes the LF timing parameters for Rd (held to LF_RD_MIN .. LF_RD_MAX), in double
    precision, stored as floats. */
void lf_pulse_set_rd (LfPulseGenerator* generator, float rd);

/** Renders count samples of the pulse train at params->f0 (gliding from the previous f0 across the
    block) into output; an onset restarts the period at f0 with params->rd. random supplies the
    per-cycle draws (values over VOCODER_RANDOM_MAX, uniform in [0, 1]); null draws 0. Returns the
    index of the first sample late in a cycle (phase above 0.95) where the pulse has returned to
    rest (|value| <= 0.001), or -1 when there is none. */
int32_t lf_pulse_render (LfPulseGenerator* generator, const GlottalSynthParams* params, float* output, int32_t count,
                         VocoderRandom* random);

/** The pulse's value at a phase in [0, 1) (before the shimmer's multiplier). */
float lf_pulse_value (const LfPulseGenerator* generator, float phase);
