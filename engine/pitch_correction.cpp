// Pitch correction.
#include "pitch_correction.h"

#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"
#include "preset_structs.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
// Both the per-frame decay and the evidence gain in pitch_correction_track_note scale with
// frameDur / kReferenceFrame, so evidence builds and fades at the same rate per second whatever
// the hop.
constexpr float kReferenceFrame = 0.01163f; // evidence decays by 0.9 per this many seconds
constexpr float kStartInputNote = 48.0f;
constexpr float kStartStrength = 0.9f;
constexpr float kStartSpeed = 0.01f;
constexpr int32_t kUnvoicedClear = 4; // evidence is cleared once the unvoiced run exceeds this
constexpr int32_t kGlideSteps = 3;    // moves of at most this many table steps glide

// Glide rate by attack time (s -> semitones per second) and factor by step size (semitones).
const float kGlideRate[] = { 0.0f, 100.0f, 0.03f, 60.0f, 0.05f, 40.0f, 0.125f, 20.0f, 1.0f, 18.0f };
// Each table is flat (x, y) pairs read by vocoder_utils_breakpoint_lookup, with the pair count
// taken as the array length over two. The five attack-time pairs have rates that fall from 100 to
// 18 as the attack grows. The seven step pairs have factors that never fall as the step grows, so
// larger jumps are allowed to move faster.
const float kGlideFactor[] = { 0.0f, 1.0f, 1.8f, 1.0f, 2.0f, 1.3f, 2.5f, 2.0f, 3.0f, 4.0f, 4.0f, 8.0f, 100.0f, 8.0f };

// Division rounded toward minus infinity rather than C's rounding toward zero, so negative note
// indices map to lower octaves: floorDiv (-1, 7) computes q = 0, sees a nonzero remainder with
// mixed signs and returns -1. b must not be zero.
int32_t floorDiv (int32_t a, int32_t b)
{
    const int32_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Requires 1 <= len <= 12, since it divides by len. Entry k is scale degree k mod len in octave k
// / len, starting one octave above the tonic: with key 2 and len 7, entry 0 is 14 + semitones[0]
// and entry 7 is 26 + semitones[0]. Evidence is cleared because every index may now name a
// different pitch.
void rebuildNotes (PitchCorrection* pc)
{
    for (int32_t k = 0; k < PITCH_CORRECTION_NOTES; ++k)
    {
        pc->note[k] = (float) (pc->key + 12 * (1 + k / pc->len)) + pc->semitones[k % pc->len];
        pc->degree[k] = k % pc->len;
        pc->evidence[k] = 0.0f;
    }
}
} // namespace

