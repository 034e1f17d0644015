#pragma once
// The FM voice: a five-operator frequency-modulation synthesiser playing at a glottal voice's
// target pitch. Operators 1 to 3 are plain cosine operators; operators 4 and 5 also feed their own
// output back into their phase. An architecture (0..6, the voice's fmArchType) decides which
// operators sound and which modulate which:
//   0, 1  op2 -> op1               4  op4 -> op3 -> op2, plus op5 -> op1
//   2     op4 alone                5  op2 -> op1, plus op4 -> op3, plus op5
//   3     op4 + op5                6  all five summed, no modulation
// A beat-synchronised LFO can move the modulation and feedback indices. One FmSynth per voice
// slot; audio thread only; nothing allocates after fm_synth_new. Cosines come from the
// process-wide sine table.

#include "biquad.h"

#include <stdint.h>

struct GlottalSynthParams;
struct SineTable;

#define FM_SYNTH_RAMP_SAMPLES 16

/** Operators 1 to 3. */
struct FmOperator
{
    float frequency, previousFrequency;   // Hz
    float phase;                          // cycles
    int32_t target;                       // -1 idle, 0 sounds, k > 0 modulates operator k
    float modIndex, previousModIndex;
    float previousCosine;
    float dcState;                        // DC blocker of a modulator's cosine
    float amplitude;                      // linear
    float rate;
};

/** Operators 4 and 5. */
struct FmFeedbackOperator
{
    float frequency, previousFrequency;
    float phase;
    float feedbackIndex, previousFeedbackIndex;
    float modIndex, previousModIndex;
    float amplitude;
    float y1, y2;                         // the last two outputs
    float previousCosine;
    float dcState;
    int32_t target;
    float rate;
};

/** The beat-synchronised LFO: a cosine at speed cycles per beat, faded in once per engine. */
struct BeatLfo
{
    int32_t waveform;     // 0 cosine; any other value silent
    float speed;          // cycles per beat, 1 when made
    float depth;          // 1
    float elapsed;        // s since the synth was made
    float fadeInTime;     // s
    float phase;          // cycles
    float output;
    int32_t rate;
};

struct FmSynth
{
    FmOperator operators[3];
    FmFeedbackOperator feedbackOperators[2];
    BeatLfo lfo;
    int32_t architecture;     // 0 in a new synth
    int32_t architectureSet;  // an architecture has been applied
    float previousGain;       // linear, 0 when made
    float inverseRate;
    float* scratch;           // frameSize floats
    int32_t scratchSize;
    const SineTable* sineTable; // process-wide, not owned
    // High-pass at BIQUAD_MIN_HZ on the operators' sum, before the voice's gain: feedback
    // operators and carriers whose sidebands fold onto 0 Hz leave an offset in their waveform.
    Biquad dcBlocker;
};

FmSynth* fm_synth_new (int32_t rate, int32_t frameSize);
void fm_synth_free (FmSynth* synth);

/** Renders n samples (at most the frame size) of the voice at params->f0 into output. An
    architecture outside 0..6 leaves output untouched. */
void fm_synth_render (FmSynth* synth, const GlottalSynthParams* params, float* output, int32_t n);
/** Applies params->fmArchType: writes the routing into params (targets, modulator flags), copies
    the targets into the operators, stores the architecture and restarts. Nothing happens when the
    synth already holds that architecture and has applied it before, or for an architecture
    outside 0..6. */
void fm_synth_set_architecture (FmSynth* synth, GlottalSynthParams* params);
/** Starts every operator again at phase 0.75 without parameter ramps; clears the feedback
    operators' memories. */
void fm_synth_restart (FmSynth* synth);
/** Advances the LFO once with the engine's beat (0..31), hundredths of a beat and hop. */
void fm_synth_update_lfo (FmSynth* synth, int32_t beat, int32_t centibeat, int32_t hop);
/** The voice's LFO settings: lfoType, lfoFreq (cycles per beat) and lfoOnsetTime (s). */
void fm_synth_set_lfo (FmSynth* synth, int32_t waveform, float speed, float fadeInTime);
/** The LFO speed alone (cycles per beat). */
void fm_synth_set_lfo_speed (FmSynth* synth, float speed);
/** The operator frequency of an operator's tuning at f0. */
float fm_synth_operator_frequency (const GlottalSynthParams* params, int32_t op, float f0);
