// The voice-preset JSON: reading the valid fixture, the validator's rejections, member names in
// any letter case, legacy generator types, the writer's member order and round trip, and loads
// that allocate nothing and change nothing when rejected.
#include "alloc_counter.h"
#include "fm_voice_params.h"
#include "glottal_synth_params.h"
#include "polish_pipeline.h"
#include "preset_test_support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace preset_test;
using engine_test::LogCapture;

namespace
{
// The loader's log text for a rejected document; loadMutated expects it in the capture after every
// rejection, so a change to the loader's wording must be mirrored here.
const char* const kInvalidLoad = "Invalid preset; keeping the current one";

// One named edit of the fixture tree. The name only labels failure messages, so two mutations may
// share an edit but should not share a name.
struct Mutation
{
    std::string name;
    // Edits the parsed fixture in place. It gets a fresh copy on each call and may add, replace or
    // remove members freely.
    std::function<void (cJSON*)> apply;
};

/** Applies m to a fresh fixture and loads it into an engine that holds the valid fixture:
    returns whether the validator accepted it; a rejected document must leave the engine as it
    was and report the loader's message. */
bool loadMutated (const Mutation& m, Engine& e, LogCapture& log)
{
    // A new fixture for each mutation, so edits never pile up from one check to the next.
    Json j = fixture();
    m.apply (j.get());
    // Validation alone decides the return value. The load below runs only for rejected documents,
    // so accepted ones are never loaded here and leave the engine holding the valid fixture.
    const bool valid = preset_io_validate (j.get());
    if (! valid)
    {
        // The engine's bytes before the failed load, compared afterwards to prove a rejection is
        // all or nothing.
        const std::vector<uint8_t> before = snapshot (e.v);
        // Clears the capture so that the message check below can only be met by this load's
        // message.
        log.clear();
        EXPECT_FALSE (preset_io_load_preset (e.v, j.get())) << m.name;
        // The message check follows a drain, the same order every log check in these tests uses.
        vocoder_log_drain();
        EXPECT_TRUE (log.contains (kInvalidLoad)) << m.name;
        EXPECT_TRUE (snapshot (e.v) == before) << m.name << ": a rejected preset changed the engine";
    }
    return valid;
}

// The format's ranges, written out from the format description.
struct Bound
{
    // Slash-separated path to the object holding key: "" is the root, a number picks an array
    // element, as in "voices/1/glottalSynthParams".
    const char* path;
    const char* key;
    // Whole-number members also get a fractional value (lo + 0.5) that must be rejected, and their
    // out-of-range probes step by exactly 1.
    bool integer;
    double lo, hi;
};

// Voice 0 has no generator object, so its glottal keys sit on the voice itself; voice 1 carries
// the generator object with an FM record and operators.
const char* const kVoice = "voices/0";
const char* const kGlottal = "voices/1/glottalSynthParams";
const char* const kFm = "voices/1/glottalSynthParams/fmVoiceParams";
const char* const kOperator = "voices/1/glottalSynthParams/fmVoiceParams/operators/0";

// Each row is probed at lo and hi, which must load, and just past each, which must not. A row
// whose bound the fixture cannot reach needs an exception in the test loop.
const Bound kBounds[] = {
    { "", "numVoices", true, 1, 8 },
    { "", "tempo", false, 0.001, 100000 },
    { "", "presetScaleLength", true, 1, 12 },
    { "", "engineVersion", false, 0, 1000 },
    { "", "presetSelectionIndex", false, -1, 1000000 },
    { "", "suggestedScaleIdx", false, -1, 1000 },
    { "", "tonicPitchClass", false, -1, 11 },
    { "", "nrThreshold", false, -200, 200 },
    { "", "nrRatio", false, 0, 1000 },
    { "", "levelAdjustment", false, -200, 48 },
    { "", "usesArp", true, 0, 1 },
    { "", "usesPitchCorrection", true, 0, 1 },
    { "", "sequencerLength", false, 0, 1000 },
    { "", "grooveTiming", false, 0, 1 },
    { "", "highFreqSmoothing", false, 0, 1900 },
    { "", "maxNoiseJitter", false, 0, 10 },
    { kVoice, "synthesisType", true, 0, 4 },
    { kVoice, "unvoicedGainDb", false, -200, 48 },
    { kVoice, "hiPassNoiseGainDb", false, -200, 48 },
    { kVoice, "maxSinusoids", false, 0, 256 },
    { kVoice, "voiceAdjustmentDb", false, -200, 48 },
    { kVoice, "vibratoStrategy", true, 0, 2 },
    { kVoice, "vibratoAmplitude", false, 0, 48 },
    { kVoice, "vibratoFrequency", false, 0, 100 },
    { kVoice, "vibratoAttackSec", false, 0, 600 },
    { kVoice, "frequencyStrategy", true, 0, 2 },
    { kVoice, "stretchCoefficient", false, 0, 10 },
    { kVoice, "formantStrategy", true, 0, 1 },
    { kVoice, "formantPivot", false, 0, 24000 },
    { kVoice, "formantMul", false, 0, 10 },
    { kVoice, "formantConstant", false, 0, 24000 },
    { kVoice, "spectralEqType", true, 0, 3 },
    { kVoice, "eqSpeed", false, -1000, 1000 },
    { kVoice, "eqAmount", false, -1000, 1000 },
    { kVoice, "evidenceThreshold", false, 0, 100 },
    { kVoice, "clampFactor", false, 0, 1 },
    { kVoice, "panningType", true, 0, 4 },
    { kVoice, "glottalSynthType", true, -1, 13 },
    { kVoice, "lfoType", true, 0, 2 },
    { kVoice, "lfoFreq", false, 0, 1000 },
    { kVoice, "lfoOnsetTime", false, 0, 600 },
    { kVoice, "useTonicScaleDegree", true, 0, 1 },
    { kVoice, "resynthesisGroup", true, 0, 1 },
    { kVoice, "skipNoise", true, 0, 1 },
    { kVoice, "noiseShiftAmount", false, 0, 8000 },
    { kVoice, "attackTime", false, 0, 600 },
    { kVoice, "panLfoSpeed", false, -1000, 1000 },
    { kVoice, "panLfoAmount", false, -1000, 1000 },
    { kFm, "fmArchType", true, 0, 6 },
    { kOperator, "operatorNumber", true, 1, 5 },
    { kOperator, "tuningType", true, 0, 2 },
    { kOperator, "coarseTuning", false, -96, 96 },
    { kOperator, "fineTuning", false, -100, 100 },
    { kOperator, "f0Mul", false, 0, 256 },
    { kOperator, "hzTarget", false, 0, 24000 },
    { kOperator, "modIndex", false, -10000, 10000 },
    { kOperator, "feedbackIndex", false, -100, 100 },
    { kOperator, "ampOutDb", false, -200, 48 },
    { kOperator, "lfoMulModIndex", false, -1000, 1000 },
    { kOperator, "lfoMulFb", false, -1000, 1000 },
    { "group1", "distortionOn", true, 0, 1 },
    { "group1", "distortionMultiplier", false, 0, 1000 },
    { "group1", "gateAttackTime", false, 0, 60 },
    { "group1", "gateHoldTime", false, 0, 60 },
    { "group1", "gateReleaseTime", false, 0, 60 },
    { "group1", "chopperOn", true, 0, 1 },
    { "group1", "busGain", false, -200, 48 },
    { "group1", "vtfAlterationAlgo", true, 0, 3 },
    { "group1", "vtfMultiplier", false, 0, 10 },
    { "group1", "formantExponential", false, 0, 10 },
    { "group1", "distortionFunction", true, 0, 8 },
    { "group1", "distortionPostGain", false, 0, 100 },
    { "group1", "vibratoEnabled", true, 0, 1 },
    { "group1", "vibratoFrequency", false, 0, 100 },
    { "group1", "vibratoDepth", false, 0, 10 },
    { "group1", "ringModEnabled", true, 0, 1 },
    { "group1", "ringModF0Mul", false, 0, 100 },
    { "group1", "ringModUnvoicedFreqMul", false, 0, 24000 },
    { "group1", "gateSequencerLength", false, 0, 1000 },
    { "group1", "stereoDelaySend", false, 0, 10 },
    { "group1", "chorusEnabled", true, 0, 1 },
    { "group1", "chorusLfoPeriodBeats", false, 0, 1000 },
    { "group1", "chorusLfoDepthSec", false, 0, 1 },
    { "group1", "chorusFbLeftDb", false, -200, 0 },
    { "group1", "chorusFbRightDb", false, -200, 0 },
    { "group1", "chorusWetMixLeftDb", false, -200, 48 },
    { "group1", "chorusWetMixRightDb", false, -200, 48 },
    { "group2", "busGain", false, -200, 48 },
};

// The glottal keys, checked on the voice itself (voice 0 has no "glottalSynthParams") and on the
// generator object of voice 1.
const Bound kGlottalBounds[] = {
    { nullptr, "filteredDiffMul", false, -100, 100 },  { nullptr, "gciAmpMul", false, -10, 10 },
    { nullptr, "gciSpeedChange", false, -1, 1 },       { nullptr, "glottalJitter", false, 0, 1 },
    { nullptr, "glottalMovAvgNum", false, 0, 255 },    { nullptr, "glottalShimmer", false, 0, 10 },
    { nullptr, "iirShapeCoef", false, -1, 1 },         { nullptr, "maxRandAmpMul", false, 0, 10 },
    { nullptr, "numAmpRandoms", false, 0, 256 },       { nullptr, "rdWiggle", false, 0, 2 },
    { nullptr, "secondaryGciAmp", false, -10, 10 },    { nullptr, "shapedNoiseMaxMul", false, 0, 10 },
    { nullptr, "shapedNoiseMinMul", false, 0, 10 },    { nullptr, "subharmonicAmp", false, 0, 10 },
    { nullptr, "subharmonicOrder", false, 0, 64 },     { nullptr, "tremorDepthSemitones", false, 0, 48 },
    { nullptr, "tremorMaxFreqHz", false, 0, 1000 },    { nullptr, "vocalFryAmount", false, 0, 1 },
};

// Range of every element plus the allowed element count [minCount, maxCount] for one array member.
struct ArrayBound
{
    const char* path;
    const char* key;
    double lo, hi;
    int32_t minCount, maxCount;
};

// For example, "eq" accepts 60 to 256 elements from -200 to 48, and "harmony" needs at least 12.
const ArrayBound kArrays[] = {
    { kVoice, "eq", -200, 48, 60, 256 },
    { kVoice, "panData", 0, 1, 0, 256 },
    { kVoice, "harmonicEq", -200, 48, 0, 33 },
    { kVoice, "harmony", -96, 96, 12, 256 },
    { kVoice, "sequencer", 0, 10, 16, 256 },
    { kVoice, "harmRatios", 0, 99999, 0, 32 },
    { "group1", "gateSequencer", 0, 1, 0, 16 },
};

double outside (double bound, bool integer, int32_t direction)
{
    const double step = integer ? 1.0 : std::max (0.001, std::fabs (bound) * 1.0e-5);
    return bound + direction * step;
}

// Builds a JSON array text of count copies of value. std::to_string prints six decimals, so
// arrayText (2, -200) gives "[-200.000000,-200.000000]" and a count of 0 gives "[]".
std::string arrayText (int32_t count, double value)
{
    std::string s = "[";
    for (int32_t i = 0; i < count; ++i)
        s += (i > 0 ? "," : "") + std::to_string (value);
    return s + "]";
}

/** Every member name of the tree in alternating letter case ("nUmVoIcEs"). */
void scrambleCase (cJSON* node)
{
    // Walks every child; array elements have no member name and are skipped by the check below,
    // but their contents are still visited through the recursion.
    for (cJSON* c = node->child; c != nullptr; c = c->next)
    {
        if (c->string != nullptr)
            for (size_t i = 0; c->string[i] != 0; ++i)
                c->string[i] = (char) (i % 2 == 0 ? std::tolower ((unsigned char) c->string[i])
                                                  : std::toupper ((unsigned char) c->string[i]));
        // Recursion reaches objects inside arrays too, such as each voice and each operator, so no
        // name anywhere in the tree keeps its original case.
        scrambleCase (c);
    }
}
} // namespace

