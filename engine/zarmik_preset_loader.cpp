// The voice preset: allocation, the default preset, reset and the application to the stages.
#include "zarmik_preset_loader.h"

#include "synthesis.h"

#include "analyzer.h"
#include "chopper.h"
#include "glottal_synth.h"
#include "setup_builder.h"
#include "vibrato.h"
#include "vocoder.h"
#include "vocoder_log.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
PresetApplyObserver gApplyObserver = nullptr;
void* gApplyObserverUser = nullptr;

const char* const kApplyStepNames[PRESET_APPLY_STEP_COUNT] = {
    "scale length", "synthesis", "sequencer length", "glottal synthesis", "frame analyzer",
    "choppers", "vibratos", "ring modulators", "choruses",
};

void announce (const Vocoder* engine, int32_t step)
{
    if (gApplyObserver != nullptr)
        gApplyObserver (gApplyObserverUser, engine, step);
}

void resetVoice (VoiceParams* v)
{
    v->synthesisType = 0;
    v->resynthesisGroup = 0;
    v->maxSinusoids = 128;
    v->unvoicedGainDb = 0.0f;
    v->hiPassNoiseGainDb = 0.0f;
    v->voiceAdjustmentDb = 0.0f;
    v->clampFactor = 0.9f;
    v->evidenceThreshold = 1.0f;
    v->vibratoStrategy = 0;
    v->vibratoAmplitude = 0.0f;
    v->vibratoState = 0.0f;
    v->vibratoFrequency = 0.0f;
    v->vibratoAttackSec = 0.0f;
    v->formantStrategy = 0;
    v->formantMul = 1.0f;
    v->frequencyStrategy = 0;
    for (int32_t i = 0; i < VOICE_HARM_RATIOS; ++i)
        v->harmRatios[i] = (float) (i + 1);
    // The plain harmonics count as ratios, so a voice without "harmRatios" sounds the same
    // after the writer (which writes all 32) has stored them.
    v->harmRatioCount = VOICE_HARM_RATIOS;
    v->noiseShiftAmount = 0.0f;
    v->skipNoise = 0;
    for (float& s : v->sequencer)
        s = 1.0f;
    for (int32_t& h : v->harmony)
        h = 0;
    v->spectralEqType = 0;
    for (int32_t i = 0; i < VOICE_EQ_BANDS; ++i)
        v->eq[i] = 0.0f;
    v->eq[VOICE_EQ_BANDS] = v->eq[0];
    v->panningType = 0;
    for (int32_t i = 0; i < VOICE_EQ_BANDS; ++i)
        v->panData[i] = 0.5f;
    v->panData[VOICE_EQ_BANDS] = v->panData[VOICE_EQ_BANDS - 1];
    for (int32_t i = 0; i < VOICE_HARMONIC_EQ - 1; ++i)
        v->harmonicEq[i] = 0.0f;
}

void resetGroup (GroupParams* g)
{
    g->busGain = 0.0f;
    g->distortionOn = 0;
    g->distortionMultiplier = 1.0f;
    g->distortionPostGain = 0.0f;
    g->chopperOn = 0;
    for (int32_t& s : g->gateSequencer)
        s = 1;
    g->gateSequencerLength = GROUP_GATE_STEPS;
    g->stereoDelaySend = 0.0f;
    g->stereoDelaySendOn = 0;
    g->gateAttackTime = 1.0f;
    g->gateHoldTime = 1.0f;
    g->gateReleaseTime = 1.0f;
    g->vibratoEnabled = 0;
    g->vibratoFrequency = 0.0f;
    g->vibratoDepth = 0.0f;
    g->ringModEnabled = 0;
}
} // namespace

