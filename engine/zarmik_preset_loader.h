#pragma once
// The voice preset: the engine's current voice configuration. A handful of top-level values,
// eight voice slots with their generator records, and the two effect groups ("group1" and
// "group2" of the preset JSON). Every Vocoder owns exactly one VoicePreset for its whole life;
// loading a preset changes its contents in place, never the records, so the pointers that stages
// hold stay valid.
//
// Reset, read and apply run on the thread that runs the engine, between blocks, and allocate
// nothing; new and destroy allocate and free.

#include <stdint.h>

#include "glottal_synth_params.h"

struct Vocoder;

#define VOICE_PRESET_MAX_VOICES 8
#define VOICE_EQ_BANDS 60        // eq and panData hold one more value that repeats an end
#define VOICE_HARM_RATIOS 32
#define VOICE_HARMONIC_EQ 33
#define VOICE_SEQUENCER_STEPS 16
#define VOICE_HARMONY_STEPS 12
#define GROUP_GATE_STEPS 16

struct VoiceParams
{
    int32_t synthesisType;     // 0..4
    int32_t resynthesisGroup;  // 0 or 1
    int32_t maxSinusoids;
    float unvoicedGainDb;
    float hiPassNoiseGainDb;
    float voiceAdjustmentDb;
    float clampFactor;         // the preset's correction strength, 0..1
    float evidenceThreshold;
    float activeClampFactor;   // the strength the pitch correction uses (host's Strength)
    float activeEvidenceThreshold;
    float attackTime;          // s, the preset's correction speed
    float activeAttackTime;    // s, the speed the pitch correction uses (host's Speed)
    int32_t vibratoStrategy;   // 0..2
    float vibratoAmplitude;
    float vibratoState;
    float vibratoFrequency;    // Hz
    float vibratoAttackSec;
    int32_t formantStrategy;   // 0..1
    float formantPivot;        // Hz
    float formantMul;
    float formantConstant;
    int32_t frequencyStrategy; // 0..2
    float stretchCoefficient;
    float harmRatios[VOICE_HARM_RATIOS];
    int32_t harmRatioCount;
    float noiseShiftAmount;
    int32_t skipNoise;
    float sequencer[VOICE_SEQUENCER_STEPS];      // 0..10
    int32_t harmony[VOICE_HARMONY_STEPS];        // scale steps of a presetScaleLength-note scale
    int32_t harmonyScaled[VOICE_HARMONY_STEPS];  // harmony in steps of the current scale
    int32_t useTonicScaleDegree;
    float eqSpeed;
    float eqAmount;
    int32_t spectralEqType;    // 0..3
    float eq[VOICE_EQ_BANDS + 1];      // dB; the last repeats the first
    int32_t panningType;       // 0..4
    float panLfoSpeed;
    float panLfoAmount;
    float panState[2];
    float panStep;
    float panData[VOICE_EQ_BANDS + 1]; // 0..1; the last repeats the one before
    float eqOffset;            // bands
    float eqState;
    float eqStep;
    float harmonicEq[VOICE_HARMONIC_EQ]; // dB
    int32_t lfoType;           // 0..2
    float lfoFreq;
    float lfoOnsetTime;        // s
    GlottalSynthParams* synth; // owned
};

struct GroupParams
{
    float busGain;               // dB
    int32_t distortionOn;
    int32_t distortionFunction;  // 0..8
    float distortionMultiplier;
    float distortionPostGain;
    int32_t chopperOn;
    int32_t gateSequencer[GROUP_GATE_STEPS];
    int32_t gateSequencerLength;
    float stereoDelaySend;
    int32_t stereoDelaySendOn;
    float gateAttackTime;
    float gateHoldTime;
    float gateReleaseTime;
    int32_t vibratoEnabled;
    float vibratoFrequency;      // Hz
    float vibratoDepth;
    int32_t ringModEnabled;
    float ringModF0Mul;
    float ringModUnvoicedFreqMul;
    int32_t chorusEnabled;
    float chorusLfoPeriodBeats;
    float chorusLfoDepthSec;
    float chorusWetMixLeftDb;
    float chorusWetMixRightDb;
    float chorusFbLeftDb;
    float chorusFbRightDb;
    int32_t vtfAlterationAlgo;   // 0..3
    float vtfMultiplier;
    float formantExponential;
    float highFreqSmoothing;     // Hz
    float maxNoiseJitter;
};