// Pins the values the loader derives from the fixture, including truncated whole numbers, defaults
// for absent members, repeated array tails and the members it ignores.
TEST (VoicePresetJson, ReadsTheValidFixture)
{
    Engine e;
    Json j = fixture();
    ASSERT_NE (j, nullptr);
    ASSERT_TRUE (preset_io_validate (j.get()));
    ASSERT_TRUE (preset_io_load_preset (e.v, j.get()));
    // The engine's preset after a successful load; every expectation below reads this structure,
    // not the JSON.
    const VoicePreset* p = e.preset();

    EXPECT_EQ (p->presetSelectionIndex, 4);
    EXPECT_EQ (p->numVoices, 3);
    EXPECT_EQ (p->tempo, 96.0f);
    EXPECT_EQ (p->presetScaleLength, 7);
    EXPECT_EQ (p->engineVersion, 16);
    EXPECT_EQ (p->suggestedScaleIdx, 1);
    EXPECT_EQ (p->tonicPitchClass, 9);
    EXPECT_EQ (p->nrThreshold, 10.0f);
    EXPECT_EQ (p->nrRatio, 3.0f);
    // The level adjustment is checked through the engine's accessor rather than the preset field.
    EXPECT_EQ (vocoder_get_level_adjustment (e.v), -1.5f);
    EXPECT_EQ (p->usesArp, 1);
    EXPECT_EQ (p->usesPitchCorrection, 0);
    EXPECT_EQ (p->sequencerLength, 8);
    EXPECT_FLOAT_EQ (p->grooveTiming, 0.1f);
    EXPECT_EQ (p->hasSynthesisType2, 0);
    EXPECT_EQ (p->hasSynthesisType4, 1);
    EXPECT_EQ (p->hasGlottalPulseVoice, 1); // voice 2 is a PSOLA voice (9)
    EXPECT_EQ (p->group1Used, 1);
    EXPECT_EQ (p->group2Used, 1);

    const VoiceParams* v0 = p->voices[0];
    // The fixture stores a fraction here; the expected 100 shows the loader drops the fractional
    // part rather than rounding.
    EXPECT_EQ (v0->maxSinusoids, 100); // 100.7
    EXPECT_FLOAT_EQ (v0->unvoicedGainDb, -3.5f);
    EXPECT_EQ (v0->vibratoStrategy, 1);
    EXPECT_FLOAT_EQ (v0->stretchCoefficient, 1.02f);
    EXPECT_EQ (v0->formantStrategy, 1);
    EXPECT_FLOAT_EQ (v0->formantMul, 1.2f);
    EXPECT_EQ (v0->evidenceThreshold, 3.0f);
    // Each "active" field starts equal to the field it mirrors right after a load; the writer test
    // later shows the writer stores the active copy.
    EXPECT_EQ (v0->activeEvidenceThreshold, 3.0f);
    EXPECT_FLOAT_EQ (v0->clampFactor, 0.8f);
    EXPECT_FLOAT_EQ (v0->activeClampFactor, 0.8f);
    EXPECT_FLOAT_EQ (v0->attackTime, 0.125f); // no "attackTime": from threshold 3
    EXPECT_FLOAT_EQ (v0->activeAttackTime, 0.125f);
    EXPECT_EQ (v0->useTonicScaleDegree, 1);
    EXPECT_EQ (v0->skipNoise, 1);
    EXPECT_EQ (v0->noiseShiftAmount, 120.0f);
    EXPECT_EQ (v0->panningType, 2);
    EXPECT_EQ (v0->panLfoSpeed, 0.25f);
    EXPECT_EQ (v0->panLfoAmount, 0.75f);
    EXPECT_EQ (v0->harmRatioCount, 4);
    EXPECT_FLOAT_EQ (v0->harmRatios[1], 2.01f);
    // Element 4 lies past harmRatioCount (4), so it keeps the reset value instead of any value
    // from the document.
    EXPECT_EQ (v0->harmRatios[4], 5.0f); // beyond the four given: the reset ratio
    const cJSON* eq = at (j.get(), "voices/0/eq");
    // The fixture gives exactly 60 eq values; each is read through a float conversion of the JSON
    // double.
    for (int32_t i = 0; i < 60; ++i)
        EXPECT_EQ (v0->eq[i], (float) cJSON_GetArrayItem (eq, i)->valuedouble) << i;
    // Entry 60 is past the 60 given values and is expected to repeat entry 0; the panData check
    // below instead repeats its last given value.
    EXPECT_EQ (v0->eq[60], v0->eq[0]);
    EXPECT_FLOAT_EQ (v0->panData[59], 0.9f);
    EXPECT_EQ (v0->panData[60], v0->panData[59]);
    EXPECT_EQ (v0->harmonicEq[32], -2.0f); // all 33 read
    // The harmony array carries 13 values but only the first 12 are read; the validator still
    // checks the 13th (see "harmony limit on every element").
    EXPECT_EQ (v0->harmony[11], 7);        // the first 12 of 13
    EXPECT_EQ (v0->sequencer[8], 10.0f);
    // Glottal keys from the voice itself (it has no generator object), with their defaults.
    EXPECT_EQ (v0->synth->glottalSynthType, -1);
    EXPECT_FLOAT_EQ (v0->synth->glottalJitter, 0.02f);
    EXPECT_FLOAT_EQ (v0->synth->rdWiggle, 0.1f);
    EXPECT_EQ (v0->synth->filteredDiffMul, 1.0f);
    EXPECT_EQ (v0->synth->subharmonicAmp, 1.0f);
    EXPECT_EQ (v0->synth->subharmonicOrder, 2);

    const VoiceParams* v1 = p->voices[1];
    EXPECT_EQ (v1->synthesisType, 4);
    // Voice 1 is a glottal voice, for which the stored resynthesis group stays 0 whatever the
    // document says.
    EXPECT_EQ (v1->resynthesisGroup, 0); // ignored for a glottal voice
    EXPECT_FLOAT_EQ (v1->attackTime, 0.02f);
    EXPECT_EQ (v1->lfoFreq, 0.5f);
    EXPECT_EQ (v1->lfoOnsetTime, 2.0f);
    EXPECT_EQ (v1->panData[9], 0.5f);
    EXPECT_EQ (v1->harmonicEq[0], 0.0f);
    const GlottalSynthParams* s1 = v1->synth;
    EXPECT_EQ (s1->glottalSynthType, 12);
    EXPECT_FLOAT_EQ (s1->glottalShimmer, 0.3f);
    // Like maxSinusoids, a fractional value is cut toward zero: 3.9 gives 3.
    EXPECT_EQ (s1->subharmonicOrder, 3); // 3.9
    EXPECT_EQ (s1->fmArchType, 4);
    EXPECT_EQ (s1->operators[0].tuningType, 0);
    EXPECT_EQ (s1->operators[0].coarseTuning, -12);
    EXPECT_FLOAT_EQ (s1->operators[0].fineTuning, 0.05f);
    // Operator 1 uses tuning type 0 (semitones), so only coarse and fine tuning are read and f0Mul
    // stays 0.
    EXPECT_EQ (s1->operators[0].f0Mul, 0.0f); // read only for its tuning type
    EXPECT_EQ (s1->operators[0].ampOutDb, -2.0f);
    // An operator listed by operatorNumber whose modIndex is absent reads as 0, not as the value a
    // new engine holds.
    EXPECT_EQ (s1->operators[1].modIndex, 0.0f); // named operator, missing value: 0
    EXPECT_FLOAT_EQ (s1->operators[3].lfoMulFb, 0.25f);
    EXPECT_EQ (s1->operators[4].hzTarget, 2000.0f);

    const VoiceParams* v2 = p->voices[2];
    EXPECT_EQ (v2->resynthesisGroup, 1);
    // A worked case of the threshold-to-attack mapping: threshold 6 lies halfway between 4 (0.2 s)
    // and 8 (1 s), giving 0.6 s.
    EXPECT_FLOAT_EQ (v2->attackTime, 0.6f); // threshold 6: halfway from 0.2 s (4) to 1 s (8)
    EXPECT_EQ (v2->harmRatioCount, 32);
    EXPECT_EQ (v2->harmRatios[31], 16.0f);
    EXPECT_EQ (v2->synth->glottalSynthType, 9);
    EXPECT_EQ (v2->synth->numAmpRandoms, 12);

    const GroupParams* g1 = p->group1;
    EXPECT_EQ (g1->distortionOn, 1);
    EXPECT_EQ (g1->distortionFunction, 2);
    EXPECT_EQ (g1->distortionMultiplier, 2.5f);
    EXPECT_EQ (g1->busGain, -1.5f);
    // Expected value of all 16 gate steps, the full fixed length of the array, independent of the
    // length 6 set in gateSequencerLength.
    const int32_t gate[16] = { 1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1 };
    for (int32_t i = 0; i < 16; ++i)
        EXPECT_EQ (g1->gateSequencer[i], gate[i]) << i;
    EXPECT_EQ (g1->gateSequencerLength, 6);
    EXPECT_FLOAT_EQ (g1->stereoDelaySend, 0.3f);
    // Expected on, alongside a stereoDelaySend of 0.3.
    EXPECT_EQ (g1->stereoDelaySendOn, 1);
    EXPECT_EQ (g1->ringModUnvoicedFreqMul, 300.0f);
    EXPECT_EQ (g1->highFreqSmoothing, 1500.0f);
    EXPECT_EQ (g1->maxNoiseJitter, 0.5f);
    const GroupParams* g2 = p->group2;
    EXPECT_EQ (g2->busGain, 3.0f);
    EXPECT_EQ (g2->distortionFunction, 1);
    EXPECT_FLOAT_EQ (g2->distortionPostGain, 0.15915494f);
    // The fixture spells this member with a lower-case "m"; it still reaches
    // ringModUnvoicedFreqMul, as names match in any letter case.
    EXPECT_EQ (g2->ringModUnvoicedFreqMul, 350.0f); // written "ringmodUnvoicedFreqMul"
    EXPECT_EQ (g2->ringModF0Mul, 1.0f);
    EXPECT_EQ (g2->vtfMultiplier, 1.0f);
    EXPECT_EQ (g2->gateSequencerLength, 16);
    EXPECT_EQ (g2->chorusLfoPeriodBeats, 8.0f);
    EXPECT_FLOAT_EQ (g2->chorusLfoDepthSec, 0.02f);
    EXPECT_EQ (g2->chorusWetMixRightDb, -3.0f);
    // Both groups expect the root's highFreqSmoothing value (1500).
    EXPECT_EQ (g2->highFreqSmoothing, 1500.0f);
}

