#pragma once
// The voice preset's life: allocation, the default preset, reset and the application to the
// stages (the records are in preset_structs.h). Every Vocoder owns exactly one VoicePreset for its whole life;
// loading a preset changes its contents in place, never the records, so the pointers that stages
// hold stay valid.
//
// Reset, read and apply run on the thread that runs the engine, between blocks, and allocate
// nothing; new and destroy allocate and free.

#include <stdint.h>

#include "preset_structs.h"

struct Vocoder;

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
/** Largest gain (dB) any one gain of a voice preset may add, and the most that the output level,
    the loudest voice and the loudest group may add together. */
#define PRESET_GAIN_LIMIT_DB 12.0f
/** Largest chorus wet mix (dB). */
#define PRESET_WET_LIMIT_DB 0.0f

/** Holds the preset's gains within the limits above, in the preset itself (so that a save stores
    what plays): voice, noise, equaliser, harmonic and FM operator gains, group bus gains, chorus
    wet mixes and the output level; where the output level, the loudest voice (its level plus its
    largest equaliser or noise boost) and the loudest group together add more than the limit, the
    output level is lowered. Run first by apply. */
void zarmik_preset_loader_bound_gains (VoicePreset* preset);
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