// calloc leaves key 0, len 0 (no scale), zero evidence and every previousTargetSet flag at 0. The
// decay makes evidence fall to 0.9 per 11.63 ms of audio: a hop of 512 at 44100 Hz gives frameDur
// of about 0.01161 s and a decay of about 0.900.
PitchCorrection* pitch_correction_new (const VocoderConfig* config)
{
    if (config == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    PitchCorrection* pc = (PitchCorrection*) calloc (1, sizeof (PitchCorrection));
    if (pc == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    pc->hop = config->hop;
    pc->rate = (float) config->sampleRate;
    pc->frameDur = (float) config->hop / (float) config->sampleRate;
    pc->decay = (float) pow ((double) 0.9f, (double) (pc->frameDur / kReferenceFrame));
    pc->previousInputNote = kStartInputNote;
    pc->strength = kStartStrength;
    pc->speed = kStartSpeed;
    return pc;
}

void pitch_correction_destroy (PitchCorrection* pc)
{
    if (pc == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (pc);
}

// Before any scale is set len is 0, so the key is only stored and takes effect when
// pitch_correction_set_scale rebuilds the table.
void pitch_correction_set_key (PitchCorrection* pc, int32_t key)
{
    pc->key = key;
    if (pc->len >= 1 && pc->len <= PITCH_CORRECTION_MAX_SCALE)
        rebuildNotes (pc);
}

void pitch_correction_set_scale (PitchCorrection* pc, const float* semitones, int32_t len)
{
    if (semitones == nullptr || len < 1 || len > PITCH_CORRECTION_MAX_SCALE)
    {
        VOCODER_LOG (4, "invalid size_of_scale: %d", len);
        return;
    }
    // Clearing first leaves the degrees beyond len at 0 when a shorter scale replaces a longer
    // one.
    memset (pc->semitones, 0, sizeof (pc->semitones));
    memcpy (pc->semitones, semitones, sizeof (float) * (size_t) len);
    pc->len = len;
    rebuildNotes (pc);
}

int32_t pitch_correction_get_scale_length (const PitchCorrection* pc)
{
    return pc->len;
}

// Speed is piecewise linear in y = 1 - strength, through (0, 0), (0.333, 0.05), (0.666, 0.2) and
// (1, 1): strength 0.9 gives y 0.1 and a speed of about 0.015. Strength is not clamped here;
// pitch_correction_apply_to_voices clamps the values it derives.
float pitch_correction_set_strength (PitchCorrection* pc, float strength)
{
    pc->strength = strength;
    const float y = 1.0f - strength;
    if (y < 0.333f)
        pc->speed = y / 0.333f * 0.05f;
    else if (y < 0.666f)
        pc->speed = (y - 0.333f) / 0.333f * 0.15f + 0.05f;
    else
        pc->speed = (y - 0.666f) / 0.334f * 0.8f + 0.2f;
    return pc->speed;
}

// Each voice keeps its offset from the midpoint of the voices' range, with the midpoint moved onto
// the strength (or speed). Clamp factors 0.8 and 1.0 with strength 0.9 give a midpoint of 0.9 and
// active factors of 0.8 and 1.0. The evidence threshold is 4 (1 - factor) with a floor of 0.01, so
// 0.8 gives 0.8 and 1.0 gives 0.01.
void pitch_correction_apply_to_voices (PitchCorrection* pc, VoicePreset* preset)
{
    if (preset == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    // Bounds numVoices so a negative or oversized count cannot index past voices.
    const int32_t count = vocoder_utils_clamp_int (preset->numVoices, 0, VOICE_PRESET_MAX_VOICES);
    if (count == 0)
        return;
    float cLow = preset->voices[0]->clampFactor, cHigh = cLow;
    float aLow = preset->voices[0]->attackTime, aHigh = aLow;
    for (int32_t i = 1; i < count; ++i)
    {
        const VoiceParams* v = preset->voices[i];
        cLow = fminf (cLow, v->clampFactor);
        cHigh = fmaxf (cHigh, v->clampFactor);
        aLow = fminf (aLow, v->attackTime);
        aHigh = fmaxf (aHigh, v->attackTime);
    }
    const float cMid = (fmaxf (0.0f, cHigh) + fminf (1.0f, cLow)) / 2.0f;
    const float aMid = (fmaxf (0.0f, aHigh) + fminf (1.0f, aLow)) / 2.0f;
    for (int32_t i = 0; i < count; ++i)
    {
        VoiceParams* v = preset->voices[i];
        v->activeClampFactor = vocoder_utils_clampf (v->clampFactor - cMid + pc->strength, 0.0f, 1.0f);
        v->activeEvidenceThreshold = fmaxf (0.01f, 4.0f * (1.0f - v->activeClampFactor));
        v->activeAttackTime = vocoder_utils_clampf (v->attackTime - aMid + pc->speed, 0.001f, 1.0f);
    }
}

// Decays on every frame, voiced or not. A voiced frame resets the unvoiced run. The fifth unvoiced
// frame in a row, where the run first exceeds 4, clears all evidence, so a new phrase starts
// without the last note's lead.
void pitch_correction_begin_frame (PitchCorrection* pc, int32_t voiced)
{
    for (int32_t k = 0; k < PITCH_CORRECTION_NOTES; ++k)
        pc->evidence[k] *= pc->decay;
    if (voiced)
    {
        pc->unvoicedRun = 0;
        return;
    }
    pc->unvoicedRun += 1;
    if (pc->unvoicedRun > kUnvoicedClear)
        memset (pc->evidence, 0, sizeof (pc->evidence));
}

int32_t pitch_correction_track_note (PitchCorrection* pc, float x, int32_t onset)
{
    if (pc->len == 0)
        return pc->currentNote; // no scale yet: nothing to decide on

    // j becomes the first entry at or above x, so note[j - 1] < x <= note[j] inside the table.
    // Pitches at or below entry 1 use the pair 0 and 1, and pitches above the top use 126 and 127.
    int32_t j = PITCH_CORRECTION_NOTES - 1;
    for (int32_t k = 1; k < PITCH_CORRECTION_NOTES; ++k)
        if (x <= pc->note[k])
        {
            j = k;
            break;
        }

    // Steady singing weighs more: the change from the last voiced frame's pitch, subtracted from 1
    // with a floor of 0.1, is squared. A move of 0.5 semitones gives 0.25, and any move of 0.9 or
    // more gives 0.01.
    const float steadiness = fmaxf (0.1f, 1.0f - fabsf (x - pc->previousInputNote));
    const float e = steadiness * steadiness;
    pc->previousInputNote = x;

    const float below = pc->note[j - 1];
    const float c = 2.0f * (pc->note[j] - below);
    const float twoPi = 2.0f * (float) M_PI;
    // With c twice the gap, wLow is 1 at the lower note and falls to 0 at the upper one, while
    // wHigh rises from 0 to 1. Both are about 0.38 midway (0.5 to the power 1.4), so a pitch
    // between notes feeds both weakly.
    const float wLow = powf (0.5f * (1.0f - cosf (twoPi * (x - below + c / 2.0f) / c)), 1.4f);
    const float wHigh = powf (0.5f * (1.0f - cosf (twoPi * (x - below) / c)), 1.4f);
    const float g = pc->frameDur / kReferenceFrame;
    pc->evidence[j - 1] += wLow * e * g;
    pc->evidence[j] += wHigh * e * g;

    // On equal evidence the upper note wins.
    const int32_t r = pc->evidence[j - 1] > pc->evidence[j] ? j - 1 : j;
    // An onset sets previousNote to the new choice, so pitch_correction_target sees no note change
    // on the onset frame.
    if (onset)
    {
        pc->framesSinceOnset = 0;
        pc->onsetNote = r;
        pc->previousNote = r;
    }
    else
    {
        pc->framesSinceOnset += 1;
        pc->previousNote = pc->currentNote;
    }
    pc->currentNote = r;
    return r;
}

float pitch_correction_note_pitch (const PitchCorrection* pc, int32_t index)
{
    if (index < 0 || index >= PITCH_CORRECTION_NOTES)
    {
        VOCODER_LOG (4, "invalid index: %d", index);
        return 0.0f;
    }
    return pc->note[index];
}

// floorDiv keeps the formula valid for any k: with len 7, k = -1 gives octave -1 and degree 6, so
// the result is key + semitones[6], one scale step below entry 0.
float pitch_correction_scale_note (const PitchCorrection* pc, int32_t k)
{
    if (pc->len < 1)
        return 0.0f;
    const int32_t octave = floorDiv (k, pc->len);
    return (float) (pc->key + 12 * (1 + octave)) + pc->semitones[k - octave * pc->len];
}

float pitch_correction_glide_rate (float attackTime)
{
    return vocoder_utils_breakpoint_lookup (kGlideRate, (int32_t) (sizeof (kGlideRate) / sizeof (float) / 2), attackTime);
}

float pitch_correction_glide_factor (float step)
{
    return vocoder_utils_breakpoint_lookup (kGlideFactor, (int32_t) (sizeof (kGlideFactor) / sizeof (float) / 2), step);
}

// Needs pitch_correction_track_note on the same frame, since it reads currentNote, previousNote,
// onsetNote and framesSinceOnset, and it updates onsetNote and this voice's previous target for
// the next frame.
float pitch_correction_target (PitchCorrection* pc, const CorrectionRequest* q)
{
    const int32_t len = pc->len;
    if (len == 0)
        return q->inputNote; // no scale yet: the voice keeps the sung pitch

    // Notes are read through the scale formula rather than the table, so harmony intervals of
    // several octaves and the wide steps of 12-note scales keep their true pitch.
    const int32_t current = pc->currentNote;
    const float b = pitch_correction_scale_note (pc, current);
    // o counts the whole octaves of the current note above the tonic, rounded toward zero: key 0
    // and b = 16 give o = 12.
    const float o = 12.0f * truncf ((b - (float) pc->key) / 12.0f);

    int32_t degree = pc->degree[current];
    if (degree > len - 1)
        degree = len - 1;
    // Wraps the shifted degree into 0..len-1 and records the octave change in s. With len 7 and
    // degree 2, offset -3 gives t = -1, then t = 6 and s = -12; offset +9 gives t = 11, then s =
    // 12 and t = 4.
    int32_t t = degree + q->degreeOffset;
    int32_t s = 0;
    if (t < 0)
    {
        t += len;
        s = -12;
    }
    if (t >= len)
        s = 12 * (t / len);
    t %= len;
    if (t < 0)
        t += len;

    const int32_t m = q->stepMap[t];
    // The interval of m steps from degree t is measured four octaves up; since scale_note grows by
    // 12 per len steps, the difference depends only on t and m.
    const int32_t region = 4 * len + t;
    const float v = o + pc->semitones[t] + (float) pc->key + (float) q->semitoneOffset + (float) s
                    + (pitch_correction_scale_note (pc, region + m) - pitch_correction_scale_note (pc, region));

    // f is the sung pitch's fraction of the scale step it lies in, negative below the note: with
    // key 0 major, current note E (16) and input 16.5, f = 0.5 over the 1-semitone step to F.
    // deviation carries that fraction over to the target note's own step on the same side, so a
    // harmony on G, with its 2-semitone step up to A, gets deviation 1.0.
    const int32_t lo = q->inputNote >= b ? current : current - 1;
    const float f = (q->inputNote - b) / (pitch_correction_scale_note (pc, lo + 1) - pitch_correction_scale_note (pc, lo));
    const int32_t k = region + m;
    const float targetStep = f >= 0.0f ? pitch_correction_scale_note (pc, k + 1) - pitch_correction_scale_note (pc, k)
                                       : pitch_correction_scale_note (pc, k) - pitch_correction_scale_note (pc, k - 1);
    const float deviation = f * targetStep;

    const float C = q->clampFactor;
    const float D = q->attackTime;
    const float E = (float) pc->framesSinceOnset * pc->frameDur;
    const bool validVoice = q->voiceIndex >= 0 && q->voiceIndex < PITCH_CORRECTION_VOICES;
    if (! validVoice)
        VOCODER_LOG (4, "invalid voice index: %d", q->voiceIndex);

    float target;
    // During the attack after an onset, while the choice is still the onset note, the deviation
    // shrinks linearly from all of it at E = 0 to the fraction 1 - C at E = D. Afterwards it stays
    // at 1 - C. A change of more than three table entries since the previous decision jumps
    // straight to the new target. A smaller change ends the fade-in and limits the move per frame
    // to glide rate times frame duration times the step factor for the move's size.
    if (D > E && pc->onsetNote == current)
        target = v + deviation * (1.0f - (E / D) * C);
    else
    {
        target = v + deviation * (1.0f - C);
        if (abs (pc->previousNote - current) <= kGlideSteps)
        {
            pc->onsetNote = -1;
            // A voice without a previous target (its first voiced frame) starts on its target.
            if (validVoice && pc->previousTargetSet[q->voiceIndex])
            {
                const float previous = pc->previousTargets[q->voiceIndex];
                float delta = target - previous;
                const float limit = pitch_correction_glide_rate (D) * pc->frameDur * pitch_correction_glide_factor (fabsf (delta));
                if (fabsf (delta) > limit)
                    delta = delta > 0.0f ? limit : -limit;
                target = previous + delta;
            }
        }
    }
    if (validVoice)
    {
        // Stored even when the glide did not run, so the next frame's glide starts from what this
        // frame returned.
        pc->previousTargets[q->voiceIndex] = target;
        pc->previousTargetSet[q->voiceIndex] = 1;
    }
    return target;
}