TEST (VoicePresetJson, AbsentOptionalMembersTakeTheirDefaults)
{
    Engine e;
    Json j = fixture();
    // These root members are optional; removing all of them at once must still load and yield the
    // defaults listed below.
    for (const char* key : { "engineVersion", "presetSelectionIndex", "suggestedScaleIdx", "tonicPitchClass",
                             "nrThreshold", "nrRatio", "levelAdjustment", "usesArp", "usesPitchCorrection",
                             "sequencerLength", "grooveTiming", "highFreqSmoothing", "maxNoiseJitter" })
        removeMember (j.get(), "", key);
    ASSERT_TRUE (preset_io_load_preset (e.v, j.get()));
    const VoicePreset* p = e.preset();
    // The loader defaults the version to 10 when absent, while the writer below emits 16
    // regardless.
    EXPECT_EQ (p->engineVersion, 10);
    EXPECT_EQ (p->presetSelectionIndex, -1);
    EXPECT_EQ (p->suggestedScaleIdx, -1);
    EXPECT_EQ (p->tonicPitchClass, -1);
    EXPECT_EQ (p->nrThreshold, 12.0f);
    EXPECT_EQ (p->nrRatio, 2.0f);
    EXPECT_EQ (p->levelAdjustment, 0.0f);
    EXPECT_EQ (p->usesArp, 0);
    EXPECT_EQ (p->usesPitchCorrection, 1);
    EXPECT_EQ (p->sequencerLength, 16);
    EXPECT_FLOAT_EQ (p->grooveTiming, 0.08f);
    // highFreqSmoothing and maxNoiseJitter are root members but land on group1, so their defaults
    // are checked there.
    EXPECT_EQ (p->group1->highFreqSmoothing, 1000.0f);
    EXPECT_EQ (p->group1->maxNoiseJitter, 0.0f);
    // Written presets always carry the engine's version.
    Json written (preset_io_write_preset (e.v, nullptr));
    ASSERT_NE (written, nullptr);
    EXPECT_EQ (cJSON_GetObjectItem (written.get(), "engineVersion")->valuedouble, 16.0);
}

