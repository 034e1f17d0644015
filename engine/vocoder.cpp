// The engine handle, its key and scale tables and the host's control functions.
#include "vocoder.h"

#include "analyzer.h"
#include "audio_kit.h"
#include "chopper.h"
#include "glottal_synth.h"
#include "phase_vocoder.h"
#include "pitch_correction.h"
#include "synthesis.h"
#include "pitch_detection.h"
#include "ring_buffer.h"
#include "vocoder_log.h"
#include "vibrato.h"
#include "vocoder_utils.h"
#include "zarmik_preset_loader.h"

#include <math.h>
#include <stdlib.h>

// Each entry's id equals its index and its pitch class, so vocoder_key_table[KEY_D] is D with id
// 2.
const KeyEntry vocoder_key_table[KEY_COUNT] = {
    { "key_c", 0, "C" },           { "key_c#", 1, "C\u266F/D\u266D" }, { "key_d", 2, "D" },
    { "key_d#", 3, "D\u266F/E\u266D" }, { "key_e", 4, "E" },           { "key_f", 5, "F" },
    { "key_f#", 6, "F\u266F/G\u266D" }, { "key_g", 7, "G" },           { "key_g#", 8, "G\u266F/A\u266D" },
    { "key_a", 9, "A" },           { "key_a#", 10, "A\u266F/B\u266D" }, { "key_b", 11, "B" },
};

// The ids equal the row indices and the ScaleType order; degrees past length are zero-filled by
// the initializer. Two rows hold fractional degrees rather than whole semitones.
const ScaleEntry vocoder_scale_table[SCALE_COUNT] = {
    { "scale_major", 0, 7, { 0, 2, 4, 5, 7, 9, 11 }, "Major" },
    { "scale_minor", 1, 7, { 0, 2, 3, 5, 7, 8, 10 }, "Minor" },
    { "scale_major_pentatonic", 2, 5, { 0, 2, 4, 7, 9 }, "Major Pentatonic" },
    { "scale_minor_pentatonic", 3, 5, { 0, 3, 5, 7, 10 }, "Minor Pentatonic" },
    { "scale_blues", 4, 6, { 0, 3, 5, 6, 7, 10 }, "Blues" },
    { "scale_harmonic_minor", 5, 7, { 0, 2, 3, 5, 7, 8, 11 }, "Harmonic Minor" },
    { "scale_whole_tone", 6, 6, { 0, 2, 4, 6, 8, 10 }, "Whole Tone" },
    { "scale_chromatic", 7, 12, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 }, "Chromatic" },
    { "scale_just_intonation_major", 8, 7, { 0.0f, 2.04f, 3.86f, 4.98f, 7.02f, 8.84f, 10.88f }, "Just Intonation" },
    { "scale_mixolydian", 9, 7, { 0, 2, 4, 5, 7, 9, 10 }, "Mixolydian" },
    { "scale_dorian", 10, 7, { 0, 2, 3, 5, 7, 9, 10 }, "Dorian" },
    { "scale_phrygian_dominant", 11, 7, { 0, 1, 4, 5, 7, 8, 10 }, "Phrygian Dominant" },
    { "scale_phrygian", 12, 7, { 0, 1, 3, 5, 7, 8, 10 }, "Phrygian" },
    { "scale_lydian", 13, 7, { 0, 2, 4, 6, 7, 9, 11 }, "Lydian" },
    { "scale_just_intonation_minor", 14, 7,
      { 0.0f, 2.0391f, 3.1564f, 4.9804f, 7.0196f, 8.1369f, 10.176f }, "Just Intonation Minor" },
};