struct VoicePreset
{
    int32_t presetSelectionIndex;
    int32_t engineVersion;
    float tempo;                 // BPM stored with the preset; apply does not use it
    int32_t suggestedScaleIdx;
    int32_t presetScaleLength;   // notes per octave that "harmony" steps count in
    int32_t tonicPitchClass;
    int32_t numVoices;           // 1..8
    int32_t hasSynthesisType2;
    int32_t group1Used;
    int32_t group2Used;
    int32_t hasSynthesisType4;
    int32_t usesPitchCorrection;
    int32_t hasGlottalPulseVoice;
    int32_t usesArp;
    int32_t sequencerLength;
    float grooveTiming;
    VoiceParams* voices[VOICE_PRESET_MAX_VOICES]; // owned
    float levelAdjustment;       // dB
    float nrThreshold;           // dB
    float nrRatio;
    GroupParams* group1;         // owned
    GroupParams* group2;         // owned
};

/** A new preset with its eight voices, their generator records and both groups, all zero except
    the FM operators (glottal_synth_params_init). Null, reported, when memory runs out. */
VoicePreset* zarmik_preset_loader_new (void);
/** Frees the generator records, the voices, both groups and the preset. */
void zarmik_preset_loader_destroy (VoicePreset* preset);

/** Builds the default preset, installs it in the engine and applies it (called once by
    vocoder_create). False, with no preset installed, when memory runs out. */
bool zarmik_preset_loader_load_default (Vocoder* engine);
/** Gives the eight voices and both groups of the engine's preset their reset values; generator
    records and top-level values are left alone. */
void zarmik_preset_loader_reset_voices (Vocoder* engine);
/** Pushes the preset into the engine's stages, in order (the apply steps below). */
void zarmik_preset_loader_apply (Vocoder* engine, VoicePreset* preset);

/** harmonyScaled = round (harmony x length / presetScaleLength) for every voice in use; nothing
    while presetScaleLength or length is not above 0. */
void zarmik_preset_loader_scale_harmony (VoicePreset* preset, int32_t length);

// The apply steps, in the order zarmik_preset_loader_apply runs them. Each stage takes what it
// copies into its own state; every step also reports itself to the observer.
enum PresetApplyStep
{
    PRESET_APPLY_SCALE_LENGTH = 1, // synthesis: the pitch correction's scale length, harmony rescale
    PRESET_APPLY_SYNTHESIS,        // synthesis: eqStep, panStep, the FM voices' LFOs
    PRESET_APPLY_SEQUENCER_LENGTH, // synthesis: sequencerLength within 1..16
    PRESET_APPLY_GLOTTAL_SYNTHESIS,// glottal synthesis: group1's vocal-tract filter values
    PRESET_APPLY_FRAME_ANALYZER,   // frame analyzer: noise reduction and analysis flags
    PRESET_APPLY_CHOPPERS,         // gate choppers 1 and 2
    PRESET_APPLY_VIBRATOS,         // vibratos 1 and 2
    PRESET_APPLY_RING_MODULATORS,  // ring modulators 1 and 2
    PRESET_APPLY_CHORUSES,         // choruses 1 and 2 (period and depth held in the groups)
};
#define PRESET_APPLY_STEP_COUNT 9

void zarmik_preset_loader_apply_scale_length (Vocoder* engine, VoicePreset* preset);
void zarmik_preset_loader_apply_synthesis (Vocoder* engine, VoicePreset* preset);
void zarmik_preset_loader_apply_sequencer_length (Vocoder* engine, VoicePreset* preset);
void zarmik_preset_loader_apply_glottal_synthesis (Vocoder* engine, VoicePreset* preset);
void zarmik_preset_loader_apply_frame_analyzer (Vocoder* engine, VoicePreset* preset);
void zarmik_preset_loader_apply_choppers (Vocoder* engine, VoicePreset* preset);
void zarmik_preset_loader_apply_vibratos (Vocoder* engine, VoicePreset* preset);
void zarmik_preset_loader_apply_ring_modulators (Vocoder* engine, VoicePreset* preset);
void zarmik_preset_loader_apply_choruses (Vocoder* engine, VoicePreset* preset);

/** The stage name of an apply step ("synthesis", "choppers", ...); null for an unknown step. */
const char* zarmik_preset_loader_apply_step_name (int32_t step);

/** Told of every apply step as it runs, for diagnostics and tests. Process-wide: set it while no
    engine applies a preset; a null function removes it. */
typedef void (*PresetApplyObserver) (void* user, const Vocoder* engine, int32_t step);
void zarmik_preset_loader_set_apply_observer (PresetApplyObserver observer, void* user);