// Probes every bound in kBounds plus each glottal bound twice, once on voice 0 and once on voice
// 1's generator object.
TEST (VoicePresetJson, EveryNumericBoundHoldsExactlyAndRejectsJustOutside)
{
    Engine e;
    // The engine holds the valid fixture, which each rejected mutation must leave untouched.
    ASSERT_TRUE (load (e.v, fixtureText()));
    LogCapture log;
    std::vector<Bound> bounds (std::begin (kBounds), std::end (kBounds));
    // Copies each glottal row and fills in its path, giving 18 rows on voice 0 and 18 on voice 1's
    // generator.
    for (const char* path : { kVoice, kGlottal })
        for (Bound b : kGlottalBounds)
        {
            b.path = path;
            bounds.push_back (b);
        }
    for (const Bound& b : bounds)
    {
        const std::string where = std::string (b.path) + "/" + b.key;
        for (int32_t side = 0; side < 2; ++side)
        {
            // side 0 probes lo and steps downwards, side 1 probes hi and steps upwards.
            const double bound = side == 0 ? b.lo : b.hi;
            const int32_t direction = side == 0 ? -1 : 1;
            // The value 9 past numVoices' upper bound is still probed below; only the in-range
            // probe at 8 is skipped.
            const bool checkBound = ! (std::string (b.key) == "numVoices" && side == 1); // 8 needs 8 voices
            if (checkBound)
                EXPECT_TRUE (loadMutated ({ where + " at " + std::to_string (bound),
                                            [&] (cJSON* j) { setNumber (j, b.path, b.key, bound); } },
                                          e, log))
                    << where << " = " << bound << " must be valid";
            const double value = outside (bound, b.integer, direction);
            EXPECT_FALSE (loadMutated ({ where + " = " + std::to_string (value),
                                         [&] (cJSON* j) { setNumber (j, b.path, b.key, value); } },
                                       e, log))
                << where << " = " << value << " must be rejected";
        }
        // A half-step value such as lo + 0.5 is inside the range, so its rejection can only come
        // from the whole-number rule.
        if (b.integer)
            EXPECT_FALSE (loadMutated ({ where + " fraction",
                                         [&] (cJSON* j) { setNumber (j, b.path, b.key, b.lo + 0.5); } },
                                       e, log))
                << where << " must be a whole number";
    }
}

// For every array member, tests the count limits at, over and under the bounds, and element values
// just past each end and of the wrong type.
TEST (VoicePresetJson, ArraysHoldTheirElementRangesAndCounts)
{
    Engine e;
    ASSERT_TRUE (load (e.v, fixtureText()));
    LogCapture log;
    for (const ArrayBound& a : kArrays)
    {
        const std::string where = std::string (a.path) + "/" + a.key;
        // An in-range value nearest zero: lo when the range is all positive, hi when it is all
        // negative, otherwise 0. For harmony (-96..96) it is 0, for sequencer (0..10) also 0.
        const double inside = a.lo > 0.0 ? a.lo : (a.hi < 0.0 ? a.hi : 0.0);
        // At least one element, so setFirst always has an element 0 to replace even for arrays
        // whose minimum count is 0.
        const int32_t count = std::max (a.minCount, 1);
        // Returns a mutation that replaces the whole array; the inner lambda copies n and value,
        // so it outlives this call.
        auto setArray = [&] (int32_t n, double value) {
            return [=] (cJSON* j) { setRaw (j, a.path, a.key, arrayText (n, value)); };
        };
        // Returns a mutation that fills the array with inside values and then swaps only element
        // 0, so any rejection comes from that one element.
        auto setFirst = [&] (double value) {
            return [=] (cJSON* j) {
                setRaw (j, a.path, a.key, arrayText (count, inside));
                cJSON_ReplaceItemInArray (at (j, std::string (a.path) + "/" + a.key), 0, cJSON_CreateNumber (value));
            };
        };
        EXPECT_TRUE (loadMutated ({ where + " min count", setArray (a.minCount, inside) }, e, log)) << where;
        EXPECT_TRUE (loadMutated ({ where + " max count", setArray (a.maxCount, inside) }, e, log)) << where;
        // One past the maximum, for example 257 eq values.
        EXPECT_FALSE (loadMutated ({ where + " over max count", setArray (a.maxCount + 1, inside) }, e, log)) << where;
        // Arrays that may be empty have no count below the minimum to test.
        if (a.minCount > 0)
            EXPECT_FALSE (loadMutated ({ where + " under min count", setArray (a.minCount - 1, inside) }, e, log))
                << where;
        // The element's float step from outside: eq's -200 gives -200.002.
        EXPECT_FALSE (loadMutated ({ where + " element below", setFirst (outside (a.lo, false, -1)) }, e, log)) << where;
        EXPECT_FALSE (loadMutated ({ where + " element above", setFirst (outside (a.hi, false, 1)) }, e, log)) << where;
        // A numeric-looking string must still be rejected: elements need a JSON number, not text
        // that could parse as one.
        EXPECT_FALSE (loadMutated ({ where + " element not a number",
                                     [&] (cJSON* j) {
                                         setRaw (j, a.path, a.key, arrayText (count, inside));
                                         cJSON_ReplaceItemInArray (at (j, std::string (a.path) + "/" + a.key), 0,
                                                                   cJSON_CreateString ("1"));
                                     } },
                                   e, log))
            << where;
    }
}

