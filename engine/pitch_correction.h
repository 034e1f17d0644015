#pragma once
// Pitch correction: decides, frame by frame, which note of the current key and scale the singer is
// on, and turns that decision into a target pitch for every voice.
//
// The note table holds 128 scale notes from one octave above the tonic upward. Each voiced frame
// adds evidence to the two scale notes around the sung pitch and the stronger one is chosen, so a
// note is held through small wobbles and changes only when the voice settles near another. A
// voice's target is the chosen note moved by the voice's harmony interval in scale steps, plus the
// singer's deviation from the note scaled down by the voice's clamp factor (Strength), faded in
// after a voiced onset over the voice's attack time (Speed), with glides between nearby notes
// limited in speed.
//
// Every pitch is a fractional MIDI note. Audio thread only; nothing allocates after creation.

#include <stdint.h>

struct VocoderConfig;
struct VoicePreset;

#define PITCH_CORRECTION_NOTES 128
#define PITCH_CORRECTION_VOICES 8
#define PITCH_CORRECTION_MAX_SCALE 12

/** One voice's request for its target on one frame (filled by the synthesis). */
struct CorrectionRequest
{
    float inputNote;        // the frame's pitch
    float attackTime;       // s: the voice's activeAttackTime
    float clampFactor;      // 0..1: the voice's activeClampFactor; 1 corrects fully
    int32_t degreeOffset;   // scale steps added to the current degree
    int32_t semitoneOffset; // semitones added to the target
    int32_t voiceIndex;     // 0..7
    int32_t stepMap[PITCH_CORRECTION_MAX_SCALE]; // per degree, the harmony interval in scale steps
};

struct PitchCorrection
{
    float decay;              // per-frame evidence decay: 0.9 per 11.63 ms
    float frameDur;           // hop / rate, s
    float previousInputNote;  // input note of the last voiced frame; 48 at creation
    int32_t unvoicedRun;      // consecutive unvoiced frames
    float note[PITCH_CORRECTION_NOTES];
    int32_t degree[PITCH_CORRECTION_NOTES];
    float evidence[PITCH_CORRECTION_NOTES];
    float semitones[PITCH_CORRECTION_MAX_SCALE];
    float previousTargets[PITCH_CORRECTION_VOICES];
    int32_t previousTargetSet[PITCH_CORRECTION_VOICES]; // 0 until the voice's first target
    int32_t len;              // notes per octave; 0 until a scale is set
    int32_t key;              // tonic pitch class 0..11
    float strength;
    float speed;
    int32_t previousNote;     // note index the last decision came from
    int32_t currentNote;      // note index of the last decision
    int32_t onsetNote;        // note index chosen at the last voiced onset; -1 once the fade-in ended
    int32_t framesSinceOnset;
    int32_t hop;
    float rate;
};

/** A new correction (no scale yet, key 0, strength 0.9, speed 0.01); null when memory runs out. */
PitchCorrection* pitch_correction_new (const VocoderConfig* config);
void pitch_correction_destroy (PitchCorrection* pc);

void pitch_correction_set_key (PitchCorrection* pc, int32_t key);
/** Takes len offsets; a length outside 1..12 is reported and the previous scale kept. Either
    setter rebuilds the note table and clears all evidence. */
void pitch_correction_set_scale (PitchCorrection* pc, const float* semitones, int32_t len);
int32_t pitch_correction_get_scale_length (const PitchCorrection* pc);
/** Sets the strength and the speed that follows from it; returns the speed. */
float pitch_correction_set_strength (PitchCorrection* pc, float strength);
/** Recomputes the working clamp factor, evidence threshold and attack time of the preset's voices
    in use from the strength and speed, keeping each voice's offset from the voices' midpoint. */
void pitch_correction_apply_to_voices (PitchCorrection* pc, VoicePreset* preset);

/** Every frame: decays the evidence; five unvoiced frames in a row clear it. */
void pitch_correction_begin_frame (PitchCorrection* pc, int32_t voiced);
/** Every voiced frame, with its pitch as a MIDI note and its onset flag; returns the chosen note
    index. */
int32_t pitch_correction_track_note (PitchCorrection* pc, float note, int32_t onset);
/** The voice's target for this frame, after pitch_correction_track_note. */
float pitch_correction_target (PitchCorrection* pc, const CorrectionRequest* request);
/** The note table entry for 0 <= index <= 127; any other index is reported and gives 0. */
float pitch_correction_note_pitch (const PitchCorrection* pc, int32_t index);
/** Scale note k for any k: key + 12 + 12 floor (k / len) + semitones[k mod len]; equals the table
    for 0 <= k <= 127 (0 while no scale is set). */
float pitch_correction_scale_note (const PitchCorrection* pc, int32_t k);

/** Glide speed in semitones per second for an attack time in seconds. */
float pitch_correction_glide_rate (float attackTime);
/** Glide speed factor for a step of the given size in semitones. */
float pitch_correction_glide_factor (float step);
