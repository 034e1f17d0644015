// The voice preset model: the default preset, reset, the order and effects of applying a preset,
// and the generator values that carry over from one load to the next.
#include "analyzer.h"
#include "fm_voice_params.h"
#include "preset_test_support.h"

#include <gtest/gtest.h>
#include <cmath>
#include <utility>
#include <vector>

using namespace preset_test;

namespace
{
// Path for setNumber to the first element of the document's "voices" array, so the edits below
// change voice 0 of the fixture.
const char* const kFirstVoice = "voices/0";

// Collects the (engine, step) pair for each apply stage the loader reports, in the order reported.
// It registers itself on construction and passes nullptr on destruction, so later tests run with
// no observer. It must be built before the Engine so that the stages run at creation are recorded
// too.
struct ApplyRecorder
{
    std::vector<std::pair<const Vocoder*, int32_t>> steps;
    // Static callback for the loader: the user pointer is the recorder that registered it, cast
    // back to reach its list of steps.
    static void observe (void* user, const Vocoder* engine, int32_t step)
    {
        static_cast<ApplyRecorder*> (user)->steps.emplace_back (engine, step);
    }
    ApplyRecorder() { zarmik_preset_loader_set_apply_observer (&ApplyRecorder::observe, this); }
    ~ApplyRecorder() { zarmik_preset_loader_set_apply_observer (nullptr, nullptr); }
};

// Checks every field a reset sets on a voice slot. It is used for the default engine and for the
// slots past numVoices after a load, so it must change whenever the reset values do.
void expectResetVoice (const VoiceParams* v, int32_t index)
{
    // Names the slot in every failure below, because the same checks run for up to eight slots.
    SCOPED_TRACE ("voice " + std::to_string (index));
    EXPECT_EQ (v->synthesisType, 0);
    EXPECT_EQ (v->resynthesisGroup, 0);
    EXPECT_EQ (v->maxSinusoids, 128);
    EXPECT_EQ (v->unvoicedGainDb, 0.0f);
    EXPECT_EQ (v->hiPassNoiseGainDb, 0.0f);
    EXPECT_EQ (v->voiceAdjustmentDb, 0.0f);
    EXPECT_FLOAT_EQ (v->clampFactor, 0.9f);
    EXPECT_EQ (v->evidenceThreshold, 1.0f);
    EXPECT_EQ (v->vibratoStrategy, 0);
    EXPECT_EQ (v->vibratoAmplitude, 0.0f);
    EXPECT_EQ (v->vibratoState, 0.0f);
    EXPECT_EQ (v->vibratoFrequency, 0.0f);
    EXPECT_EQ (v->vibratoAttackSec, 0.0f);
    EXPECT_EQ (v->formantStrategy, 0);
    EXPECT_EQ (v->formantMul, 1.0f);
    EXPECT_EQ (v->frequencyStrategy, 0);
    // The reset ratio list is the plain harmonic series: ratio 1 for the fundamental, up to 32 for
    // the 32nd harmonic.
    for (int32_t i = 0; i < 32; ++i)
        EXPECT_EQ (v->harmRatios[i], (float) (i + 1));
    EXPECT_EQ (v->harmRatioCount, 32);
    EXPECT_EQ (v->noiseShiftAmount, 0.0f);
    EXPECT_EQ (v->skipNoise, 0);
    for (float s : v->sequencer)
        EXPECT_EQ (s, 1.0f);
    for (int32_t h : v->harmony)
        EXPECT_EQ (h, 0);
    EXPECT_EQ (v->spectralEqType, 0);
    for (int32_t i = 0; i < 60; ++i)
    {
        EXPECT_EQ (v->eq[i], 0.0f);
        // Pan 0.5 in each of the 60 bands: every band starts centred.
        EXPECT_EQ (v->panData[i], 0.5f);
    }
    EXPECT_EQ (v->panningType, 0);
    for (int32_t i = 0; i < 32; ++i)
        EXPECT_EQ (v->harmonicEq[i], 0.0f);
}
} // namespace