// Each mutation in the first list must fail validation and leave the engine unchanged; each in the
// second must validate. Roots that are not objects must fail as well.
TEST (VoicePresetJson, RejectsWrongTypesMissingKeysBrokenRulesAndOversizedDocuments)
{
    Engine e;
    ASSERT_TRUE (load (e.v, fixtureText()));
    LogCapture log;
    // Builds a mutation that sets a member to raw JSON text; the captured pointers must be
    // literals or otherwise outlive the mutation.
    auto raw = [] (const char* path, const char* key, const char* value) {
        return [=] (cJSON* j) { setRaw (j, path, key, value); };
    };
    auto remove = [] (const char* path, const char* key) { return [=] (cJSON* j) { removeMember (j, path, key); }; };
    // Kept as a string so the lambdas below can capture it by copy.
    const std::string opPath = kOperator;

    std::vector<Mutation> rejected = {
        // Wrong types.
        { "numVoices as text", raw ("", "numVoices", "\"3\"") },
        { "tempo as a flag", raw ("", "tempo", "true") },
        { "voices as an object", raw ("", "voices", "{}") },
        { "voice as a number", [] (cJSON* j) { cJSON_ReplaceItemInArray (at (j, "voices"), 0, cJSON_CreateNumber (5)); } },
        { "eq as a number", raw (kVoice, "eq", "5") },
        { "synthesisType 1.5", raw (kVoice, "synthesisType", "1.5") },
        { "synthesisType as null", raw (kVoice, "synthesisType", "null") },
        { "glottalSynthParams as an array", raw (kVoice, "glottalSynthParams", "[]") },
        { "fmVoiceParams as a number", raw (kGlottal, "fmVoiceParams", "5") },
        { "operators as an object", raw (kFm, "operators", "{}") },
        { "operator as a number", [] (cJSON* j) { cJSON_ReplaceItemInArray (at (j, kFm + std::string ("/operators")), 0, cJSON_CreateNumber (1)); } },
        { "group1 as an array", raw ("", "group1", "[]") },
        { "group2 as text", raw ("", "group2", "\"on\"") },
        { "polish as a number", raw ("", "polish", "3") },
        { "polish as an array", raw ("", "polish", "[]") },
        { "polish index 2.5", raw ("polish", "eq_preset", "2.5") },
        { "polish custom index without its section", raw ("polish", "eq_preset", "42000") },
        // Missing required members.
        { "no numVoices", remove ("", "numVoices") },
        { "no tempo", remove ("", "tempo") },
        { "no presetScaleLength", remove ("", "presetScaleLength") },
        { "no voices", remove ("", "voices") },
        { "no fmArchType", remove (kFm, "fmArchType") },
        { "no operatorNumber", remove (kOperator, "operatorNumber") },
        { "no tuningType", remove (kOperator, "tuningType") },
        // Element counts and conditional rules.
        { "fewer voices than numVoices", raw ("", "numVoices", "5") },
        { "harmony beyond 8 steps per scale note", [] (cJSON* j) {
              cJSON_ReplaceItemInArray (at (j, "voices/0/harmony"), 0, cJSON_CreateNumber (57)); } },
        { "harmony 25 in a 3-note scale", [] (cJSON* j) {
              // With a 3-note scale the limit becomes 8 x 3 = 24, so 25 fails while the accepted
              // case below allows 24.
              setNumber (j, "", "presetScaleLength", 3);
              cJSON_ReplaceItemInArray (at (j, "voices/0/harmony"), 0, cJSON_CreateNumber (25)); } },
        { "harmony limit on every element", [] (cJSON* j) {
              // Element 12, the 13th, is never read, yet it is still held to the limit.
              cJSON_ReplaceItemInArray (at (j, "voices/0/harmony"), 12, cJSON_CreateNumber (-57)); } },
        { "panning without panLfoSpeed", remove (kVoice, "panLfoSpeed") },
        { "panning without panLfoAmount", remove (kVoice, "panLfoAmount") },
        { "FM voice without its generator object", raw (kVoice, "glottalSynthType", "12") },
        { "FM voice without fmVoiceParams", remove (kGlottal, "fmVoiceParams") },
        { "FM voice without operators", remove (kFm, "operators") },
        { "six operators", [] (cJSON* j) {
              // Copies operator 1 deeply and appends it, making six, one past the five allowed.
              cJSON* ops = at (j, kFm + std::string ("/operators"));
              cJSON_AddItemToArray (ops, cJSON_Duplicate (cJSON_GetArrayItem (ops, 0), 1)); } },
        { "semitone operator without coarseTuning", remove (kOperator, "coarseTuning") },
        { "semitone operator without fineTuning", remove (kOperator, "fineTuning") },
        { "multiple operator without f0Mul", [=] (cJSON* j) { setNumber (j, opPath, "tuningType", 1); removeMember (j, opPath, "f0Mul"); } },
        { "target operator without hzTarget", [=] (cJSON* j) { setNumber (j, opPath, "tuningType", 2); removeMember (j, opPath, "hzTarget"); } },
        { "distortion 4 below 0.01", [] (cJSON* j) { setNumber (j, "group1", "distortionFunction", 4); setNumber (j, "group1", "distortionMultiplier", 0.009); } },
        { "distortion 5 below 0.01", [] (cJSON* j) { setNumber (j, "group1", "distortionFunction", 5); setNumber (j, "group1", "distortionMultiplier", 0.0); } },
        { "distortion 6 above 40", [] (cJSON* j) { setNumber (j, "group2", "distortionFunction", 6); setNumber (j, "group2", "distortionMultiplier", 40.5); } },
        { "ringmod spelling out of range", raw ("group2", "ringmodUnvoicedFreqMul", "24001") },
        // Numbers a float cannot hold, anywhere in the tree.
        { "unknown member beyond the largest float", raw ("", "extra", "3.5e38") },
        { "nested number beyond the largest float", raw ("kestrunel", "deep", "{\"a\":[1,-1e39]}") },
        { "number that overflows a double", raw ("", "extra", "1e400") },
    };
    // Every one of these members is required on a voice; voice 2 serves as the test case for each.
    for (const char* key : { "synthesisType", "unvoicedGainDb", "hiPassNoiseGainDb", "maxSinusoids", "voiceAdjustmentDb",
                             "vibratoStrategy", "vibratoAmplitude", "vibratoFrequency", "vibratoAttackSec",
                             "frequencyStrategy", "stretchCoefficient", "formantStrategy", "formantPivot", "formantMul",
                             "formantConstant", "spectralEqType", "eqSpeed", "eqAmount", "evidenceThreshold",
                             "clampFactor", "panningType", "eq", "panData", "harmonicEq", "harmony", "sequencer" })
        rejected.push_back ({ std::string ("voice 2 without ") + key, remove ("voices/2", key) });
    // Required members of a group object, each removed from group2 in turn.
    for (const char* key : { "distortionOn", "distortionMultiplier", "gateAttackTime", "gateHoldTime", "gateReleaseTime",
                             "chopperOn", "gateSequencer" })
        rejected.push_back ({ std::string ("group2 without ") + key, remove ("group2", key) });

    // Each call starts from a new fixture and checks that the engine is unchanged after the
    // rejection.
    for (const Mutation& m : rejected)
        EXPECT_FALSE (loadMutated (m, e, log)) << m.name << " must be rejected";

    const std::vector<Mutation> accepted = {
        { "largest float", raw ("", "extra", "3.4e38") },
        { "maxSinusoids 100.7", raw (kVoice, "maxSinusoids", "100.7") },
        { "harmony at 8 steps per scale note", [] (cJSON* j) {
              // -56 is exactly -8 x 7, the lower limit for the 7-note scale.
              cJSON_ReplaceItemInArray (at (j, "voices/0/harmony"), 0, cJSON_CreateNumber (-56)); } },
        { "harmony 24 in a 7-note scale", [] (cJSON* j) {
              cJSON_ReplaceItemInArray (at (j, "voices/0/harmony"), 0, cJSON_CreateNumber (24)); } },
        { "harmony 24 in a 3-note scale: at most 8 x 3", [] (cJSON* j) {
              setNumber (j, "", "presetScaleLength", 3);
              cJSON_ReplaceItemInArray (at (j, "voices/0/harmony"), 0, cJSON_CreateNumber (24));
              cJSON_ReplaceItemInArray (at (j, "voices/0/harmony"), 11, cJSON_CreateNumber (0)); } },
        { "glottal keys beside a generator object are not looked at", raw ("voices/1", "glottalJitter", "5") },
        { "FM values of a legacy type are not looked at", [] (cJSON* j) {
              // Types 2 to 7 read as a legacy FM voice (see the legacy test), so the fmVoiceParams
              // member is not validated and can be any value.
              setNumber (j, "voices/2", "glottalSynthType", 4);
              setRaw (j, "voices/2/glottalSynthParams", "fmVoiceParams", "5"); } },
        { "voices beyond numVoices are not looked at", raw ("voices/3", "eq", "\"none\"") },
        { "empty polish", raw ("", "polish", "{}") },
        { "no groups", [] (cJSON* j) { removeMember (j, "", "group1"); removeMember (j, "", "group2"); } },
        { "distortion 6 at 40", [] (cJSON* j) { setNumber (j, "group2", "distortionFunction", 6); setNumber (j, "group2", "distortionMultiplier", 40); } },
        { "distortion 4 at 0.01", [] (cJSON* j) { setNumber (j, "group1", "distortionFunction", 4); setNumber (j, "group1", "distortionMultiplier", 0.01); } },
    };
    // Each accepted mutation is only validated here, never loaded, so the engine keeps the
    // fixture.
    for (const Mutation& m : accepted)
        EXPECT_TRUE (loadMutated (m, e, log)) << m.name << " must be valid";

    // Roots that are no preset at all.
    for (const char* text : { "[]", "5", "\"preset\"", "null", "1e39" })
    {
        Json j = parse (text);
        ASSERT_NE (j, nullptr) << text;
        EXPECT_FALSE (preset_io_validate (j.get())) << text;
    }
    // A null tree is rejected rather than dereferenced.
    EXPECT_FALSE (preset_io_validate (nullptr));
}

TEST (VoicePresetJson, DocumentsOverTheNodeBudgetAreRejected)
{
    Engine e;
    ASSERT_TRUE (load (e.v, fixtureText()));
    LogCapture log;
    Json base = fixture();
    // Values below the root already in the fixture.
    const int32_t used = countDescendants (base.get());
    // The padding array is one value and holds the rest of the 65535 values below the root.
    const int32_t fill = 65535 - used - 1;
    auto pad = [] (int32_t n) {
        return [n] (cJSON* j) {
            // The padding goes under an unknown member, which the loader otherwise ignores, so
            // only the node count can cause a rejection.
            cJSON* a = cJSON_AddArrayToObject (j, "padding");
            for (int32_t i = 0; i < n; ++i)
                cJSON_AddItemToArray (a, cJSON_CreateNumber (0));
        };
    };
    EXPECT_TRUE (loadMutated ({ "65535 values", pad (fill) }, e, log));
    EXPECT_FALSE (loadMutated ({ "65536 values", pad (fill + 1) }, e, log));
}

// A fixture whose names are all in mixed case must load to the exact same engine bytes; when a
// name appears twice in different case, only the first copy counts.
TEST (VoicePresetJson, MemberNamesMatchInAnyLetterCaseAndTheFirstMatchWins)
{
    Engine plain;
    ASSERT_TRUE (load (plain.v, fixtureText()));
    Engine scrambled;
    Json j = fixture();
    scrambleCase (j.get());
    // Proves the scramble worked: "numVoices" is now found only by its mixed-case spelling.
    ASSERT_NE (cJSON_GetObjectItemCaseSensitive (j.get(), "nUmVoIcEs"), nullptr);
    ASSERT_TRUE (preset_io_load_preset (scrambled.v, j.get()));
    EXPECT_TRUE (snapshot (plain.v) == snapshot (scrambled.v));

    // Two spellings of one member: the first is the one validated and read.
    Json twice = fixture();
    // Appended after the original member, so the out-of-range 300 is the second match and the
    // first (the fixture's value) is read.
    cJSON_AddNumberToObject (at (twice.get(), kVoice), "MAXSINUSOIDS", 300); // out of range, second
    Engine e;
    ASSERT_TRUE (preset_io_load_preset (e.v, twice.get()));
    EXPECT_EQ (e.preset()->voices[0]->maxSinusoids, 100);
    Json first = fixture();
    std::string voiceText = print (at (first.get(), kVoice));
    // Inserted right after the opening brace, so this spelling becomes the first member and the
    // out-of-range value is the one validated.
    voiceText.insert (1, "\"MaxSinusoids\":300,"); // out of range, and first
    // The voice is replaced by a reparsed copy, since a cJSON object cannot get a member placed
    // first through its add calls.
    cJSON_ReplaceItemInArray (at (first.get(), "voices"), 0, cJSON_Parse (voiceText.c_str()));
    ASSERT_EQ (keys (at (first.get(), kVoice))[0], "MaxSinusoids");
    EXPECT_FALSE (preset_io_validate (first.get()));
}