namespace
{
// Reported to the host by vocoder_engine_version.
constexpr int32_t kEngineVersion = 16;
// Applied by vocoder_create once the default preset is loaded.
constexpr float kDefaultTempo = 120.0f;

// Every call the host makes on the audio thread reports through the real-time queue.
struct RealtimeSection
{
    // Begins on construction and ends on every exit from the scope, early returns included;
    // sections nest when one control function calls another, as vocoder_set_tempo does through
    // vocoder_finish_frame.
    RealtimeSection() { vocoder_log_begin_realtime(); }
    ~RealtimeSection() { vocoder_log_end_realtime(); }
    // Copying is deleted so each begin is matched by exactly one end.
    RealtimeSection (const RealtimeSection&) = delete;
    RealtimeSection& operator= (const RealtimeSection&) = delete;
};

// The overlap-add renders overlap 2, and overlap 4 when the hop leaves room for its 200-sample
// crossfade (frames of 1024 and more); anything else would play silence or read past a frame.
bool canRender (const VocoderConfig* config)
{
    if (config->overlap == 2)
        return true;
    return config->overlap == 4 && config->frameSize >= 1024;
}
} // namespace

Vocoder* vocoder_create (VocoderConfig* config)
{
    vocoder_log_drain();
    if (config == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    // Once config is non-null, create owns it: every failure from here on frees it, while a null
    // config is only reported.
    if (! canRender (config))
    {
        VOCODER_LOG (4, "unsupported overlap %d for frame size %d: no engine created (use overlap 2)",
                     config->overlap, config->frameSize);
        setup_builder_free_config (config);
        return nullptr;
    }
    if (config->vectorSize < 1)
    {
        VOCODER_LOG (4, "invalid vector size: %d", config->vectorSize);
        setup_builder_free_config (config);
        return nullptr;
    }
    if (! vocoder_fft_prepare())
    {
        setup_builder_free_config (config);
        return nullptr;
    }

    // calloc zeroes every pointer, so each stage below is built only when its inputs exist, and
    // vocoder_free on a half-built engine skips whatever was never made. A null audioFlow
    // therefore stands for any failure in the chain.
    Vocoder* v = (Vocoder*) calloc (1, sizeof (Vocoder));
    if (v == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        setup_builder_free_config (config);
        return nullptr;
    }
    v->config = config;
    // A fixed seed, so every engine starts with the same random sequence.
    vocoder_random_seed (&v->random, 1);
    v->pitchDetection = pitch_detection_new (config);
    v->phaseVocoder = phase_vocoder_new (config);
    v->pitchCorrection = pitch_correction_new (config);
    v->chopper1 = chopper_new (config);
    v->chopper2 = chopper_new (config);
    v->ringBuffer = ring_buffer_new (config);
    if (v->pitchDetection != nullptr && v->phaseVocoder != nullptr)
        v->frameAnalyzer = frame_analyzer_new (config, v->phaseVocoder, v->pitchDetection);
    if (v->frameAnalyzer != nullptr && v->pitchCorrection != nullptr)
        v->synthesis = synthesis_new (config, v->pitchCorrection, v->frameAnalyzer->windows);
    if (v->ringBuffer != nullptr && v->synthesis != nullptr && v->chopper1 != nullptr && v->chopper2 != nullptr)
        v->audioFlow = audio_flow_create (config, v->frameAnalyzer, v->ringBuffer, v->chopper1, v->chopper2);
    if (v->audioFlow == nullptr)
    {
        // vocoder_free also frees config, so there is no separate config free on this path.
        vocoder_free (v);
        return nullptr;
    }
    // This wiring needs the flow and synthesis to exist and comes before the preset load.
    audio_flow_set_pitch_correction (v->audioFlow, v->pitchCorrection);
    synthesis_set_input_statistics (v->synthesis, v->audioFlow->inputStatistics);
    glottal_synth_set_random (v->synthesis->glottal, &v->random);
    synthesis_attach (v->synthesis, v->audioFlow);
    // The default preset sets scale Major, key C and correction strength 0.9.
    if (! zarmik_preset_loader_load_default (v))
    {
        vocoder_free (v);
        return nullptr;
    }
    audio_flow_set_voice_preset (v->audioFlow, v->voicePreset);
    // The choppers take their gate lengths at this tempo.
    vocoder_set_tempo (v, kDefaultTempo);
    return v;
}

void vocoder_free (Vocoder* v)
{
    vocoder_log_drain();
    if (v == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    // The flow and synthesis, which were handed the other stages, are torn down before those
    // stages.
    if (v->audioFlow != nullptr)
        audio_flow_destroy (v->audioFlow);
    if (v->synthesis != nullptr)
        synthesis_destroy (v->synthesis);
    if (v->ringBuffer != nullptr)
        ring_buffer_destroy (v->ringBuffer);
    if (v->frameAnalyzer != nullptr)
        frame_analyzer_free (v->frameAnalyzer);
    if (v->pitchDetection != nullptr)
        pitch_detection_destroy (v->pitchDetection);
    if (v->chopper1 != nullptr)
        chopper_destroy (v->chopper1);
    if (v->chopper2 != nullptr)
        chopper_destroy (v->chopper2);
    if (v->phaseVocoder != nullptr)
        phase_vocoder_destroy (v->phaseVocoder);
    if (v->pitchCorrection != nullptr)
        pitch_correction_destroy (v->pitchCorrection);
    if (v->voicePreset != nullptr)
        zarmik_preset_loader_destroy (v->voicePreset);
    // The config goes last, after every stage that was built from it.
    setup_builder_free_config (v->config);
    free (v);
}

int32_t vocoder_process (Vocoder* v, float* in, float* outL, float* outR, int32_t n)
{
    RealtimeSection realtime;
    audio_flow_process (v->audioFlow, in, outL, outR, n);
    // Nothing but finite samples leaves the engine.
    for (int32_t i = 0; i < n; ++i)
    {
        if (! isfinite (outL[i]))
            outL[i] = 0.0f;
        if (! isfinite (outR[i]))
            outR[i] = 0.0f;
    }
    // Always 0; no failure is reported through this value.
    return 0;
}

void vocoder_finish_frame (Vocoder* v)
{
    // The frame's work reports as it would inside the block that left it.
    RealtimeSection realtime;
    audio_flow_finish_frame (v->audioFlow);
}

void vocoder_set_key (Vocoder* v, const KeyEntry* key)
{
    // A null key is ignored before the pending frame work runs, so nothing changes at all.
    if (key == nullptr)
        return;
    // The pending frame work finishes under the old key before the new one takes effect.
    vocoder_finish_frame (v);
    v->currentKey = key;
    pitch_correction_set_key (v->pitchCorrection, key->id);
}

void vocoder_set_scale (Vocoder* v, const ScaleEntry* scale)
{
    if (scale == nullptr)
        return;
    vocoder_finish_frame (v);
    // The harmony is rescaled only when the preset carries a scale length, and before pitch
    // correction takes the new degrees.
    if (v->voicePreset != nullptr && v->voicePreset->presetScaleLength > 0)
        zarmik_preset_loader_scale_harmony (v->voicePreset, scale->length);
    v->currentScale = scale;
    pitch_correction_set_scale (v->pitchCorrection, scale->semitones, scale->length);
}

void vocoder_set_correction_strength (Vocoder* v, float strength)
{
    vocoder_finish_frame (v);
    // No range check here; the value passes straight to pitch correction and on to the voices.
    v->correctionStrength = strength;
    pitch_correction_set_strength (v->pitchCorrection, strength);
    if (v->voicePreset != nullptr)
        pitch_correction_apply_to_voices (v->pitchCorrection, v->voicePreset);
}

void vocoder_set_tempo (Vocoder* v, float bpm)
{
    RealtimeSection realtime;
    // A tempo of 0 or below (or not a number) would stall the beat clock forever.
    if (! (bpm > 0.0f) || ! isfinite (bpm))
    {
        VOCODER_LOG (3, "tempo ignored: %f", (double) bpm);
        return;
    }
    // Finishing comes after validation, so an ignored tempo leaves the pending frame work
    // untouched.
    vocoder_finish_frame (v);
    v->tempo = bpm;
    audio_flow_set_tempo (v->audioFlow, bpm);
    chopper_set_tempo (v->chopper1, bpm);
    chopper_set_tempo (v->chopper2, bpm);
    for (Chorus* chorus : v->audioFlow->choruses)
        chorus_set_tempo (chorus, bpm);
    // The gate lengths follow the tempo at once; the choruses' LFOs at the next preset apply.
    chopper_apply_group (v->chopper1, v->voicePreset->group1);
    chopper_apply_group (v->chopper2, v->voicePreset->group2);
}

void vocoder_set_beat_position (Vocoder* v, float position)
{
    RealtimeSection realtime;
    if (! isfinite (position))
    {
        VOCODER_LOG (3, "beat position ignored: %f", (double) position);
        return;
    }
    // Reduced modulo 32 in double first, so positions of 2^31 beats and more cannot overflow the
    // integer beat. The reduction is exact, so the fraction is the position's own.
    double reduced = fmod ((double) position, 32.0);
    // fmod keeps the sign of the position, so negative positions are shifted into [0, 32).
    if (reduced < 0.0)
        reduced += 32.0;
    const float r = (float) reduced;
    const float whole = truncf (r);
    // Adding 32 to a tiny negative remainder, or the float cast, can produce exactly 32, and the %
    // 32 turns that into beat 0.
    v->audioFlow->beat = ((int32_t) whole) % 32;
    // Truncated, so the hundredths stay between 0 and 99.
    v->audioFlow->hundredths = (int32_t) ((r - whole) * 100.0f);
}

void vocoder_set_free_running (Vocoder* v, int32_t freeRunning)
{
    // Unlike the other setters, this one neither validates its input nor opens a real-time
    // section.
    v->audioFlow->freeRunning = freeRunning;
}

double vocoder_get_latency (const Vocoder* v)
{
    const VocoderConfig* c = v->config;
    // Example: hop 256 with vector size 512 gives extra 0 and 128 samples; vector size 100 gives
    // extra 256 and 384 samples, 0.008 s at 48000 Hz. hop / 2 is integer division.
    const int32_t extra = c->vectorSize % c->hop != 0 ? c->hop : 0;
    return (double) (c->hop / 2 + extra) / (double) c->sampleRate;
}

float vocoder_get_input_pitch_midi (const Vocoder* v)
{
    const FrameAnalysis* a = v->audioFlow->analysis;
    // !(pitch > 0) also rejects a NaN pitch.
    if (a == nullptr || a->voiced != 1 || ! (a->pitch > 0.0f))
        return 0.0f;
    return vocoder_utils_hz_to_midi (a->pitch);
}

float vocoder_get_level_adjustment (const Vocoder* v)
{
    return v->voicePreset->levelAdjustment;
}

int32_t vocoder_get_tonic (const Vocoder* v)
{
    // The tonic comes from pitch correction, not from currentKey.
    return v->pitchCorrection->key;
}

float vocoder_get_tempo (const Vocoder* v)
{
    // The tempo comes from the flow, not from the tempo field last set.
    return (float) audio_flow_get_tempo (v->audioFlow);
}

int32_t vocoder_is_free_running (const Vocoder* v)
{
    return v->audioFlow->freeRunning;
}

int32_t vocoder_engine_version (void)
{
    return kEngineVersion;
}

InputStatistics* vocoder_get_input_statistics (Vocoder* v)
{
    // Of the getters, only this one checks for a null handle.
    if (v == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return nullptr;
    }
    return v->audioFlow->inputStatistics;
}

VoicePreset* vocoder_get_voice_preset (Vocoder* v)
{
    return v->voicePreset;
}

AudioFlow* vocoder_get_audio_flow (Vocoder* v)
{
    return v->audioFlow;
}

PitchCorrection* vocoder_get_pitch_correction (Vocoder* v)
{
    return v->pitchCorrection;
}

FrameAnalyzer* vocoder_get_frame_analyzer (Vocoder* v)
{
    return v->frameAnalyzer;
}

VocoderRandom* vocoder_get_random (Vocoder* v)
{
    // The address of the generator embedded in the handle; it stays valid until vocoder_free.
    return &v->random;
}