TEST (VoicePresetModel, NewEngineHoldsTheDefaultPreset)
{
    Engine e;
    ASSERT_NE (e.v, nullptr);
    const VoicePreset* p = e.preset();
    ASSERT_NE (p, nullptr);

    // Every value below is the reset preset as the engine applies it at creation; numVoices 1
    // means only voice 0 is in use.
    EXPECT_EQ (p->presetSelectionIndex, 0);
    EXPECT_EQ (p->engineVersion, 16);
    EXPECT_EQ (p->tempo, 120.0f);
    EXPECT_EQ (p->suggestedScaleIdx, 0);
    EXPECT_EQ (p->presetScaleLength, 7);
    EXPECT_EQ (p->tonicPitchClass, 0);
    EXPECT_EQ (p->numVoices, 1);
    EXPECT_EQ (p->hasSynthesisType2, 0);
    EXPECT_EQ (p->group1Used, 0);
    EXPECT_EQ (p->group2Used, 0);
    EXPECT_EQ (p->hasSynthesisType4, 0);
    EXPECT_EQ (p->usesPitchCorrection, 1);
    EXPECT_EQ (p->hasGlottalPulseVoice, 0);
    EXPECT_EQ (p->usesArp, 0);
    EXPECT_EQ (p->sequencerLength, 16);
    EXPECT_EQ (p->grooveTiming, 0.0f);
    EXPECT_EQ (p->levelAdjustment, 2.0f);
    EXPECT_EQ (p->nrThreshold, 12.0f);
    EXPECT_EQ (p->nrRatio, 2.0f);
    // The engine's getter returns the preset's 2.0, so the preset has already been applied when
    // the constructor returns.
    EXPECT_EQ (vocoder_get_level_adjustment (e.v), 2.0f);
    EXPECT_EQ (vocoder_get_tonic (e.v), 0);
    // Compared by pointer to the table entry: the default scale is the major scale, whose seven
    // steps match presetScaleLength 7.
    EXPECT_EQ (e.v->currentScale, &vocoder_scale_table[SCALE_MAJOR]);
    EXPECT_EQ (e.v->correctionStrength, 0.9f);

    // All eight slots hold reset values, not just the one voice in use.
    for (int32_t i = 0; i < 8; ++i)
    {
        expectResetVoice (p->voices[i], i);
        const GlottalSynthParams* s = p->voices[i]->synth;
        EXPECT_EQ (s->voiceIndex, i);
        EXPECT_EQ (s->glottalSynthType, 0);
        EXPECT_EQ (s->fmArchType, 0);
        for (int32_t k = 0; k < 5; ++k)
        {
            // Operators 1 to 3 start with modulation index 7 and no feedback; operators 4 and 5
            // start with index 1 and feedback 0.1.
            EXPECT_EQ (s->operators[k].modIndex, k < 3 ? 7.0f : 1.0f) << "operator " << k + 1;
            EXPECT_FLOAT_EQ (s->operators[k].feedbackIndex, k < 3 ? 0.0f : 0.1f) << "operator " << k + 1;
            EXPECT_EQ (s->operators[k].target, 0);
        }
    }

    // Both groups share one set of reset values, with every effect switched off.
    for (const GroupParams* g : { p->group1, p->group2 })
    {
        EXPECT_EQ (g->busGain, 0.0f);
        EXPECT_EQ (g->distortionOn, 0);
        EXPECT_EQ (g->distortionMultiplier, 1.0f);
        EXPECT_EQ (g->distortionPostGain, 0.0f);
        EXPECT_EQ (g->chopperOn, 0);
        for (int32_t s : g->gateSequencer)
            EXPECT_EQ (s, 1);
        EXPECT_EQ (g->gateSequencerLength, 16);
        EXPECT_EQ (g->stereoDelaySend, 0.0f);
        EXPECT_EQ (g->stereoDelaySendOn, 0);
        EXPECT_EQ (g->gateAttackTime, 1.0f);
        EXPECT_EQ (g->gateHoldTime, 1.0f);
        EXPECT_EQ (g->gateReleaseTime, 1.0f);
        EXPECT_EQ (g->vibratoEnabled, 0);
        EXPECT_EQ (g->ringModEnabled, 0);
        EXPECT_EQ (g->ringModF0Mul, 1.0f);
        EXPECT_EQ (g->chorusEnabled, 0);
        EXPECT_EQ (g->chorusLfoPeriodBeats, 8.0f);
        EXPECT_FLOAT_EQ (g->chorusLfoDepthSec, 0.01f);
        EXPECT_EQ (g->chorusFbLeftDb, -3.0f);
        EXPECT_EQ (g->chorusFbRightDb, -3.0f);
        EXPECT_EQ (g->chorusWetMixLeftDb, -3.0f);
        EXPECT_EQ (g->chorusWetMixRightDb, -3.0f);
    }
}