// Each legacy generator type (2 to 7) loads as type 12 with a fixed architecture and operator
// settings, and the writer saves the result as a type-12 FM record.
TEST (VoicePresetJson, LegacyGeneratorTypesReadAsFmVoicesAndWriteBackAsType12)
{
    struct OperatorValue
    {
        // Operator number as written in the preset; the test reads operators[op - 1].
        int32_t op; // 1..5
        int32_t tuning;
        float value; // coarse for tuning 0, f0Mul for 1, hzTarget for 2
        // lfo is compared with lfoMulModIndex only.
        float modIndex, feedbackIndex, ampOutDb, lfo;
    };
    struct Legacy
    {
        // type is the legacy glottalSynthType written into voice 1; architecture is the fmArchType
        // expected after loading.
        int32_t type, architecture;
        std::vector<OperatorValue> ops;
    };
    // Values from the legacy conversion table; fields the table leaves out keep what a new
    // engine holds (modIndex 7 on operators 1 to 3; modIndex 1, feedbackIndex 0.1 on 4 and 5).
    const std::vector<Legacy> table = {
        { 2, 2, { { 4, 0, 0, 1.0f, 0.115f, 0, 0 }, { 1, 0, 0, 7.0f, 0, 0, 0 } } },
        { 3, 3, { { 4, 0, 0, 1.0f, 0.115f, 0, 0 }, { 5, 0, -12, 1.0f, 0.115f, 0, 0 } } },
        { 4, 4, { { 1, 0, -12, 7.0f, 0, 0, 0 }, { 2, 1, 3, 7.0f, 0, -6, 0 }, { 3, 1, 8.013f, 2.875f, 0, 0, 0 },
                  { 4, 0, 0, 3.5f, 0.035f, 0, 0 }, { 5, 1, 3.01f, 0.625f, 0.035f, 0, 0 } } },
        { 5, 5, { { 1, 2, 2000, 7.0f, 0, -3.7f, 0 }, { 2, 1, 2, 230, 0, 0, 0 }, { 3, 1, 5.00003f, 7.0f, 0, -10.45f, 0 },
                  { 4, 1, 3.00001f, 1.165f, 0, 0, 0 }, { 5, 1, 0.996f, 1.0f, 0.06f, -10.45f, 0 } } },
        { 6, 6, { { 1, 1, 16, 7.0f, 0, -29, 0 }, { 2, 1, 8, 7.0f, 0, -21, 0 }, { 3, 1, 4, 7.0f, 0, -4.3f, 0 },
                  { 4, 1, 2.0012f, 1.0f, 0.11f, -6, 0 }, { 5, 1, 0.9988f, 1.0f, 0.07f, 1.58f, 0 } } },
        { 7, 5, { { 1, 2, 1000, 7.0f, 0, -13, 0 }, { 2, 1, 0.995f, 6, 0, 0, -7 }, { 3, 2, 5000, 7.0f, 0, -26, 0 },
                  { 4, 1, 1.005f, 15, 0.02f, 0, 8 }, { 5, 1, 1, 1.0f, 0.03f, -6, 0 } } },
    };
    // A new engine per type, so no operator values remain from a previous type.
    for (const Legacy& l : table)
    {
        SCOPED_TRACE ("legacy type " + std::to_string (l.type));
        Engine e;
        Json j = fixture();
        setNumber (j.get(), "voices/1", "glottalSynthType", l.type);
        // Replaced with an empty record to show the legacy conversion takes nothing from the
        // document's FM record.
        setRaw (j.get(), kGlottal, "fmVoiceParams", "{\"fmArchType\": 0, \"operators\": []}"); // not read
        ASSERT_TRUE (preset_io_load_preset (e.v, j.get()));
        const GlottalSynthParams* s = e.preset()->voices[1]->synth;
        EXPECT_EQ (s->glottalSynthType, 12);
        EXPECT_EQ (s->fmArchType, l.architecture);
        for (const OperatorValue& o : l.ops)
        {
            // Only the operators listed for the type are checked; others keep what a new engine
            // holds.
            const FmOperatorParams& op = s->operators[o.op - 1];
            SCOPED_TRACE ("operator " + std::to_string (o.op));
            EXPECT_EQ (op.tuningType, o.tuning);
            // The tuning type decides which single field carries the operator's pitch:
            // whole-number semitones for 0, a multiple of f0 for 1, a fixed frequency for 2.
            if (o.tuning == 0)
                EXPECT_EQ (op.coarseTuning, (int32_t) o.value);
            else if (o.tuning == 1)
                EXPECT_FLOAT_EQ (op.f0Mul, o.value);
            else
                EXPECT_FLOAT_EQ (op.hzTarget, o.value);
            EXPECT_FLOAT_EQ (op.modIndex, o.modIndex);
            EXPECT_FLOAT_EQ (op.feedbackIndex, o.feedbackIndex);
            EXPECT_FLOAT_EQ (op.ampOutDb, o.ampOutDb);
            EXPECT_FLOAT_EQ (op.lfoMulModIndex, o.lfo);
        }

        // Writing back shows that the converted voice saves as an FM record with the legacy
        // architecture, not the legacy type.
        Json written (preset_io_write_preset (e.v, nullptr));
        ASSERT_NE (written, nullptr);
        const cJSON* voice = at (written.get(), "voices/1");
        EXPECT_EQ (cJSON_GetObjectItem (voice, "glottalSynthType")->valueint, 12);
        const cJSON* fm = at (written.get(), "voices/1/glottalSynthParams/fmVoiceParams");
        ASSERT_NE (fm, nullptr);
        EXPECT_EQ (cJSON_GetObjectItem (fm, "fmArchType")->valueint, l.architecture);
    }
}