VoicePreset* zarmik_preset_loader_new (void)
{
    VoicePreset* preset = (VoicePreset*) calloc (1, sizeof (VoicePreset));
    if (preset == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    bool ok = true;
    for (int32_t i = 0; i < VOICE_PRESET_MAX_VOICES; ++i)
    {
        VoiceParams* voice = (VoiceParams*) calloc (1, sizeof (VoiceParams));
        preset->voices[i] = voice;
        if (voice == nullptr)
        {
            ok = false;
            continue;
        }
        voice->synth = (GlottalSynthParams*) malloc (sizeof (GlottalSynthParams));
        if (voice->synth == nullptr)
            ok = false;
        else
            glottal_synth_params_init (voice->synth, i);
    }
    preset->group1 = (GroupParams*) calloc (1, sizeof (GroupParams));
    preset->group2 = (GroupParams*) calloc (1, sizeof (GroupParams));
    if (! ok || preset->group1 == nullptr || preset->group2 == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        zarmik_preset_loader_destroy (preset);
        return nullptr;
    }
    return preset;
}

void zarmik_preset_loader_destroy (VoicePreset* preset)
{
    if (preset == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    for (VoiceParams* voice : preset->voices)
    {
        if (voice == nullptr)
            continue;
        free (voice->synth);
        free (voice);
    }
    free (preset->group1);
    free (preset->group2);
    free (preset);
}

bool zarmik_preset_loader_load_default (Vocoder* engine)
{
    VoicePreset* preset = zarmik_preset_loader_new();
    if (preset == nullptr)
        return false;
    preset->numVoices = 1;
    preset->engineVersion = vocoder_engine_version();
    engine->voicePreset = preset;

    zarmik_preset_loader_reset_voices (engine);
    preset->group1->busGain = 0.0f;
    preset->group2->busGain = 0.0f;

    // presetScaleLength is still 0 here, so setting the scale rescales no harmony.
    vocoder_set_scale (engine, &vocoder_scale_table[SCALE_MAJOR]);
    vocoder_set_key (engine, &vocoder_key_table[KEY_C]);

    preset->levelAdjustment = 2.0f;
    preset->nrThreshold = 12.0f;
    preset->nrRatio = 2.0f;
    GroupParams* const groups[2] = { preset->group1, preset->group2 };
    for (GroupParams* g : groups)
    {
        g->chopperOn = 0;
        g->distortionOn = 0;
    }
    preset->group1->ringModEnabled = 0;
    preset->tempo = 120.0f;
    preset->presetScaleLength = 7;
    preset->usesPitchCorrection = 1;
    preset->hasGlottalPulseVoice = 0;
    preset->usesArp = 0;
    preset->sequencerLength = 16;

    for (GroupParams* g : groups)
    {
        g->vibratoEnabled = 0;
        g->ringModF0Mul = 1.0f;
        g->chorusEnabled = 0;
        g->chorusLfoPeriodBeats = 8.0f;
        g->chorusLfoDepthSec = 0.01f;
        g->chorusFbLeftDb = -3.0f;
        g->chorusFbRightDb = -3.0f;
        g->chorusWetMixLeftDb = -3.0f;
        g->chorusWetMixRightDb = -3.0f;
    }

    vocoder_set_correction_strength (engine, 0.9f);
    zarmik_preset_loader_apply (engine, preset);
    return true;
}

void zarmik_preset_loader_reset_voices (Vocoder* engine)
{
    VoicePreset* preset = engine->voicePreset;
    for (VoiceParams* voice : preset->voices)
        resetVoice (voice);
    resetGroup (preset->group1);
    resetGroup (preset->group2);
}

void zarmik_preset_loader_scale_harmony (VoicePreset* preset, int32_t length)
{
    synthesis_scale_harmony (preset, length);
}

namespace
{
float atMost (float value, float limit)
{
    return value > limit ? limit : value;
}
} // namespace

void zarmik_preset_loader_bound_gains (VoicePreset* preset)
{
    if (preset == nullptr)
        return;
    GroupParams* const groups[2] = { preset->group1, preset->group2 };
    float loudestGroup = -1000.0f;
    for (GroupParams* g : groups)
    {
        if (g == nullptr)
            continue;
        g->busGain = atMost (g->busGain, PRESET_GAIN_LIMIT_DB);
        g->chorusWetMixLeftDb = atMost (g->chorusWetMixLeftDb, PRESET_WET_LIMIT_DB);
        g->chorusWetMixRightDb = atMost (g->chorusWetMixRightDb, PRESET_WET_LIMIT_DB);
        loudestGroup = g->busGain > loudestGroup ? g->busGain : loudestGroup;
    }
    float loudestVoice = -1000.0f;
    const int32_t voices = preset->numVoices < VOICE_PRESET_MAX_VOICES ? preset->numVoices : VOICE_PRESET_MAX_VOICES;
    for (int32_t i = 0; i < VOICE_PRESET_MAX_VOICES; ++i)
    {
        VoiceParams* v = preset->voices[i];
        v->voiceAdjustmentDb = atMost (v->voiceAdjustmentDb, PRESET_GAIN_LIMIT_DB);
        v->unvoicedGainDb = atMost (v->unvoicedGainDb, PRESET_GAIN_LIMIT_DB);
        v->hiPassNoiseGainDb = atMost (v->hiPassNoiseGainDb, PRESET_GAIN_LIMIT_DB);
        for (float& e : v->eq)
            e = atMost (e, PRESET_GAIN_LIMIT_DB);
        for (float& e : v->harmonicEq)
            e = atMost (e, PRESET_GAIN_LIMIT_DB);
        if (v->synth != nullptr)
            for (FmOperatorParams& op : v->synth->operators)
                op.ampOutDb = atMost (op.ampOutDb, PRESET_GAIN_LIMIT_DB);
        // A voice's loudest part: its level plus the largest boost its equalisers or noise add.
        float boost = 0.0f;
        for (float e : v->eq)
            boost = e > boost ? e : boost;
        for (float e : v->harmonicEq)
            boost = e > boost ? e : boost;
        boost = v->unvoicedGainDb > boost ? v->unvoicedGainDb : boost;
        boost = v->hiPassNoiseGainDb > boost ? v->hiPassNoiseGainDb : boost;
        if (i < voices && v->voiceAdjustmentDb + boost > loudestVoice)
            loudestVoice = v->voiceAdjustmentDb + boost;
    }
    // The gains in series: the output level, the loudest voice (with its equaliser or noise boost)
    // and the loudest group together raise the output by at most PRESET_GAIN_LIMIT_DB; the output
    // level gives way.
    preset->levelAdjustment = atMost (preset->levelAdjustment, PRESET_GAIN_LIMIT_DB);
    const float stacked = preset->levelAdjustment + (loudestVoice > 0.0f ? loudestVoice : 0.0f)
                          + (loudestGroup > 0.0f ? loudestGroup : 0.0f);
    if (stacked > PRESET_GAIN_LIMIT_DB)
        preset->levelAdjustment -= stacked - PRESET_GAIN_LIMIT_DB;
}

void zarmik_preset_loader_apply (Vocoder* engine, VoicePreset* preset)
{
    zarmik_preset_loader_bound_gains (preset);
    zarmik_preset_loader_apply_scale_length (engine, preset);
    zarmik_preset_loader_apply_synthesis (engine, preset);
    zarmik_preset_loader_apply_sequencer_length (engine, preset);
    zarmik_preset_loader_apply_glottal_synthesis (engine, preset);
    zarmik_preset_loader_apply_frame_analyzer (engine, preset);
    zarmik_preset_loader_apply_choppers (engine, preset);
    zarmik_preset_loader_apply_vibratos (engine, preset);
    zarmik_preset_loader_apply_ring_modulators (engine, preset);
    zarmik_preset_loader_apply_choruses (engine, preset);
}

// 1. The scale length of the current scale rescales the harmony of every voice in use (the
// synthesis takes the preset in step 2).
void zarmik_preset_loader_apply_scale_length (Vocoder* engine, VoicePreset* preset)
{
    announce (engine, PRESET_APPLY_SCALE_LENGTH);
    zarmik_preset_loader_scale_harmony (preset, engine->currentScale->length);
}

// 2. The synthesis derives the voices' modulation steps and hands each voice's LFO values
// (lfoType, lfoFreq, lfoOnsetTime) to the LFO of the voice slot's FM voice.
void zarmik_preset_loader_apply_synthesis (Vocoder* engine, VoicePreset* preset)
{
    announce (engine, PRESET_APPLY_SYNTHESIS);
    if (engine->synthesis != nullptr)
        synthesis_apply_preset (engine->synthesis, preset);
}

// 3. The synthesis's sequencer length, held within 1..16 (the stage keeps its own copy).
void zarmik_preset_loader_apply_sequencer_length (Vocoder* engine, VoicePreset* preset)
{
    announce (engine, PRESET_APPLY_SEQUENCER_LENGTH);
    if (engine->synthesis != nullptr)
        synthesis_set_sequencer_length (engine->synthesis, preset->sequencerLength);
}

// 4. group1's vtfMultiplier, vtfAlterationAlgo and formantExponential and the noise-jitter value
// for the glottal synthesis (copies; the vocal-tract filter reads each group's own values).
void zarmik_preset_loader_apply_glottal_synthesis (Vocoder* engine, VoicePreset* preset)
{
    announce (engine, PRESET_APPLY_GLOTTAL_SYNTHESIS);
    if (engine->synthesis == nullptr || preset->group1 == nullptr)
        return;
    GlottalSynth* glottal = engine->synthesis->glottal;
    glottal_synth_set_vtf_multiplier (glottal, preset->group1->vtfMultiplier);
    glottal_synth_set_vtf_algorithm (glottal, preset->group1->vtfAlterationAlgo);
    glottal_synth_set_formant_exponential (glottal, preset->group1->formantExponential);
    glottal_synth_set_noise_jitter (glottal, preset->group1->maxNoiseJitter);
}

// 5. nrThreshold and nrRatio for the noise reduction; the formant analysis flag
// (hasSynthesisType4), the pitch-mark flag (hasSynthesisType2 or hasGlottalPulseVoice) and the
// excitation flag (hasGlottalPulseVoice) for the frame analyzer.
void zarmik_preset_loader_apply_frame_analyzer (Vocoder* engine, VoicePreset* preset)
{
    announce (engine, PRESET_APPLY_FRAME_ANALYZER);
    FrameAnalyzer* analyzer = engine->frameAnalyzer;
    frame_analyzer_set_noise_reduction (analyzer, preset->nrThreshold, preset->nrRatio);
    // The excitation is built from the vocal-tract envelope, which only the formant analysis
    // computes, and only glottal voices (synthesisType 4) play an LF or PSOLA source; a pulse
    // source named by a voice of another type needs neither. The preset's own flag is left as read.
    // A glottal voice that plays the excitation itself (source 11) needs it built as well, or it
    // would stay silent unless a pulse voice happened to be in the same preset.
    int32_t glottalPulseVoice = 0, excitationVoice = 0;
    const int32_t voices = preset->numVoices < VOICE_PRESET_MAX_VOICES ? preset->numVoices : VOICE_PRESET_MAX_VOICES;
    for (int32_t i = 0; i < voices; ++i)
    {
        const VoiceParams* v = preset->voices[i];
        const int32_t source = v->synth != nullptr ? v->synth->glottalSynthType : -1;
        if (v->synthesisType == 4 && (source == 0 || source == 9))
            glottalPulseVoice = 1;
        if (v->synthesisType == 4 && source == 11)
            excitationVoice = 1;
    }
    frame_analyzer_set_formant_analysis (analyzer, preset->hasSynthesisType4);
    frame_analyzer_set_pitch_marks (analyzer, preset->hasSynthesisType2 || glottalPulseVoice ? 1 : 0);
    frame_analyzer_set_excitation (analyzer, glottalPulseVoice || excitationVoice ? 1 : 0);
}

// 6. The gate settings of group1 and group2 for choppers 1 and 2.
void zarmik_preset_loader_apply_choppers (Vocoder* engine, VoicePreset* preset)
{
    announce (engine, PRESET_APPLY_CHOPPERS);
    chopper_apply_group (engine->chopper1, preset->group1);
    chopper_apply_group (engine->chopper2, preset->group2);
}

// 7. vibratoEnabled, then vibratoFrequency and vibratoDepth of group1 and group2.
void zarmik_preset_loader_apply_vibratos (Vocoder* engine, VoicePreset* preset)
{
    announce (engine, PRESET_APPLY_VIBRATOS);
    Vibrato* const* vibratos = engine->audioFlow->vibratos;
    vibratos[0]->enabled = preset->group1->vibratoEnabled;
    vibratos[1]->enabled = preset->group2->vibratoEnabled;
    vibrato_set (vibratos[0], preset->group1->vibratoFrequency, preset->group1->vibratoDepth);
    vibrato_set (vibratos[1], preset->group2->vibratoFrequency, preset->group2->vibratoDepth);
}

// 8. ringModEnabled, ringModF0Mul and ringModUnvoicedFreqMul of group1 and group2.
void zarmik_preset_loader_apply_ring_modulators (Vocoder* engine, VoicePreset* preset)
{
    announce (engine, PRESET_APPLY_RING_MODULATORS);
    const GroupParams* const groups[2] = { preset->group1, preset->group2 };
    for (int32_t g = 0; g < 2; ++g)
    {
        RingModulator* ring = engine->audioFlow->ringModulators[g];
        ring->enabled = groups[g]->ringModEnabled;
        ring_modulator_set_f0_mul (ring, groups[g]->ringModF0Mul);
        ring_modulator_set_unvoiced_frequency (ring, groups[g]->ringModUnvoicedFreqMul);
    }
}

// 9. The chorus values of group1 and group2. The chorus holds its period at 0.0625 beats or more
// and its depth at 0.05 s or less, in the groups themselves, so that a later save stores them.
void zarmik_preset_loader_apply_choruses (Vocoder* engine, VoicePreset* preset)
{
    announce (engine, PRESET_APPLY_CHORUSES);
    chorus_apply_group (engine->audioFlow->choruses[0], preset->group1);
    chorus_apply_group (engine->audioFlow->choruses[1], preset->group2);
}

const char* zarmik_preset_loader_apply_step_name (int32_t step)
{
    if (step < 1 || step > PRESET_APPLY_STEP_COUNT)
        return nullptr;
    return kApplyStepNames[step - 1];
}

void zarmik_preset_loader_set_apply_observer (PresetApplyObserver observer, void* user)
{
    gApplyObserver = observer;
    gApplyObserverUser = user;
}