TEST (VoicePresetModel, AppliesEveryStageInOrderAtCreationAndOnEveryLoad)
{
    // The nine stage names, in the order the loader must run them. The steps are numbered 1 to 9
    // in this order.
    const std::vector<std::string> order = { "scale length", "synthesis", "sequencer length",
                                             "glottal synthesis", "frame analyzer", "choppers",
                                             "vibratos", "ring modulators", "choruses" };
    ApplyRecorder recorder;
    Engine e;
    ASSERT_NE (e.v, nullptr);
    ASSERT_EQ (recorder.steps.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i)
    {
        // Each stage reports the engine it is being applied to.
        EXPECT_EQ (recorder.steps[i].first, e.v);
        EXPECT_EQ (recorder.steps[i].second, (int32_t) i + 1);
        EXPECT_EQ (zarmik_preset_loader_apply_step_name (recorder.steps[i].second), order[i]);
    }

    recorder.steps.clear();
    // A valid load reruns the whole chain from stage 1.
    ASSERT_TRUE (load (e.v, fixtureText()));
    ASSERT_EQ (recorder.steps.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ (recorder.steps[i].second, (int32_t) i + 1);

    recorder.steps.clear();
    Json invalid = fixture();
    // numVoices 0 makes the document invalid, so it must be rejected before any stage runs.
    setNumber (invalid.get(), "", "numVoices", 0);
    EXPECT_FALSE (preset_io_load_preset (e.v, invalid.get()));
    EXPECT_TRUE (recorder.steps.empty()) << "a rejected preset reaches no stage";
    // Step names exist only for 1 to 9: both 0 and 10 give nullptr.
    EXPECT_EQ (zarmik_preset_loader_apply_step_name (0), nullptr);
    EXPECT_EQ (zarmik_preset_loader_apply_step_name (10), nullptr);
}

TEST (VoicePresetModel, ApplyRescalesHarmonyToTheCurrentScale)
{
    Engine e;
    // The pentatonic scale is set before the load, so apply must map the preset's 7-step harmony
    // onto 5 steps.
    vocoder_set_scale (e.v, &vocoder_scale_table[SCALE_MAJOR_PENTATONIC]);
    Json j = fixture(); // presetScaleLength 7, voice 0 harmony 2, -3, 0, 1, ..., 7, 5 (13 values)
    ASSERT_TRUE (preset_io_load_preset (e.v, j.get()));
    const VoiceParams* v = e.preset()->voices[0];
    // 2 x 5/7 = 1.43 -> 1; -3 x 5/7 = -2.14 -> -2; 1 x 5/7 = 0.71 -> 1; 7 x 5/7 = 5.
    const int32_t expected[12] = { 1, -2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5 };
    for (int32_t k = 0; k < 12; ++k)
        EXPECT_EQ (v->harmonyScaled[k], expected[k]) << k;
    EXPECT_EQ (e.preset()->voices[2]->harmonyScaled[0], -5); // -7 x 5/7

    // The scale control rescales from the preset's own steps, not from the last result.
    vocoder_set_scale (e.v, &vocoder_scale_table[SCALE_MAJOR]);
    // Back on the major scale the ratio is 7/7, so the preset's own 2 and -3 return. Rescaling
    // from the last result would give 1 and -2 instead.
    EXPECT_EQ (v->harmonyScaled[0], 2);
    EXPECT_EQ (v->harmonyScaled[1], -3);
    vocoder_set_scale (e.v, &vocoder_scale_table[SCALE_CHROMATIC]);
    EXPECT_EQ (v->harmonyScaled[0], 3); // 2 x 12/7 = 3.43
    EXPECT_EQ (v->harmonyScaled[1], -5); // -3 x 12/7 = -5.14
}

TEST (VoicePresetModel, HarmonyRescaleRoundsHalvesAwayFromZeroAndWaitsForAPresetLength)
{
    VoicePreset* p = zarmik_preset_loader_new();
    ASSERT_NE (p, nullptr);
    p->numVoices = 1;
    p->voices[0]->harmony[0] = 1;
    p->voices[0]->harmony[1] = -1;
    p->voices[0]->harmonyScaled[0] = 99;
    zarmik_preset_loader_scale_harmony (p, 6); // presetScaleLength 0: nothing happens
    EXPECT_EQ (p->voices[0]->harmonyScaled[0], 99);
    p->presetScaleLength = 4;
    // 1 x 6/4 = 1.5 gives 2, and -1.5 gives -2. Truncation would give 1 and -1, and flooring would
    // give 1 and -2.
    zarmik_preset_loader_scale_harmony (p, 6); // 1.5 and -1.5
    EXPECT_EQ (p->voices[0]->harmonyScaled[0], 2);
    EXPECT_EQ (p->voices[0]->harmonyScaled[1], -2);
    zarmik_preset_loader_destroy (p);
}

TEST (VoicePresetModel, ApplyDerivesModulationStepsAndHoldsChorusLimits)
{
    Engine e;
    Json j = fixture();
    ASSERT_TRUE (preset_io_load_preset (e.v, j.get()));
    const VoicePreset* p = e.preset();
    // 48000/hop is analysis frames per second, so x is the number of frames in 1.16 s. Each step
    // below is a per-frame increment.
    const float x = 1.16f * 48000.0f / (float) e.v->config->hop;
    // Voice 0: eqSpeed -0.5, spectral type 1, pan type 2 at 0.25; voice 2: eqSpeed 2, type 2
    // (downward), pan type 4 at 1.5 (a phase in radians).
    EXPECT_FLOAT_EQ (p->voices[0]->eqStep, 0.5f / x);
    // Voice 0's eqSpeed is -0.5 but its step is +0.5/x. In these cases the magnitude comes from
    // eqSpeed and the direction from the spectral type: type 1 up, type 2 down.
    EXPECT_FLOAT_EQ (p->voices[0]->panStep, 0.25f / x);
    EXPECT_FLOAT_EQ (p->voices[2]->eqStep, -2.0f / x);
    // Pan type 4's step is scaled by 2π; pan type 2's step above is not.
    EXPECT_FLOAT_EQ (p->voices[2]->panStep, 1.5f / x * 6.2831853f);

    // group1 asks for a period of 0.03 beats and a depth of 0.2 s.
    EXPECT_EQ (p->group1->chorusLfoPeriodBeats, 0.0625f);
    EXPECT_EQ (p->group1->chorusLfoDepthSec, 0.05f);
    Json written (preset_io_write_preset (e.v, nullptr));
    ASSERT_NE (written, nullptr);
    // The writer stores the held period, not the 0.03 that was asked for.
    EXPECT_EQ (cJSON_GetObjectItem (at (written.get(), "group1"), "chorusLfoPeriodBeats")->valuedouble, 0.0625);
}

TEST (VoicePresetModel, ApplyGivesTheFrameAnalyzerItsNoiseReductionAndAnalysisFlags)
{
    Engine e;
    const FrameAnalyzer* a = e.v->frameAnalyzer;
    // At creation the analyzer takes the default preset's nrThreshold 12 and nrRatio 2.
    EXPECT_EQ (a->noiseReductionThreshold, 12.0f);
    EXPECT_EQ (a->noiseReductionRatio, 2.0f);
    EXPECT_EQ (a->formantAnalysis, 0);
    EXPECT_EQ (a->pitchMarks, 0);
    EXPECT_EQ (a->excitation, 0);

    // A glottal voice (4) with an FM source (12), and a PSOLA source (9) named by a voice of
    // synthesis type 1, which plays no glottal source: no excitation and no marks are needed.
    ASSERT_TRUE (load (e.v, fixtureText()));
    // The fixture's own noise-reduction values replace the defaults on load.
    EXPECT_EQ (a->noiseReductionThreshold, 10.0f);
    EXPECT_EQ (a->noiseReductionRatio, 3.0f);
    EXPECT_EQ (a->formantAnalysis, 1);
    EXPECT_EQ (a->pitchMarks, 0);
    EXPECT_EQ (a->excitation, 0);

    Json glottal = fixture(); // the PSOLA source on the glottal voice: excitation and marks
    setNumber (glottal.get(), kFirstVoice, "synthesisType", 4);
    setNumber (glottal.get(), kFirstVoice, "glottalSynthType", 9);
    ASSERT_TRUE (preset_io_load_preset (e.v, glottal.get()));
    EXPECT_EQ (a->formantAnalysis, 1);
    // In these cases pitch marks and excitation both come on only when a glottal voice (type 4)
    // uses source 9.
    EXPECT_EQ (a->pitchMarks, 1);
    EXPECT_EQ (a->excitation, 1);

    Json j = fixture(); // one voice of synthesis type 2: pitch marks without excitation
    setNumber (j.get(), "", "numVoices", 1);
    setNumber (j.get(), kFirstVoice, "synthesisType", 2);
    ASSERT_TRUE (preset_io_load_preset (e.v, j.get()));
    // With one voice of type 2 and no glottal voice, formant analysis is off again: each load
    // recomputes the flags rather than keeping them from the last load.
    EXPECT_EQ (a->formantAnalysis, 0);
    EXPECT_EQ (a->pitchMarks, 1);
    EXPECT_EQ (a->excitation, 0);

    // The writer stores the values the analyzer holds.
    Json written (preset_io_write_preset (e.v, nullptr));
    ASSERT_NE (written, nullptr);
    // This is written after the last load, so it reflects the fixture's 10 and 3 held by the
    // analyzer.
    EXPECT_EQ (cJSON_GetObjectItem (written.get(), "nrThreshold")->valuedouble, 10.0);
    EXPECT_EQ (cJSON_GetObjectItem (written.get(), "nrRatio")->valuedouble, 3.0);
}

TEST (VoicePresetModel, FewerVoicesLeaveTheOtherSlotsAtTheirResetValues)
{
    Engine e;
    ASSERT_TRUE (load (e.v, fixtureText()));
    VoicePreset* p = e.preset();
    for (VoiceParams* v : p->voices)
    {
        // Marker values on fields the reset does not touch. After the one-voice load, slots 1 to 7
        // must show reset settings but keep these markers.
        v->activeClampFactor = 0.33f;
        v->activeAttackTime = 0.44f;
    }
    Json j = fixture();
    setNumber (j.get(), "", "numVoices", 1);
    ASSERT_TRUE (preset_io_load_preset (e.v, j.get()));
    for (int32_t i = 1; i < 8; ++i)
    {
        expectResetVoice (p->voices[i], i);
        EXPECT_EQ (p->voices[i]->activeClampFactor, 0.33f);
        EXPECT_EQ (p->voices[i]->activeAttackTime, 0.44f);
    }
}

TEST (VoicePresetModel, AMissingGroupSwitchesItsEffectsOffUntilTheBlockFlowSeesItsVoices)
{
    Engine e;
    ASSERT_TRUE (load (e.v, fixtureText()));
    Json j = fixture(); // voices 1 and 2 render into group 1
    // The fixture's voices render into group 1 only, so removing group2 leaves it unused, and
    // every effect it could run must be off.
    removeMember (j.get(), "", "group2");
    ASSERT_TRUE (preset_io_load_preset (e.v, j.get()));
    const VoicePreset* p = e.preset();
    EXPECT_EQ (p->group2Used, 0);
    EXPECT_EQ (p->group1Used, 1);
    const GroupParams* g = p->group2;
    EXPECT_EQ (g->distortionOn, 0);
    EXPECT_EQ (g->chopperOn, 0);
    EXPECT_EQ (g->stereoDelaySend, 0.0f);
    EXPECT_EQ (g->stereoDelaySendOn, 0);
    EXPECT_EQ (g->vibratoEnabled, 0);
    EXPECT_EQ (g->vibratoFrequency, 0.0f);
    EXPECT_EQ (g->vibratoDepth, 0.0f);
    EXPECT_EQ (g->ringModEnabled, 0);
    EXPECT_EQ (g->chorusEnabled, 0);
}

TEST (VoicePresetModel, GeneratorValuesCarryOverFromOneLoadToTheNext)
{
    Engine e;
    Json first = fixture(); // voice 1: FM architecture 4 with all five operators
    // Index 1 in this path is the second operator, which is s->operators[1] below.
    setNumber (first.get(), "voices/1/glottalSynthParams/fmVoiceParams/operators/1", "ampOutDb", -9);
    ASSERT_TRUE (preset_io_load_preset (e.v, first.get()));
    const GlottalSynthParams* s = e.preset()->voices[1]->synth;
    EXPECT_EQ (s->operators[1].ampOutDb, -9.0f);
    EXPECT_FLOAT_EQ (s->operators[2].f0Mul, 8.013f);

    // The next preset lists operator 1 only: operators 2 to 5 keep their values, and so do the
    // generator records of the voices it does not use.
    Json second = fixture();
    cJSON* operators = at (second.get(), "voices/1/glottalSynthParams/fmVoiceParams/operators");
    // Trims the operator array to its first element, so the second load names operator 1 only.
    while (cJSON_GetArraySize (operators) > 1)
        cJSON_DeleteItemFromArray (operators, 1);
    // The architecture still changes, which shows the load applies the fields it is given while
    // leaving unlisted operators as they are.
    setNumber (second.get(), "voices/1/glottalSynthParams/fmVoiceParams", "fmArchType", 6);
    ASSERT_TRUE (preset_io_load_preset (e.v, second.get()));
    EXPECT_EQ (s->fmArchType, 6);
    EXPECT_EQ (s->operators[1].ampOutDb, -9.0f);
    EXPECT_FLOAT_EQ (s->operators[2].f0Mul, 8.013f);
    EXPECT_FLOAT_EQ (s->operators[2].modIndex, 2.875f);
    EXPECT_FLOAT_EQ (s->operators[4].hzTarget, 2000.0f);

    // Reset alone leaves every generator record as it is.
    const GlottalSynthParams before = *s;
    zarmik_preset_loader_reset_voices (e.v);
    // Compared byte for byte against the copy taken before the reset, so any field the reset
    // touched would show.
    EXPECT_EQ (std::memcmp (&before, s, sizeof (before)), 0);
}

TEST (VoicePresetModel, ReleasingANullPresetIsHarmless)
{
    // Passing nullptr must return without touching anything.
    zarmik_preset_loader_destroy (nullptr);
}

TEST (VoicePresetModel, TheDefaultPresetWritesAValidPresetThatLoadsBack)
{
    Engine e;
    const std::string text = write (e.v);
    ASSERT_FALSE (text.empty());
    Json j = parse (text);
    EXPECT_TRUE (preset_io_validate (j.get()));
    EXPECT_EQ (cJSON_GetArraySize (cJSON_GetObjectItem (j.get(), "voices")), 1);
    EXPECT_EQ (cJSON_GetObjectItem (j.get(), "levelAdjustment")->valuedouble, 2.0);
    EXPECT_EQ (cJSON_GetObjectItem (j.get(), "grooveTiming")->valuedouble, 0.0);
    Engine other;
    ASSERT_TRUE (load (other.v, text));
    // Loading the written text and writing it again gives the same text, so the default preset
    // survives a save and load without change.
    EXPECT_EQ (write (other.v), text);
}

TEST (VoicePresetModel, ReadingAnInvalidDocumentLeavesAPresetUnchanged)
{
    VoicePreset* p = zarmik_preset_loader_new();
    ASSERT_NE (p, nullptr);
    p->numVoices = 1;
    p->voices[0]->maxSinusoids = 77;
    Json j = fixture();
    // A number where an array is expected makes the document invalid; the read must then change no
    // field of p.
    setNumber (j.get(), "voices/2", "sequencer", 0); // not an array
    engine_test::LogCapture log;
    EXPECT_FALSE (preset_io_read_preset (j.get(), p));
    // Drains the engine's log before the capture is searched for the warning.
    vocoder_log_drain();
    EXPECT_TRUE (log.contains ("Invalid preset; leaving the preset unchanged"));
    EXPECT_EQ (p->voices[0]->maxSinusoids, 77);
    EXPECT_EQ (p->numVoices, 1);

    Json valid = fixture();
    // A valid read copies the fixture's values (maxSinusoids 100, numVoices 3) straight into p,
    // without the reset and apply stages that a load runs.
    EXPECT_TRUE (preset_io_read_preset (valid.get(), p)); // no reset, no apply: the values alone
    EXPECT_EQ (p->voices[0]->maxSinusoids, 100);
    EXPECT_EQ (p->numVoices, 3);
    zarmik_preset_loader_destroy (p);
}