// Checks that writing, loading and writing again reproduces the same bytes, that a new engine
// writes the voices the same way, and the exact member order of every written object.
TEST (VoicePresetJson, WriteReadWriteIsByteIdenticalWithTheWritersMemberOrder)
{
    // The host's side of a load: the engine takes the voices, the chain its "polish" member.
    Engine e;
    // The polish chain at 48000 Hz takes the "polish" member; the engine never reads it.
    PolishPipeline* chain = polish_pipeline_create (48000, nullptr);
    ASSERT_NE (chain, nullptr);
    // The chain only reads "polish" once the engine has accepted the document, matching the host's
    // order.
    auto loadBoth = [&] (const std::string& text) {
        Json j = parse (text);
        const bool ok = j != nullptr && preset_io_load_preset (e.v, j.get());
        if (ok)
            polish_pipeline_load_json (chain, cJSON_GetObjectItem (j.get(), "polish"));
        return ok;
    };
    auto writeBoth = [&] () {
        // Passing the chain makes the writer add the chain's "polish" member.
        Json j (preset_io_write_preset (e.v, chain));
        return j != nullptr ? print (j.get()) : std::string();
    };
    // With a custom reverb section, the written "polish" has a custom section to round-trip.
    Json custom = fixture(); // a custom section, so that the chain writes one back
    setRaw (custom.get(), "polish", "reverb_preset", "42000");
    setRaw (custom.get(), "polish", "custom_reverb_preset",
            "{\"enabled\":1,\"damp\":0.5,\"mix\":0.25,\"room_size\":0.7,\"width\":1,\"pre_delay_ms\":20}");
    ASSERT_TRUE (loadBoth (print (custom.get())));
    const std::string first = writeBoth();
    ASSERT_FALSE (first.empty());
    // first comes from the fixture, which may differ in order and spelling; only from here on must
    // each load and write give the same bytes.
    ASSERT_TRUE (loadBoth (first));
    const std::string second = writeBoth();
    ASSERT_TRUE (loadBoth (second));
    const std::string third = writeBoth();
    EXPECT_EQ (second, third);
    // Equal to first as well: one write already yields the writer's fixed form.
    EXPECT_EQ (first, second);

    // A fresh engine reading the written voices writes them back unchanged.
    Engine other;
    ASSERT_TRUE (load (other.v, second));
    // A second copy of the written document without "polish", to compare with an engine that has
    // no chain.
    Json voicesOnly = parse (second);
    cJSON_DeleteItemFromObjectCaseSensitive (voicesOnly.get(), "polish");
    EXPECT_EQ (write (other.v), print (voicesOnly.get()));

    Json written = parse (second);
    Json chainMember (polish_pipeline_to_json (chain));
    // The writer embeds exactly what the chain itself serializes.
    EXPECT_EQ (print (cJSON_GetObjectItem (written.get(), "polish")), print (chainMember.get()));
    EXPECT_EQ (cJSON_GetObjectItem (at (written.get(), "polish/custom_reverb_preset"), "mix")->valuedouble, 0.25);
    polish_pipeline_free (chain);

    Json doc = parse (second);
    // The writer's fixed root order; any reordering in the writer breaks this test and any
    // byte-level comparison downstream.
    const std::vector<std::string> top = { "presetSelectionIndex", "numVoices", "tonicPitchClass", "suggestedScaleIdx",
                                           "presetScaleLength", "nrThreshold", "nrRatio", "levelAdjustment", "tempo",
                                           "engineVersion", "usesArp", "usesPitchCorrection", "sequencerLength",
                                           "grooveTiming", "maxNoiseJitter", "voices", "group1", "group2", "polish" };
    EXPECT_EQ (keys (doc.get()), top);
    // Members every written voice carries, in order; type-specific members are appended after the
    // last entry.
    const std::vector<std::string> voice = { "maxSinusoids", "synthesisType", "resynthesisGroup", "unvoicedGainDb",
                                             "hiPassNoiseGainDb", "max_sinusoids", "voiceAdjustmentDb", "reverseGrain",
                                             "skipNoise", "vibratoStrategy", "vibratoAmplitude", "vibratoFrequency",
                                             "vibratoAttackSec", "frequencyStrategy", "stretchCoefficient", "harmRatios",
                                             "noiseShiftAmount", "formantStrategy", "formantPivot", "formantMul",
                                             "formantConstant", "spectralEqType", "eqSpeed", "eqAmount", "eq",
                                             "attackTime", "evidenceThreshold", "clampFactor", "panningType",
                                             "panLfoSpeed", "panLfoAmount", "panData", "harmonicEq", "harmony",
                                             "sequencer" };
    std::vector<std::string> voice0 = voice;
    // Appended for voice 0 only.
    voice0.push_back ("useTonicScaleDegree");
    EXPECT_EQ (keys (at (doc.get(), "voices/0")), voice0);
    std::vector<std::string> voice1 = voice;
    // Glottal voice 1 adds its generator type, the generator object and its LFO members after the
    // base list.
    for (const char* k : { "glottalSynthType", "glottalSynthParams", "lfoFreq", "lfoOnsetTime" })
        voice1.push_back (k);
    EXPECT_EQ (keys (at (doc.get(), "voices/1")), voice1);
    // Voice 1's generator object holds only the FM record.
    EXPECT_EQ (keys (at (doc.get(), "voices/1/glottalSynthParams")), std::vector<std::string> { "fmVoiceParams" });
    EXPECT_EQ (keys (at (doc.get(), "voices/2")), voice); // not a glottal voice: no generator
    // Both groups write the same members in the same order.
    const std::vector<std::string> group = { "busGain", "distortionOn", "distortionFunction", "distortionMultiplier",
                                             "distortionPostGain", "chopperOn", "gateAttackTime", "gateHoldTime",
                                             "gateReleaseTime", "gateSequencer", "ringModEnabled", "ringModF0Mul",
                                             "ringmodUnvoicedFreqMul", "vibratoEnabled", "vibratoFrequency",
                                             "vibratoDepth", "chorusEnabled", "chorusLfoPeriodBeats",
                                             "chorusLfoDepthSec", "chorusFbLeftDb", "chorusFbRightDb",
                                             "chorusWetMixLeftDb", "chorusWetMixRightDb", "vtfAlterationAlgo",
                                             "vtfMultiplier", "formantExponential" };
    EXPECT_EQ (keys (at (doc.get(), "group1")), group);
    EXPECT_EQ (keys (at (doc.get(), "group2")), group);
    // Fixed written lengths: harmRatios is always 32 even though voice 0 has only 4 ratios, and
    // harmonicEq 32 although 33 were read.
    EXPECT_EQ (cJSON_GetArraySize (at (doc.get(), "voices/0/harmRatios")), 32);
    EXPECT_EQ (cJSON_GetArraySize (at (doc.get(), "voices/0/eq")), 60);
    EXPECT_EQ (cJSON_GetArraySize (at (doc.get(), "voices/0/panData")), 60);
    EXPECT_EQ (cJSON_GetArraySize (at (doc.get(), "voices/0/harmonicEq")), 32);
    EXPECT_EQ (cJSON_GetArraySize (at (doc.get(), "voices/0/harmony")), 12);
    EXPECT_EQ (cJSON_GetArraySize (at (doc.get(), "voices/0/sequencer")), 16);
    EXPECT_EQ (cJSON_GetArraySize (at (doc.get(), "group1/gateSequencer")), 16);
}

// The writer takes key, scale and tempo from the engine rather than the loaded document, writes
// the active per-voice values, and omits unknown members and the group1-only extras.
TEST (VoicePresetJson, WriterStoresTheEnginesStateAndLeavesOutWhatItDoesNotName)
{
    Engine e;
    ASSERT_TRUE (load (e.v, fixtureText()));
    // Key D sets tonicPitchClass 2; the blues scale sets scale index 4 and scale length 6.
    vocoder_set_key (e.v, &vocoder_key_table[KEY_D]);
    vocoder_set_scale (e.v, &vocoder_scale_table[SCALE_BLUES]);
    vocoder_set_tempo (e.v, 133.0f);
    // The writer stores the active copies, so these edits, not the loaded values, show up in the
    // output.
    e.preset()->voices[0]->activeAttackTime = 0.125f;
    e.preset()->voices[0]->activeClampFactor = 0.6f;
    Json doc (preset_io_write_preset (e.v, nullptr));
    ASSERT_NE (doc, nullptr);
    EXPECT_EQ (cJSON_GetObjectItem (doc.get(), "tonicPitchClass")->valueint, 2);
    EXPECT_EQ (cJSON_GetObjectItem (doc.get(), "suggestedScaleIdx")->valueint, 4);
    EXPECT_EQ (cJSON_GetObjectItem (doc.get(), "presetScaleLength")->valueint, 6);
    EXPECT_EQ (cJSON_GetObjectItem (doc.get(), "tempo")->valuedouble, 133.0);
    // The root's maxNoiseJitter comes from group1's stored value (0.5 from the fixture).
    EXPECT_EQ (cJSON_GetObjectItem (doc.get(), "maxNoiseJitter")->valuedouble, 0.5);
    const cJSON* v0 = at (doc.get(), "voices/0");
    EXPECT_EQ (cJSON_GetObjectItem (v0, "attackTime")->valuedouble, 0.125);
    EXPECT_FLOAT_EQ ((float) cJSON_GetObjectItem (v0, "evidenceThreshold")->valuedouble, 3.0f);
    EXPECT_FLOAT_EQ ((float) cJSON_GetObjectItem (v0, "clampFactor")->valuedouble, 0.6f);
    // harmony in steps of the 6-note scale: 2 x 6/7 = 1.71 -> 2; -3 x 6/7 = -2.57 -> -3; 7 x 6/7 = 6.
    EXPECT_EQ (cJSON_GetArrayItem (cJSON_GetObjectItem (v0, "harmony"), 11)->valueint, 6);
    // Unknown root members and members the writer does not list are dropped.
    EXPECT_EQ (cJSON_GetObjectItem (doc.get(), "id"), nullptr);
    EXPECT_EQ (cJSON_GetObjectItem (doc.get(), "kestrunel"), nullptr);
    EXPECT_EQ (cJSON_GetObjectItem (doc.get(), "highFreqSmoothing"), nullptr);
    EXPECT_EQ (cJSON_GetObjectItem (at (doc.get(), "group1"), "gateSequencerLength"), nullptr);
    EXPECT_EQ (cJSON_GetObjectItem (at (doc.get(), "group1"), "stereoDelaySend"), nullptr);
    // Only numVoices voices are written even though the fixture holds more.
    EXPECT_EQ (cJSON_GetArraySize (cJSON_GetObjectItem (doc.get(), "voices")), 3);
    EXPECT_EQ (cJSON_GetObjectItem (v0, "glottalSynthType"), nullptr); // not a glottal voice

    // Every voice in group 1: no "group1", even though the preset carries one.
    Json j = fixture();
    // Voice 0 joins group 1 and voice 1 stops being glottal, so its group counts; with voice 2
    // already in group 1, every voice is in group 1.
    setNumber (j.get(), kVoice, "resynthesisGroup", 1);
    setNumber (j.get(), "voices/1", "synthesisType", 1);
    ASSERT_TRUE (preset_io_load_preset (e.v, j.get()));
    Json written (preset_io_write_preset (e.v, nullptr));
    ASSERT_NE (written, nullptr);
    EXPECT_EQ (cJSON_GetObjectItem (written.get(), "group1"), nullptr);
    EXPECT_NE (cJSON_GetObjectItem (written.get(), "group2"), nullptr);

    // A PSOLA voice writes its glottal keys.
    setNumber (j.get(), "voices/2", "synthesisType", 4);
    ASSERT_TRUE (preset_io_load_preset (e.v, j.get()));
    Json psola (preset_io_write_preset (e.v, nullptr));
    ASSERT_NE (psola, nullptr);
    const cJSON* glottal = at (psola.get(), "voices/2/glottalSynthParams");
    ASSERT_NE (glottal, nullptr);
    EXPECT_EQ (cJSON_GetObjectItem (glottal, "numAmpRandoms")->valueint, 12);
    // Compared with the float value widened to double, since the writer stores the float as held.
    EXPECT_EQ (cJSON_GetObjectItem (glottal, "glottalJitter")->valuedouble, (double) 0.05f);
}

