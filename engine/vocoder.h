#pragma once
// The engine handle: one voice engine built from a VocoderConfig. The host sets key, scale,
// tempo and beat position, hands it blocks of mono input and receives stereo output.
//
// One handle is used by one thread at a time; create and free run off the audio thread. The
// control functions and vocoder_process never allocate, lock or print.

#include <stdint.h>

#include "audio_flow.h"
#include "setup_builder.h"
#include "vocoder_random.h"

struct RingBuffer;
struct InputStatistics;
struct PitchDetection;
struct FrameAnalyzer;
struct PhaseVocoder;
struct PitchCorrection;
struct VoicePreset;
struct Chopper;
struct Synthesis;

struct KeyEntry
{
    const char* name;    // "key_c" ...
    int32_t id;          // pitch class 0..11
    const char* display; // "C", "C♯/D♭" ...
};

struct ScaleEntry
{
    const char* name;    // "scale_major" ...
    int32_t id;          // equals the table index
    int32_t length;      // notes per octave
    float semitones[12]; // degrees above the tonic, ascending; 0 beyond length
    const char* display; // "Major" ...
};

enum MusicalKey
{
    KEY_C, KEY_C_SHARP, KEY_D, KEY_D_SHARP, KEY_E, KEY_F,
    KEY_F_SHARP, KEY_G, KEY_G_SHARP, KEY_A, KEY_A_SHARP, KEY_B,
    KEY_COUNT
};

enum ScaleType
{
    SCALE_MAJOR, SCALE_MINOR, SCALE_MAJOR_PENTATONIC, SCALE_MINOR_PENTATONIC, SCALE_BLUES,
    SCALE_HARMONIC_MINOR, SCALE_WHOLE_TONE, SCALE_CHROMATIC, SCALE_JUST_INTONATION_MAJOR,
    SCALE_MIXOLYDIAN, SCALE_DORIAN, SCALE_PHRYGIAN_DOMINANT, SCALE_PHRYGIAN, SCALE_LYDIAN,
    SCALE_JUST_INTONATION_MINOR,
    SCALE_COUNT
};

extern const KeyEntry vocoder_key_table[KEY_COUNT];
extern const ScaleEntry vocoder_scale_table[SCALE_COUNT];

struct Vocoder
{
    const ScaleEntry* currentScale; // not owned
    const KeyEntry* currentKey;     // not owned
    AudioFlow* audioFlow;           // owned
    PitchDetection* pitchDetection; // owned
    PhaseVocoder* phaseVocoder;     // owned
    PitchCorrection* pitchCorrection; // owned
    FrameAnalyzer* frameAnalyzer;   // owned
    Chopper* chopper1;              // owned: the gate chopper of group1 (resynthesis group 0)
    Chopper* chopper2;              // owned: the gate chopper of group2 (resynthesis group 1)
    RingBuffer* ringBuffer;         // owned
    VocoderConfig* config;          // owned
    float tempo;                    // beats per minute, last set
    float correctionStrength;       // 0..1, last set
    VocoderRandom random;           // the engine's random numbers, 0 .. 32767
    VoicePreset* voicePreset;       // owned; filled in place by every preset load
    Synthesis* synthesis;           // owned; renders both resynthesis groups
};

/** A new engine, ready to process, owning config; null (config freed) when the config cannot be
    rendered (overlap 3, overlap 4 with a frame of 512 or less, a vector size below 1) or memory
    runs out. */
Vocoder* vocoder_create (VocoderConfig* config);
/** Frees the engine with everything it owns; null is reported and ignored. */
void vocoder_free (Vocoder* v);

/** Runs n mono samples (in is sanitised in place) into n samples of outL and outR; returns 0.
    Every output sample is a finite number (anything else leaves as 0). */
int32_t vocoder_process (Vocoder* v, float* in, float* outL, float* outR, int32_t n);

/** Does the work left of the last frame cut (see audio_flow_finish_frame) now. Key, scale,
    strength, tempo and a preset load call it first; so does anything else that changes what the
    voices read while blocks run (the voices' strength and attack). */
void vocoder_finish_frame (Vocoder* v);
void vocoder_set_key (Vocoder* v, const KeyEntry* key);
void vocoder_set_scale (Vocoder* v, const ScaleEntry* scale);
void vocoder_set_correction_strength (Vocoder* v, float strength);
/** Beats per minute; a tempo that is not a finite number above 0 is ignored. */
void vocoder_set_tempo (Vocoder* v, float bpm);
/** Position in beats: beat = whole beats modulo 32, hundredths of the fractional part. */
void vocoder_set_beat_position (Vocoder* v, float position);
void vocoder_set_free_running (Vocoder* v, int32_t freeRunning);

/** Seconds: (trunc (hop / 2) + (vector size modulo hop != 0 ? hop : 0)) / rate. */
double vocoder_get_latency (const Vocoder* v);
/** MIDI note of the last analysed frame's pitch when that frame is voiced; else 0 (also before the
    first frame). */
float vocoder_get_input_pitch_midi (const Vocoder* v);
/** The current voice preset's levelAdjustment, dB. */
float vocoder_get_level_adjustment (const Vocoder* v);
int32_t vocoder_get_tonic (const Vocoder* v);
float vocoder_get_tempo (const Vocoder* v);
int32_t vocoder_is_free_running (const Vocoder* v);
int32_t vocoder_engine_version (void);
/** The running input statistics, owned by the block flow; the host sets their mode and hands
    them to its polish chain. */
InputStatistics* vocoder_get_input_statistics (Vocoder* v);
/** The current voice preset (owned by the engine). */
VoicePreset* vocoder_get_voice_preset (Vocoder* v);
/** The engine's block flow, where the stages' hooks are installed. */
AudioFlow* vocoder_get_audio_flow (Vocoder* v);
/** The engine's pitch correction (its note decisions and the voices' targets). */
PitchCorrection* vocoder_get_pitch_correction (Vocoder* v);
/** The engine's frame analyzer. */
FrameAnalyzer* vocoder_get_frame_analyzer (Vocoder* v);
/** The engine's random generator, for the stages that draw random numbers. */
VocoderRandom* vocoder_get_random (Vocoder* v);