// The writer returns null, and logs "Preset not written", for any state the loader would reject,
// such as an out-of-range tempo or a NaN value.
TEST (VoicePresetJson, WriterRefusesAStateThatWouldNotLoadAgain)
{
    Engine e;
    ASSERT_TRUE (load (e.v, fixtureText()));
    LogCapture log;
    vocoder_set_tempo (e.v, 200000.0f); // beyond the format's 100000
    EXPECT_EQ (preset_io_write_preset (e.v, nullptr), nullptr);
    vocoder_set_tempo (e.v, 120.0f);
    // Tempo was set back so that only the NaN can cause this refusal.
    e.preset()->voices[1]->activeClampFactor = NAN; // would be written as null
    EXPECT_EQ (preset_io_write_preset (e.v, nullptr), nullptr);
    vocoder_log_drain();
    EXPECT_TRUE (log.contains ("Preset not written"));
    e.preset()->voices[1]->activeClampFactor = 1.0f;
    // After the NaN is replaced the same engine writes again, so the refusal left no state behind.
    cJSON* ok = preset_io_write_preset (e.v, nullptr);
    EXPECT_NE (ok, nullptr);
    cJSON_Delete (ok);
}

// A load, whether it succeeds or is rejected, must make no heap allocation or free, and a rejected
// load must leave the engine's bytes as they were.
TEST (VoicePresetJson, LoadingAllocatesNothingAndARejectedLoadChangesNothing)
{
    Engine e;
    Json valid = fixture();
    Json invalid = fixture();
    // 0.5 is past this member's maximum of 0, so the rejection comes only after every other member
    // has been checked.
    setNumber (invalid.get(), "group2", "chorusFbLeftDb", 0.5); // the last member checked
    // Drained before measuring, so earlier log messages are neither counted nor still pending.
    vocoder_log_drain();
    const std::vector<uint8_t> before = snapshot (e.v);
    bool rejected = false, loaded = false;
    uint64_t allocations = 0, frees = 0;
    {
        // Counts allocations and frees only while the scope is alive.
        AllocationCounter::Scope scope;
        rejected = ! preset_io_load_preset (e.v, invalid.get());
        allocations = scope.allocations();
        frees = scope.frees();
    }
    EXPECT_TRUE (rejected);
    // Even rejecting the document and reporting it allocates nothing.
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (frees, 0u);
    EXPECT_TRUE (snapshot (e.v) == before);
    {
        AllocationCounter::Scope scope;
        loaded = preset_io_load_preset (e.v, valid.get());
        allocations = scope.allocations();
        frees = scope.frees();
    }
    EXPECT_TRUE (loaded);
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (frees, 0u);
    // The counter must have been hooked in; otherwise the zero counts above would prove nothing.
    EXPECT_TRUE (AllocationCounter::isActive());
    // Delivers the message logged by the rejected load.
    vocoder_log_drain();
}

// Fixes the member order of the glottal writer and of the FM writer for unrouted and routed
// records, and shows that storing the routing makes an unrouted write match a routed one.
TEST (VoicePresetJson, GeneratorWritersListTheirMembersInOrder)
{
    GlottalSynthParams p;
    glottal_synth_params_init (&p, 3);
    p.glottalJitter = 0.5f;
    p.subharmonicOrder = 4;
    Json glottal (glottal_synth_params_to_json (&p));
    const std::vector<std::string> glottalKeys = { "glottalJitter", "glottalShimmer", "rdWiggle", "numAmpRandoms",
                                                   "maxRandAmpMul", "gciAmpMul", "gciSpeedChange", "glottalMovAvgNum",
                                                   "filteredDiffMul", "iirShapeCoef", "shapedNoiseMaxMul",
                                                   "shapedNoiseMinMul", "secondaryGciAmp", "subharmonicAmp",
                                                   "subharmonicOrder", "tremorMaxFreqHz", "tremorDepthSemitones",
                                                   "vocalFryAmount" };
    // The glottal writer's fixed order; there is no generator type or FM record among these
    // members.
    EXPECT_EQ (keys (glottal.get()), glottalKeys);
    EXPECT_EQ (cJSON_GetObjectItem (glottal.get(), "subharmonicOrder")->valuedouble, 4.0);

    // Architecture 4: op1 and op2 sound, op3 -> op2, op4 -> op3, op5 -> op1.
    p.fmArchType = 4;
    // Each operator's tuning type decides which tuning keys are written: coarse and fine for 0,
    // f0Mul for 1, hzTarget for 2.
    p.operators[0].tuningType = 0;
    p.operators[1].tuningType = 1;
    p.operators[2].tuningType = 2;
    p.operators[3].tuningType = 1;
    p.operators[4].tuningType = 0;
    int32_t targets[5];
    ASSERT_TRUE (fm_voice_params_architecture_targets (4, targets));
    EXPECT_EQ (std::vector<int32_t> (targets, targets + 5), (std::vector<int32_t> { 0, 0, 2, 3, 1 }));
    // Architectures run 0 to 6; 7 is refused.
    EXPECT_FALSE (fm_voice_params_architecture_targets (7, targets));

    // With the routing flag clear the operators' own targets decide (a new record: all 0).
    Json unrouted (fm_voice_params_to_json (&p, 0));
    EXPECT_EQ (cJSON_GetArraySize (cJSON_GetObjectItem (unrouted.get(), "operators")), 5);
    EXPECT_EQ (keys (at (unrouted.get(), "operators/2")),
               (std::vector<std::string> { "tuningType", "hzTarget", "operatorNumber", "ampOutDb" }));

    Json routed (fm_voice_params_to_json (&p, 1));
    // A routed record holds only the architecture and the operators.
    EXPECT_EQ (keys (routed.get()), (std::vector<std::string> { "fmArchType", "operators" }));
    // Operator 1 sounds under architecture 4, so it carries ampOutDb and no modulation keys.
    EXPECT_EQ (keys (at (routed.get(), "operators/0")),
               (std::vector<std::string> { "tuningType", "coarseTuning", "fineTuning", "operatorNumber", "ampOutDb" }));
    // Operator 3 modulates operator 2, so it carries modIndex and its LFO factor instead of an
    // output level.
    EXPECT_EQ (keys (at (routed.get(), "operators/2")),
               (std::vector<std::string> { "tuningType", "hzTarget", "operatorNumber", "modIndex", "lfoMulModIndex" }));
    EXPECT_EQ (keys (at (routed.get(), "operators/3")),
               (std::vector<std::string> { "tuningType", "f0Mul", "operatorNumber", "feedbackIndex", "lfoMulFb",
                                           "modIndex", "lfoMulModIndex" }));

    // Stores architecture 4's routing into the operators, so the unrouted write below now finds
    // the same targets as a routed one.
    fm_voice_params_set_routing (&p);
    Json stored (fm_voice_params_to_json (&p, 0));
    EXPECT_EQ (print (stored.get()), print (routed.get()));
    // Operator 4's stored target is operator 3, and it is marked as a modulator; operator 1 sounds
    // and is not.
    EXPECT_EQ (p.operators[3].target, 3);
    EXPECT_EQ (p.operators[3].modulator, 1);
    EXPECT_EQ (p.operators[0].modulator, 0);

    // Architecture 2 sounds op4 alone: idle operators are left out.
    p.fmArchType = 2;
    // Architecture 2 routes only operator 4 to the output, so a routed write lists that single
    // operator.
    Json alone (fm_voice_params_to_json (&p, 1));
    ASSERT_EQ (cJSON_GetArraySize (cJSON_GetObjectItem (alone.get(), "operators")), 1);
    EXPECT_EQ (cJSON_GetObjectItem (at (alone.get(), "operators/0"), "operatorNumber")->valueint, 4);
}
