// Voice-preset JSON: format tables, validation, reading, loading and writing.
#include "preset_io.h"

#include "analyzer.h"
#include "fm_voice_params.h"
#include "glottal_synth_params.h"
#include "polish_pipeline.h"
#include "preset_structs.h"
#include "vocoder.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"
#include "zarmik_preset_loader.h"

#include <cJSON.h>
#include <math.h>
#include <string.h>

namespace
{
// Each table row gives a key, its kind, the bounds lo and hi, and a flag marking it required; only
// ARR rows set the last two fields, which bound the element count. For example, ARR ("eq", -200,
// 48, 1, 60, 256) asks for a required array of 60 to 256 elements, each between -200 and 48.
#define NUM(key, lo, hi, req) { key, PRESET_KEY_NUMBER, lo, hi, req, 0, 0 }
#define INT(key, lo, hi, req) { key, PRESET_KEY_INTEGER, lo, hi, req, 0, 0 }
#define ARR(key, lo, hi, req, minCount, maxCount) { key, PRESET_KEY_ARRAY, lo, hi, req, minCount, maxCount }
// The null key of END marks where a table stops, and every table below ends with it.
#define END { nullptr, 0, 0.0, 0.0, 0, 0, 0 }

// Keys of the document's root. numVoices and presetScaleLength are both required and both drive
// preset_io_validate: the first sets how many voices are checked, and the second sets each voice's
// harmony limit.
const PresetKey kTopKeys[] = {
    INT ("numVoices", 1, 8, 1),
    NUM ("tempo", 0.001, 100000, 1),
    INT ("presetScaleLength", 1, 12, 1),
    NUM ("engineVersion", 0, 1000, 0),
    NUM ("presetSelectionIndex", -1, 1000000, 0),
    NUM ("suggestedScaleIdx", -1, 1000, 0),
    NUM ("tonicPitchClass", -1, 11, 0),
    NUM ("nrThreshold", -200, 200, 0),
    NUM ("nrRatio", 0, 1000, 0),
    NUM ("levelAdjustment", -200, 48, 0),
    INT ("usesArp", 0, 1, 0),
    INT ("usesPitchCorrection", 0, 1, 0),
    NUM ("sequencerLength", 0, 1000, 0),
    NUM ("grooveTiming", 0, 1, 0),
    NUM ("highFreqSmoothing", 0, 1900, 0),
    NUM ("maxNoiseJitter", 0, 10, 0),
    END,
};

// Keys of one entry in the voices array. The FM and panning members whose presence depends on
// other values are checked in preset_io_validate_voice, not by this table. glottalSynthType may be
// left out, in which case readVoice takes -1.
const PresetKey kVoiceKeys[] = {
    INT ("synthesisType", 0, 4, 1),
    NUM ("unvoicedGainDb", -200, 48, 1),
    NUM ("hiPassNoiseGainDb", -200, 48, 1),
    NUM ("maxSinusoids", 0, 256, 1),
    NUM ("voiceAdjustmentDb", -200, 48, 1),
    INT ("vibratoStrategy", 0, 2, 1),
    NUM ("vibratoAmplitude", 0, 48, 1),
    NUM ("vibratoFrequency", 0, 100, 1),
    NUM ("vibratoAttackSec", 0, 600, 1),
    INT ("frequencyStrategy", 0, 2, 1),
    NUM ("stretchCoefficient", 0, 10, 1),
    INT ("formantStrategy", 0, 1, 1),
    NUM ("formantPivot", 0, 24000, 1),
    NUM ("formantMul", 0, 10, 1),
    NUM ("formantConstant", 0, 24000, 1),
    INT ("spectralEqType", 0, 3, 1),
    NUM ("eqSpeed", -1000, 1000, 1),
    NUM ("eqAmount", -1000, 1000, 1),
    NUM ("evidenceThreshold", 0, 100, 1),
    NUM ("clampFactor", 0, 1, 1),
    INT ("panningType", 0, 4, 1),
    INT ("glottalSynthType", -1, 13, 0),
    INT ("lfoType", 0, 2, 0),
    NUM ("lfoFreq", 0, 1000, 0),
    NUM ("lfoOnsetTime", 0, 600, 0),
    INT ("useTonicScaleDegree", 0, 1, 0),
    INT ("resynthesisGroup", 0, 1, 0),
    INT ("skipNoise", 0, 1, 0),
    NUM ("noiseShiftAmount", 0, 8000, 0),
    NUM ("attackTime", 0, 600, 0),
    NUM ("panLfoSpeed", -1000, 1000, 0),
    NUM ("panLfoAmount", -1000, 1000, 0),
    ARR ("eq", -200, 48, 1, 60, 256),
    ARR ("panData", 0, 1, 1, 0, 256),
    ARR ("harmonicEq", -200, 48, 1, 0, 33),
    ARR ("harmony", -96, 96, 1, 12, 256),
    ARR ("sequencer", 0, 10, 1, 16, 256),
    ARR ("harmRatios", 0, 99999, 0, 0, 32),
    END,
};

// All glottal keys are optional. preset_io_validate_voice checks them against the nested
// glottalSynthParams object when the voice has one, and otherwise against the voice itself;
// preset_io_read_glottal_params reads them from the same place.
const PresetKey kGlottalKeys[] = {
    NUM ("filteredDiffMul", -100, 100, 0),
    NUM ("gciAmpMul", -10, 10, 0),
    NUM ("gciSpeedChange", -1, 1, 0),
    NUM ("glottalJitter", 0, 1, 0),
    NUM ("glottalMovAvgNum", 0, 255, 0),
    NUM ("glottalShimmer", 0, 10, 0),
    NUM ("iirShapeCoef", -1, 1, 0),
    NUM ("maxRandAmpMul", 0, 10, 0),
    NUM ("numAmpRandoms", 0, 256, 0),
    NUM ("rdWiggle", 0, 2, 0),
    NUM ("secondaryGciAmp", -10, 10, 0),
    NUM ("shapedNoiseMaxMul", 0, 10, 0),
    NUM ("shapedNoiseMinMul", 0, 10, 0),
    NUM ("subharmonicAmp", 0, 10, 0),
    NUM ("subharmonicOrder", 0, 64, 0),
    NUM ("tremorDepthSemitones", 0, 48, 0),
    NUM ("tremorMaxFreqHz", 0, 1000, 0),
    NUM ("vocalFryAmount", 0, 1, 0),
    END,
};

// Checked against fmVoiceParams only when a voice's glottalSynthType is kFmGeneratorType.
const PresetKey kFmKeys[] = {
    INT ("fmArchType", 0, 6, 1),
    END,
};

// One element of the operators array. operatorNumber 1..5 picks the slot that readFmVoice fills.
// Which tuning member is needed depends on tuningType, and validateOperators checks that.
const PresetKey kOperatorKeys[] = {
    INT ("operatorNumber", 1, 5, 1),
    INT ("tuningType", 0, 2, 1),
    NUM ("coarseTuning", -96, 96, 0),
    NUM ("fineTuning", -100, 100, 0),
    NUM ("f0Mul", 0, 256, 0),
    NUM ("hzTarget", 0, 24000, 0),
    NUM ("modIndex", -10000, 10000, 0),
    NUM ("feedbackIndex", -100, 100, 0),
    NUM ("ampOutDb", -200, 48, 0),
    NUM ("lfoMulModIndex", -1000, 1000, 0),
    NUM ("lfoMulFb", -1000, 1000, 0),
    END,
};

// Keys of the optional group1 and group2 objects. distortionMultiplier has further limits that
// depend on distortionFunction; preset_io_validate_group applies them.
const PresetKey kGroupKeys[] = {
    INT ("distortionOn", 0, 1, 1),
    NUM ("distortionMultiplier", 0, 1000, 1),
    NUM ("gateAttackTime", 0, 60, 1),
    NUM ("gateHoldTime", 0, 60, 1),
    NUM ("gateReleaseTime", 0, 60, 1),
    INT ("chopperOn", 0, 1, 1),
    ARR ("gateSequencer", 0, 1, 1, 0, 16),
    NUM ("busGain", -200, 48, 0),
    INT ("vtfAlterationAlgo", 0, 3, 0),
    NUM ("vtfMultiplier", 0, 10, 0),
    NUM ("formantExponential", 0, 10, 0),
    INT ("distortionFunction", 0, 8, 0),
    NUM ("distortionPostGain", 0, 100, 0),
    INT ("vibratoEnabled", 0, 1, 0),
    NUM ("vibratoFrequency", 0, 100, 0),
    NUM ("vibratoDepth", 0, 10, 0),
    INT ("ringModEnabled", 0, 1, 0),
    NUM ("ringModF0Mul", 0, 100, 0),
    NUM ("ringModUnvoicedFreqMul", 0, 24000, 0),
    NUM ("gateSequencerLength", 0, 1000, 0),
    NUM ("stereoDelaySend", 0, 10, 0),
    INT ("chorusEnabled", 0, 1, 0),
    NUM ("chorusLfoPeriodBeats", 0, 1000, 0),
    NUM ("chorusLfoDepthSec", 0, 1, 0),
    NUM ("chorusFbLeftDb", -200, 0, 0),
    NUM ("chorusFbRightDb", -200, 0, 0),
    NUM ("chorusWetMixLeftDb", -200, 48, 0),
    NUM ("chorusWetMixRightDb", -200, 48, 0),
    END,
};
#undef NUM
#undef INT
#undef ARR
#undef END

// The glottalSynthType value that marks an FM voice. readVoice reads its operators from
// glottalSynthParams.fmVoiceParams, voiceToJson writes them back there, and
// preset_io_convert_legacy_fm turns types 2 to 7 into it.
const int32_t kFmGeneratorType = 12;
// Used as the distortionPostGain of a group object that leaves the key out.
const float kDefaultPostGain = 0.15915494f; // 1 / (2 pi)

// Attack time (s) against evidence threshold, and back: breakpoints (x, y), held at both ends.
const float kAttackFromThreshold[8] = { 0.0f, 0.001f, 2.0f, 0.05f, 4.0f, 0.2f, 8.0f, 1.0f };
// Each table holds four (x, y) pairs, so every lookup passes 4. kThresholdFromAttack is
// kAttackFromThreshold with x and y swapped. A threshold of 2 gives 0.05 s, and 0.05 s gives 2
// back, so a threshold that sits on a breakpoint survives the trip through attackTime.
const float kThresholdFromAttack[8] = { 0.001f, 0.0f, 0.05f, 2.0f, 0.2f, 4.0f, 1.0f, 8.0f };

// Reads after validation: a member that is present is a number of the validated range.
double number (const cJSON* object, const char* key, double fallback)
{
    // A missing key and a non-number value both fall back. cJSON_GetObjectItem matches names
    // without regard to case, so "Tempo" would also be found for "tempo".
    const cJSON* item = cJSON_GetObjectItem (object, key);
    return cJSON_IsNumber (item) ? item->valuedouble : fallback;
}

float numberF (const cJSON* object, const char* key, double fallback)
{
    // The value is narrowed to float after the fallback is chosen, so a double fallback such as
    // 0.02 is rounded the same way as a stored value.
    return (float) number (object, key, fallback);
}

int32_t toInt (double v)
{
    // Saturates rather than casting out of range: -3e9 gives the minimum. The negated test also
    // catches NaN, which is not above zero and so maps to the minimum too.
    if (! (v > -2147483648.0))
        return v > 0.0 ? 2147483647 : (int32_t) -2147483647 - 1;
    // 3e9 gives 2147483647. In-range values truncate toward zero, so 2.9 gives 2 and -2.9 gives
    // -2.
    return v < 2147483647.0 ? (int32_t) v : 2147483647;
}

int32_t integer (const cJSON* object, const char* key, int32_t fallback)
{
    const cJSON* item = cJSON_GetObjectItem (object, key);
    // Integer members take the integer part of the stored number, so 7.9 reads as 7.
    return cJSON_IsNumber (item) ? toInt (item->valuedouble) : fallback;
}

/** Reads up to n elements of the array member into values; returns the count read. */
int32_t readArray (const cJSON* object, const char* key, float* values, int32_t n)
{
    const cJSON* array = cJSON_GetObjectItem (object, key);
    int32_t count = 0;
    // Only the first count entries of values are overwritten; the rest keep what they held. A
    // missing or non-array member leaves values untouched and returns 0. Elements are read as
    // numbers without a type test, on the ground that the schema check has passed.
    if (cJSON_IsArray (array))
        for (const cJSON* e = array->child; e != nullptr && count < n; e = e->next)
            values[count++] = (float) e->valuedouble;
    return count;
}

/** The same for integers: the integer part of each element. */
int32_t readArray (const cJSON* object, const char* key, int32_t* values, int32_t n)
{
    const cJSON* array = cJSON_GetObjectItem (object, key);
    int32_t count = 0;
    // Each element goes through toInt, so 1.5 stores 1, and a huge value saturates instead of
    // wrapping.
    if (cJSON_IsArray (array))
        for (const cJSON* e = array->child; e != nullptr && count < n; e = e->next)
            values[count++] = toInt (e->valuedouble);
    return count;
}

bool validateOperators (const cJSON* operators)
{
    // operators must be an array of at most five elements. The counter is incremented before the
    // test, so a sixth element fails.
    if (! cJSON_IsArray (operators))
        return false;
    int32_t count = 0;
    for (const cJSON* op = operators->child; op != nullptr; op = op->next)
    {
        if (++count > 5 || ! preset_structs_check_schema (op, kOperatorKeys))
            return false;
        // A missing tuningType yields -1, which reaches the default branch and rejects the
        // operator, as does any value other than the three tuning kinds.
        switch (integer (op, "tuningType", -1))
        {
            case FM_TUNING_SEMITONES:
                if (cJSON_GetObjectItem (op, "coarseTuning") == nullptr || cJSON_GetObjectItem (op, "fineTuning") == nullptr)
                    return false;
                break;
            case FM_TUNING_F0_MULTIPLE:
                if (cJSON_GetObjectItem (op, "f0Mul") == nullptr)
                    return false;
                break;
            case FM_TUNING_HZ_TARGET:
                if (cJSON_GetObjectItem (op, "hzTarget") == nullptr)
                    return false;
                break;
            default:
                return false;
        }
    }
    return true;
}

void readFmVoice (const cJSON* fm, GlottalSynthParams* p)
{
    // fmArchType keeps its current value when absent; for validated input the schema makes it
    // required.
    p->fmArchType = integer (fm, "fmArchType", p->fmArchType);
    const cJSON* operators = cJSON_GetObjectItem (fm, "operators");
    if (! cJSON_IsArray (operators))
        return;
    for (const cJSON* o = operators->child; o != nullptr; o = o->next)
    {
        // operatorNumber counts from 1, so 1 fills operators[0]. A missing number gives slot -1
        // and the element is skipped, as is any number past FM_OPERATOR_COUNT. When two elements
        // name one slot, the later one wins, and slots that no element names keep their values.
        const int32_t slot = integer (o, "operatorNumber", 0) - 1;
        if (slot < 0 || slot >= FM_OPERATOR_COUNT)
            continue;
        FmOperatorParams& op = p->operators[slot];
        op.tuningType = integer (o, "tuningType", op.tuningType);
        // Only the tuning member that matches the tuning kind is read; the others keep what the
        // slot held. Switching an operator's tuning kind therefore leaves its other tuning
        // settings in place.
        switch (op.tuningType)
        {
            case FM_TUNING_SEMITONES:
                // coarseTuning is stored as an integer, so a fractional value such as -12.5 reads
                // as -12.
                op.coarseTuning = integer (o, "coarseTuning", op.coarseTuning);
                op.fineTuning = numberF (o, "fineTuning", op.fineTuning);
                break;
            case FM_TUNING_F0_MULTIPLE:
                op.f0Mul = numberF (o, "f0Mul", op.f0Mul);
                break;
            case FM_TUNING_HZ_TARGET:
                op.hzTarget = numberF (o, "hzTarget", op.hzTarget);
                break;
            default:
                break;
        }
        // Unlike the tuning members, these fall back to 0, not to the slot's current value.
        op.modIndex = numberF (o, "modIndex", 0.0);
        op.feedbackIndex = numberF (o, "feedbackIndex", 0.0);
        op.ampOutDb = numberF (o, "ampOutDb", 0.0);
        op.lfoMulModIndex = numberF (o, "lfoMulModIndex", 0.0);
        op.lfoMulFb = numberF (o, "lfoMulFb", 0.0);
    }
}

void readVoice (const cJSON* json, VoiceParams* v, VoicePreset* preset)
{
    // The preset-wide flags are only set here, never cleared. readValidated clears them before
    // reading the voices, so after the loop each flag says whether any voice had that type.
    v->synthesisType = integer (json, "synthesisType", 0);
    if (v->synthesisType == 2)
        preset->hasSynthesisType2 = 1;
    if (v->synthesisType == 4)
        preset->hasSynthesisType4 = 1;

    GlottalSynthParams* synth = v->synth;
    // A missing glottalSynthType reads as -1, which matches none of the branches below.
    synth->glottalSynthType = integer (json, "glottalSynthType", -1);
    if (synth->glottalSynthType == 0 || synth->glottalSynthType == 9)
        preset->hasGlottalPulseVoice = 1;
    const cJSON* glottal = cJSON_GetObjectItem (json, "glottalSynthParams");
    // Types 2 to 7 are rebuilt from kLegacyVoices and come out as kFmGeneratorType, so the routing
    // step below applies to them as well. Only a voice that is already of that type reads its
    // operators from the document. For example, type 3 takes row 1: architecture 3 with operators
    // 4 and 5.
    if (synth->glottalSynthType >= 2 && synth->glottalSynthType <= 7)
        preset_io_convert_legacy_fm (synth);
    else if (synth->glottalSynthType == kFmGeneratorType)
        readFmVoice (cJSON_GetObjectItem (glottal, "fmVoiceParams"), synth);
    // The operators' routing follows the architecture as soon as it is read, so that a preset
    // written before the FM voice has applied it keeps every operator's values.
    if (synth->glottalSynthType == kFmGeneratorType)
        fm_voice_params_set_routing (synth);
    // A nested glottalSynthParams wins; without it, the glottal keys are read from the voice
    // object, the same choice preset_io_validate_voice makes. The call also zeroes the tremor's
    // running fields.
    preset_io_read_glottal_params (glottal != nullptr ? glottal : json, synth);

    v->lfoType = integer (json, "lfoType", 0);
    v->lfoFreq = numberF (json, "lfoFreq", 0.0);
    v->lfoOnsetTime = numberF (json, "lfoOnsetTime", 0.0);
    v->useTonicScaleDegree = integer (json, "useTonicScaleDegree", 0);

    const cJSON* group = cJSON_GetObjectItem (json, "resynthesisGroup");
    // A voice of synthesisType 4 always joins group 0, whatever the document says. valuedouble is
    // read without a type test, since validation limits resynthesisGroup to 0..1. Group 1 marks
    // group2Used; any other value marks group1Used.
    v->resynthesisGroup = group != nullptr && v->synthesisType != 4 ? toInt (group->valuedouble) : 0;
    if (v->resynthesisGroup == 1)
        preset->group2Used = 1;
    else
        preset->group1Used = 1;

    v->unvoicedGainDb = numberF (json, "unvoicedGainDb", 0.0);
    v->hiPassNoiseGainDb = numberF (json, "hiPassNoiseGainDb", 0.0);
    v->maxSinusoids = integer (json, "maxSinusoids", 0);
    v->voiceAdjustmentDb = numberF (json, "voiceAdjustmentDb", 0.0);
    v->skipNoise = integer (json, "skipNoise", 0);
    v->vibratoStrategy = integer (json, "vibratoStrategy", 0);
    v->vibratoState = 0.0f;
    v->vibratoAmplitude = numberF (json, "vibratoAmplitude", 0.0);
    v->vibratoFrequency = numberF (json, "vibratoFrequency", 0.0);
    v->vibratoAttackSec = numberF (json, "vibratoAttackSec", 0.0);
    v->frequencyStrategy = integer (json, "frequencyStrategy", 0);
    v->stretchCoefficient = numberF (json, "stretchCoefficient", 0.0);
    // harmRatios is optional. When it is absent, harmRatios and harmRatioCount keep the voice's
    // earlier values instead of being cleared.
    if (cJSON_GetObjectItem (json, "harmRatios") != nullptr)
        v->harmRatioCount = readArray (json, "harmRatios", v->harmRatios, VOICE_HARM_RATIOS);
    v->noiseShiftAmount = numberF (json, "noiseShiftAmount", 0.0);
    v->formantStrategy = integer (json, "formantStrategy", 0);
    v->formantPivot = numberF (json, "formantPivot", 0.0);
    v->formantMul = numberF (json, "formantMul", 0.0);
    v->formantConstant = numberF (json, "formantConstant", 0.0);
    v->spectralEqType = integer (json, "spectralEqType", 0);
    v->eqSpeed = numberF (json, "eqSpeed", 0.0);
    v->eqAmount = numberF (json, "eqAmount", 0.0);
    v->eqState = 0.0f;

    readArray (json, "eq", v->eq, VOICE_EQ_BANDS);
    // The slot one past the last band, eq[VOICE_EQ_BANDS], is refilled with band 0's value on
    // every read, so it tracks eq[0].
    v->eq[VOICE_EQ_BANDS] = v->eq[0];

    v->evidenceThreshold = numberF (json, "evidenceThreshold", 0.0);
    v->activeEvidenceThreshold = v->evidenceThreshold;
    v->clampFactor = numberF (json, "clampFactor", 0.0);
    v->activeClampFactor = v->clampFactor;
    // A preset without attackTime derives it from evidenceThreshold: a threshold of 4 gives 0.2 s.
    // Values past the last breakpoint are held, so 10 gives 1 s.
    if (cJSON_GetObjectItem (json, "attackTime") != nullptr)
        v->attackTime = numberF (json, "attackTime", 0.0);
    else
        v->attackTime = vocoder_utils_breakpoint_lookup (kAttackFromThreshold, 4, v->evidenceThreshold);
    // The active copies start equal to the stored values, and voiceToJson saves the active ones.
    v->activeAttackTime = v->attackTime;

    v->panningType = integer (json, "panningType", 0);
    // Pan state is reset, and the pan LFO members are read, only for a panning voice; with
    // panningType 0 they keep their earlier values. preset_io_validate_voice requires both LFO
    // keys whenever panningType is not 0.
    if (v->panningType > 0)
    {
        v->panState[0] = 0.0f;
        v->panState[1] = 0.0f;
        v->panLfoSpeed = numberF (json, "panLfoSpeed", 0.0);
        v->panLfoAmount = numberF (json, "panLfoAmount", 0.0);
    }

    readArray (json, "panData", v->panData, VOICE_EQ_BANDS);
    // panData's extra slot repeats the last band, whereas eq's repeats the first.
    v->panData[VOICE_EQ_BANDS] = v->panData[VOICE_EQ_BANDS - 1];
    // harmonicEq is cleared first because the array may hold as few as zero elements, and
    // readArray overwrites only what it reads.
    for (float& g : v->harmonicEq)
        g = 0.0f;
    readArray (json, "harmonicEq", v->harmonicEq, VOICE_HARMONIC_EQ);
    // harmony and sequencer are not cleared, so entries past the array's length keep their earlier
    // values.
    readArray (json, "harmony", v->harmony, VOICE_HARMONY_STEPS);
    readArray (json, "sequencer", v->sequencer, VOICE_SEQUENCER_STEPS);
}

cJSON* voiceToJson (const VoiceParams* v)
{
    // Builds one voice in the layout that readVoice reads. Returns null when the object or its
    // glottal part cannot be created, and frees the partial object in that case.
    cJSON* o = cJSON_CreateObject();
    if (o == nullptr)
        return nullptr;
    vocoder_utils_json_add_int (o, "maxSinusoids", v->maxSinusoids);
    vocoder_utils_json_add_int (o, "synthesisType", v->synthesisType);
    vocoder_utils_json_add_int (o, "resynthesisGroup", v->resynthesisGroup);
    vocoder_utils_json_add_number (o, "unvoicedGainDb", v->unvoicedGainDb);
    vocoder_utils_json_add_number (o, "hiPassNoiseGainDb", v->hiPassNoiseGainDb);
    vocoder_utils_json_add_int (o, "max_sinusoids", v->maxSinusoids);
    vocoder_utils_json_add_number (o, "voiceAdjustmentDb", v->voiceAdjustmentDb);
    vocoder_utils_json_add_int (o, "reverseGrain", 0);
    vocoder_utils_json_add_int (o, "skipNoise", v->skipNoise);
    vocoder_utils_json_add_int (o, "vibratoStrategy", v->vibratoStrategy);
    vocoder_utils_json_add_number (o, "vibratoAmplitude", v->vibratoAmplitude);
    vocoder_utils_json_add_number (o, "vibratoFrequency", v->vibratoFrequency);
    vocoder_utils_json_add_number (o, "vibratoAttackSec", v->vibratoAttackSec);
    vocoder_utils_json_add_int (o, "frequencyStrategy", v->frequencyStrategy);
    vocoder_utils_json_add_number (o, "stretchCoefficient", v->stretchCoefficient);
    vocoder_utils_json_add_float_array (o, "harmRatios", v->harmRatios, VOICE_HARM_RATIOS);
    vocoder_utils_json_add_number (o, "noiseShiftAmount", v->noiseShiftAmount);
    vocoder_utils_json_add_int (o, "formantStrategy", v->formantStrategy);
    vocoder_utils_json_add_number (o, "formantPivot", v->formantPivot);
    vocoder_utils_json_add_number (o, "formantMul", v->formantMul);
    vocoder_utils_json_add_number (o, "formantConstant", v->formantConstant);
    vocoder_utils_json_add_int (o, "spectralEqType", v->spectralEqType);
    vocoder_utils_json_add_number (o, "eqSpeed", v->eqSpeed);
    vocoder_utils_json_add_number (o, "eqAmount", v->eqAmount);
    vocoder_utils_json_add_float_array (o, "eq", v->eq, VOICE_EQ_BANDS);
    // attackTime is written from the active value, and evidenceThreshold is derived back from it,
    // so the saved threshold matches the active attack rather than evidenceThreshold. An active
    // attack of 0.2 s saves a threshold of 4.
    vocoder_utils_json_add_number (o, "attackTime", v->activeAttackTime);
    vocoder_utils_json_add_number (o, "evidenceThreshold",
                                   vocoder_utils_breakpoint_lookup (kThresholdFromAttack, 4, v->activeAttackTime));
    vocoder_utils_json_add_number (o, "clampFactor", v->activeClampFactor);
    vocoder_utils_json_add_int (o, "panningType", v->panningType);
    vocoder_utils_json_add_number (o, "panLfoSpeed", v->panLfoSpeed);
    vocoder_utils_json_add_number (o, "panLfoAmount", v->panLfoAmount);
    vocoder_utils_json_add_float_array (o, "panData", v->panData, VOICE_EQ_BANDS);
    vocoder_utils_json_add_float_array (o, "harmonicEq", v->harmonicEq, VOICE_HARMONIC_EQ - 1);
    vocoder_utils_json_add_int_array (o, "harmony", v->harmonyScaled, VOICE_HARMONY_STEPS);
    vocoder_utils_json_add_float_array (o, "sequencer", v->sequencer, VOICE_SEQUENCER_STEPS);
    // Glottal settings are written only for synthesisType 4. readVoice reads glottalSynthType for
    // every voice, so other voices reload with type -1.
    if (v->synthesisType == 4)
    {
        const int32_t type = v->synth->glottalSynthType;
        vocoder_utils_json_add_int (o, "glottalSynthType", type);
        if (type == kFmGeneratorType)
        {
            // The FM operators go under glottalSynthParams.fmVoiceParams, the path that readVoice
            // and preset_io_validate_voice expect for kFmGeneratorType.
            cJSON* glottal = cJSON_AddObjectToObject (o, "glottalSynthParams");
            cJSON* fm = fm_voice_params_to_json (v->synth, 0);
            if (glottal == nullptr || fm == nullptr)
            {
                // fm may be null here, and cJSON_Delete ignores null. Deleting o also frees
                // glottal, which is already attached to it.
                cJSON_Delete (fm);
                cJSON_Delete (o);
                return nullptr;
            }
            cJSON_AddItemToObject (glottal, "fmVoiceParams", fm);
        }
        else if (type == 9 || type == 0)
        {
            // The LF pulse (type 0) plays glottalJitter, glottalShimmer and rdWiggle: they are
            // written for it too, or a saved preset would lose them.
            cJSON* glottal = glottal_synth_params_to_json (v->synth);
            if (glottal == nullptr)
            {
                // Only o needs freeing, since the glottal object was never created.
                cJSON_Delete (o);
                return nullptr;
            }
            cJSON_AddItemToObject (o, "glottalSynthParams", glottal);
        }
    }
    // The LFO and tonic members are left out when zero. readVoice defaults each of them to 0, so
    // the voice reloads with the same values.
    if (v->lfoType != 0)
        vocoder_utils_json_add_int (o, "lfoType", v->lfoType);
    if (v->lfoFreq != 0.0f)
        vocoder_utils_json_add_number (o, "lfoFreq", v->lfoFreq);
    if (v->lfoOnsetTime != 0.0f)
        vocoder_utils_json_add_number (o, "lfoOnsetTime", v->lfoOnsetTime);
    if (v->useTonicScaleDegree != 0)
        vocoder_utils_json_add_int (o, "useTonicScaleDegree", v->useTonicScaleDegree);
    return o;
}

// Legacy generator types 2 to 7 as FM voices: the architecture and the operator values each
// type names. A field marked unset keeps what the record holds.
const float kUnset = -1.0e30f;

// One operator of a legacy voice. The field order matches the rows of kLegacyVoices: operator
// number, tuning kind, then the values that preset_io_convert_legacy_fm copies, with lfo going to
// lfoMulModIndex and lfoFb to lfoMulFb.
struct LegacyOperator
{
    int32_t op; // 1..5, 0 ends the list
    int32_t tuning;
    // A field equal to kUnset is left alone, while a 0 in the table is written as 0.
    float coarse, fine, f0Mul, hzTarget, modIndex, feedbackIndex, ampOutDb, lfo, lfoFb;
};

struct LegacyVoice
{
    int32_t architecture;
    // A row that lists fewer than five operators leaves the rest zero-filled, and their op of 0
    // ends the conversion loop. The first row names only operator 4.
    LegacyOperator operators[5];
};

#define U kUnset
// Indexed by glottalSynthType - 2, so type 2 uses the first row and type 7 the sixth.
const LegacyVoice kLegacyVoices[6] = {
    { 2, { { 4, 0, 0, 0, U, U, U, 0.115f, 0, 0, 0 } } },
    { 3, { { 4, 0, 0, 0.01f, U, U, U, 0.115f, 0, 0, 0 }, { 5, 0, -12, -0.01f, U, U, U, 0.115f, 0, 0, 0 } } },
    { 4,
      { { 1, 0, -12, 0, U, U, U, U, 0, 0, U },
        { 2, 1, U, U, 3, U, U, U, -6, 0, U },
        { 3, 1, U, U, 8.013f, U, 2.875f, U, U, 0, U },
        { 4, 0, 0, 0.02f, U, U, 3.5f, 0.035f, U, 0, 0 },
        { 5, 1, U, U, 3.01f, U, 0.625f, 0.035f, U, 0, 0 } } },
    { 5,
      { { 1, 2, U, U, U, 2000, U, U, -3.7f, 0, U },
        { 2, 1, U, U, 2, U, 230, U, U, 0, U },
        { 3, 1, U, U, 5.00003f, U, U, U, -10.45f, 0, U },
        { 4, 1, U, U, 3.00001f, U, 1.165f, 0, U, 0, 0 },
        { 5, 1, U, U, 0.996f, U, U, 0.06f, -10.45f, 0, 0 } } },
    { 6,
      { { 1, 1, U, U, 16, U, U, U, -29, 0, U },
        { 2, 1, U, U, 8, U, U, U, -21, 0, U },
        { 3, 1, U, U, 4, U, U, U, -4.3f, 0, U },
        { 4, 1, U, U, 2.0012f, U, U, 0.11f, -6, 0, 0 },
        { 5, 1, U, U, 0.9988f, U, U, 0.07f, 1.58f, 0, 0 } } },
    { 5,
      { { 1, 2, U, U, U, 1000, U, U, -13, 0, U },
        { 2, 1, U, U, 0.995f, U, 6, U, U, -7, U },
        { 3, 2, U, U, U, 5000, U, U, -26, 0, U },
        { 4, 1, U, U, 1.005f, U, 15, 0.02f, U, 8, 0 },
        { 5, 1, U, U, 1, U, U, 0.03f, -6, 0, 0 } } },
};
#undef U

// Writes value unless it is exactly the kUnset sentinel. Both sides come from the same constant,
// so the exact float comparison matches.
void setIfNamed (float* field, float value)
{
    if (value != kUnset)
        *field = value;
}
} // namespace

// Checks one voice against its schema and against the cross-member rules that readVoice depends
// on; presetScaleLength bounds the harmony values.
bool preset_io_validate_voice (const cJSON* voice, int32_t presetScaleLength)
{
    if (! preset_structs_check_schema (voice, kVoiceKeys))
        return false;
    // Harmony steps are limited to eight times the scale length: with a scale of 7, each |h| may
    // be at most 56. The negated test also rejects NaN. The dereference depends on harmony being
    // marked required in kVoiceKeys.
    const float harmonyLimit = (float) (8 * presetScaleLength);
    for (const cJSON* h = cJSON_GetObjectItem (voice, "harmony")->child; h != nullptr; h = h->next)
        if (! (fabsf ((float) h->valuedouble) <= harmonyLimit))
            return false;

    const cJSON* glottal = cJSON_GetObjectItem (voice, "glottalSynthParams");
    // A glottalSynthParams that is present must be an object, because its members are checked and
    // read as an object's.
    if (glottal != nullptr && ! cJSON_IsObject (glottal))
        return false;
    if (! preset_structs_check_schema (glottal != nullptr ? glottal : voice, kGlottalKeys))
        return false;
    // An FM voice must carry glottalSynthParams with an fmVoiceParams that passes kFmKeys and
    // holds a valid operators array. The flat layout is not accepted for it.
    if (integer (voice, "glottalSynthType", -1) == kFmGeneratorType)
    {
        if (glottal == nullptr)
            return false;
        const cJSON* fm = cJSON_GetObjectItem (glottal, "fmVoiceParams");
        if (! preset_structs_check_schema (fm, kFmKeys) || ! validateOperators (cJSON_GetObjectItem (fm, "operators")))
            return false;
    }
    // Mirrors readVoice, which reads both pan LFO members for any non-zero panningType.
    if (integer (voice, "panningType", 0) != 0
        && (cJSON_GetObjectItem (voice, "panLfoSpeed") == nullptr || cJSON_GetObjectItem (voice, "panLfoAmount") == nullptr))
        return false;
    return true;
}

bool preset_io_validate_group (const cJSON* root, const char* key)
{
    const cJSON* group = cJSON_GetObjectItem (root, key);
    // An absent group passes; preset_io_read_group then marks it unused.
    if (group == nullptr)
        return true;
    if (! preset_structs_check_schema (group, kGroupKeys))
        return false;
    // Without distortionFunction, the default 1 is assumed, the same default preset_io_read_group
    // uses. Functions 4 and 5 need a multiplier of at least 0.01, and function 6 one of at most
    // 40, so 0.005 fails for function 4 and 50 fails for function 6. The negated tests also reject
    // NaN.
    const int32_t function = integer (group, "distortionFunction", 1);
    const float multiplier = numberF (group, "distortionMultiplier", 0.0);
    if ((function == 4 || function == 5) && ! (multiplier >= 0.01f))
        return false;
    if (function == 6 && ! (multiplier <= 40.0f))
        return false;
    return true;
}

bool preset_io_validate (const cJSON* root)
{
    // The tree check runs first on the whole document. The root schema then confirms numVoices and
    // presetScaleLength, which the voice checks below use.
    if (! preset_structs_check_tree (root) || ! preset_structs_check_schema (root, kTopKeys))
        return false;
    const cJSON* voices = cJSON_GetObjectItem (root, "voices");
    if (! cJSON_IsArray (voices))
        return false;
    const int32_t numVoices = integer (root, "numVoices", 0);
    const int32_t scaleLength = integer (root, "presetScaleLength", 0);
    const cJSON* voice = voices->child;
    // Only the first numVoices entries are checked, and readValidated reads exactly these; extra
    // entries are ignored. If there are too few, voice becomes null partway: numVoices 3 with two
    // entries fails on the third pass.
    for (int32_t i = 0; i < numVoices; ++i, voice = voice->next)
        if (voice == nullptr || ! preset_io_validate_voice (voice, scaleLength))
            return false;
    // polish is optional and is checked only when present.
    const cJSON* polish = cJSON_GetObjectItem (root, "polish");
    if (polish != nullptr && ! preset_structs_check_polish (polish))
        return false;
    return preset_io_validate_group (root, "group1") && preset_io_validate_group (root, "group2");
}

// Absent keys take defaults: 1 for filteredDiffMul and subharmonicAmp, 2 for subharmonicOrder and
// 0 for the rest. The four tremor running fields are set to 0 on every read.
void preset_io_read_glottal_params (const cJSON* o, GlottalSynthParams* p)
{
    p->filteredDiffMul = numberF (o, "filteredDiffMul", 1.0);
    p->gciAmpMul = numberF (o, "gciAmpMul", 0.0);
    p->gciSpeedChange = numberF (o, "gciSpeedChange", 0.0);
    p->glottalJitter = numberF (o, "glottalJitter", 0.0);
    p->glottalMovAvgNum = integer (o, "glottalMovAvgNum", 0);
    p->glottalShimmer = numberF (o, "glottalShimmer", 0.0);
    p->iirShapeCoef = numberF (o, "iirShapeCoef", 0.0);
    p->maxRandAmpMul = numberF (o, "maxRandAmpMul", 0.0);
    p->numAmpRandoms = integer (o, "numAmpRandoms", 0);
    p->rdWiggle = numberF (o, "rdWiggle", 0.0);
    p->secondaryGciAmp = numberF (o, "secondaryGciAmp", 0.0);
    p->shapedNoiseMaxMul = numberF (o, "shapedNoiseMaxMul", 0.0);
    p->shapedNoiseMinMul = numberF (o, "shapedNoiseMinMul", 0.0);
    p->subharmonicAmp = numberF (o, "subharmonicAmp", 1.0);
    p->subharmonicOrder = integer (o, "subharmonicOrder", 2);
    p->tremorDepthSemitones = numberF (o, "tremorDepthSemitones", 0.0);
    p->tremorMaxFreqHz = numberF (o, "tremorMaxFreqHz", 0.0);
    p->vocalFryAmount = numberF (o, "vocalFryAmount", 0.0);
    p->tremorSegmentLength = 0.0f;
    p->tremorDeviation = 0.0f;
    p->previousTremorDeviation = 0.0f;
    p->tremorElapsed = 0.0f;
}

void preset_io_convert_legacy_fm (GlottalSynthParams* p)
{
    // Returns unchanged for types outside 2..7. Because the type becomes kFmGeneratorType, a
    // second call does nothing.
    if (p->glottalSynthType < 2 || p->glottalSynthType > 7)
        return;
    const LegacyVoice& legacy = kLegacyVoices[p->glottalSynthType - 2];
    p->glottalSynthType = kFmGeneratorType;
    p->fmArchType = legacy.architecture;
    for (const LegacyOperator& l : legacy.operators)
    {
        // Operators are applied in listed order, and the first zero op ends the list.
        if (l.op < 1)
            break;
        FmOperatorParams& op = p->operators[l.op - 1];
        // The tuning kind is always overwritten, while the values below change only when the table
        // names them. coarse is truncated to an integer.
        op.tuningType = l.tuning;
        if (l.coarse != kUnset)
            op.coarseTuning = (int32_t) l.coarse;
        setIfNamed (&op.fineTuning, l.fine);
        setIfNamed (&op.f0Mul, l.f0Mul);
        setIfNamed (&op.hzTarget, l.hzTarget);
        setIfNamed (&op.modIndex, l.modIndex);
        setIfNamed (&op.feedbackIndex, l.feedbackIndex);
        setIfNamed (&op.ampOutDb, l.ampOutDb);
        setIfNamed (&op.lfoMulModIndex, l.lfo);
        setIfNamed (&op.lfoMulFb, l.lfoFb);
    }
}

void preset_io_read_group (VoicePreset* preset, const cJSON* root, int32_t group)
{
    // group 0 selects group1 and its used flag; any other value selects group2.
    GroupParams* g = group == 0 ? preset->group1 : preset->group2;
    int32_t* used = group == 0 ? &preset->group1Used : &preset->group2Used;
    const cJSON* o = cJSON_GetObjectItem (root, group == 0 ? "group1" : "group2");
    // Without the object, only the on/off switches and sends are cleared and the group is marked
    // unused; gains, gate times and the other values keep what they held.
    if (o == nullptr)
    {
        g->distortionOn = 0;
        g->chopperOn = 0;
        g->stereoDelaySend = 0.0f;
        g->stereoDelaySendOn = 0;
        g->vibratoEnabled = 0;
        g->vibratoFrequency = 0.0f;
        g->vibratoDepth = 0.0f;
        g->ringModEnabled = 0;
        g->chorusEnabled = 0;
        *used = 0;
        return;
    }
    g->distortionOn = integer (o, "distortionOn", 0);
    g->distortionMultiplier = numberF (o, "distortionMultiplier", 1.0);
    g->gateAttackTime = numberF (o, "gateAttackTime", 1.0);
    g->gateHoldTime = numberF (o, "gateHoldTime", 1.0);
    g->gateReleaseTime = numberF (o, "gateReleaseTime", 1.0);
    g->chopperOn = integer (o, "chopperOn", 0);
    // Gate steps past the array's length keep their earlier values, and the array may be empty.
    readArray (o, "gateSequencer", g->gateSequencer, GROUP_GATE_STEPS);
    g->busGain = numberF (o, "busGain", 0.0);
    g->vtfAlterationAlgo = integer (o, "vtfAlterationAlgo", 0);
    g->vtfMultiplier = numberF (o, "vtfMultiplier", 1.0);
    g->formantExponential = numberF (o, "formantExponential", 1.0);
    g->distortionFunction = integer (o, "distortionFunction", 1);
    g->distortionPostGain = numberF (o, "distortionPostGain", kDefaultPostGain);
    g->vibratoEnabled = integer (o, "vibratoEnabled", 0);
    g->vibratoFrequency = numberF (o, "vibratoFrequency", 0.0);
    g->vibratoDepth = numberF (o, "vibratoDepth", 0.0);
    g->ringModEnabled = integer (o, "ringModEnabled", 0);
    g->ringModF0Mul = numberF (o, "ringModF0Mul", 1.0);
    g->ringModUnvoicedFreqMul = numberF (o, "ringModUnvoicedFreqMul", 200.0);
    // The sequencer length defaults to the full GROUP_GATE_STEPS and is stored as an integer, so
    // 12.7 reads as 12.
    g->gateSequencerLength = integer (o, "gateSequencerLength", GROUP_GATE_STEPS);
    g->stereoDelaySend = numberF (o, "stereoDelaySend", 0.0);
    // The send's switch is derived, not stored: any send above 0 turns it on.
    g->stereoDelaySendOn = g->stereoDelaySend > 0.0f ? 1 : 0;
    g->chorusEnabled = integer (o, "chorusEnabled", 0);
    g->chorusLfoPeriodBeats = numberF (o, "chorusLfoPeriodBeats", 8.0);
    g->chorusLfoDepthSec = numberF (o, "chorusLfoDepthSec", 0.02);
    g->chorusFbLeftDb = numberF (o, "chorusFbLeftDb", -3.0);
    g->chorusFbRightDb = numberF (o, "chorusFbRightDb", -3.0);
    g->chorusWetMixLeftDb = numberF (o, "chorusWetMixLeftDb", -3.0);
    g->chorusWetMixRightDb = numberF (o, "chorusWetMixRightDb", -3.0);
    // These two come from the root, not from the group object, and are copied into each group that
    // is present.
    g->highFreqSmoothing = numberF (root, "highFreqSmoothing", 1000.0);
    g->maxNoiseJitter = numberF (root, "maxNoiseJitter", 0.0);
}

namespace
{
/** Reads a document that has passed validation. */
void readValidated (const cJSON* root, VoicePreset* preset)
{
    // Absent optional root keys take the defaults given here, such as 0.08 for grooveTiming and 1
    // for usesPitchCorrection. The required keys are present after validation.
    preset->presetSelectionIndex = integer (root, "presetSelectionIndex", -1);
    preset->numVoices = integer (root, "numVoices", 1);
    preset->tonicPitchClass = integer (root, "tonicPitchClass", -1);
    preset->suggestedScaleIdx = integer (root, "suggestedScaleIdx", -1);
    preset->presetScaleLength = integer (root, "presetScaleLength", 7);
    preset->nrThreshold = numberF (root, "nrThreshold", 12.0);
    preset->nrRatio = numberF (root, "nrRatio", 2.0);
    preset->levelAdjustment = numberF (root, "levelAdjustment", 0.0);
    preset->tempo = numberF (root, "tempo", 120.0);
    preset->engineVersion = integer (root, "engineVersion", 10);
    preset->usesArp = integer (root, "usesArp", 0);
    preset->usesPitchCorrection = integer (root, "usesPitchCorrection", 1);
    preset->sequencerLength = integer (root, "sequencerLength", 16);
    preset->grooveTiming = numberF (root, "grooveTiming", 0.08);
    // Cleared before the voices are read, because readVoice only ever sets these flags.
    preset->hasSynthesisType2 = 0;
    preset->group1Used = 0;
    preset->group2Used = 0;
    preset->hasSynthesisType4 = 0;
    preset->hasGlottalPulseVoice = 0;

    // The loop follows voice->next without a null test, since preset_io_validate has already
    // confirmed that numVoices entries exist.
    const cJSON* voice = cJSON_GetObjectItem (root, "voices")->child;
    for (int32_t i = 0; i < preset->numVoices; ++i, voice = voice->next)
        readVoice (voice, preset->voices[i], preset);

    preset->numVoices = integer (root, "numVoices", 1);
    // Groups are read after the voices, so an absent group object clears the used flag that a
    // voice may have set.
    preset_io_read_group (preset, root, 0);
    preset_io_read_group (preset, root, 1);
}
} // namespace

bool preset_io_read_preset (const cJSON* root, VoicePreset* preset)
{
    // Validation runs before any write, so a rejected document leaves preset exactly as it was.
    if (! preset_io_validate (root))
    {
        VOCODER_LOG (4, "Invalid preset; leaving the preset unchanged");
        return false;
    }
    readValidated (root, preset);
    return true;
}

bool preset_io_load_preset (Vocoder* engine, const cJSON* root)
{
    // The load runs on the engine's thread between blocks: its reports are queued.
    vocoder_log_begin_realtime();
    // Checked before the engine is touched, so an invalid document keeps the current preset and
    // voices.
    const bool valid = preset_io_validate (root);
    if (! valid)
        VOCODER_LOG (4, "Invalid preset; keeping the current one");
    else
    {
        // Validated once: the engine's thread walks the document a single time.
        vocoder_finish_frame (engine);
        // The voices are reset before readValidated overwrites the preset, and the loader applies
        // the new preset only after it has been read in full.
        zarmik_preset_loader_reset_voices (engine);
        readValidated (root, engine->voicePreset);
        zarmik_preset_loader_apply (engine, engine->voicePreset);
    }
    // Realtime logging ends on both paths, whether the document was valid or not.
    vocoder_log_end_realtime();
    return valid;
}

cJSON* preset_io_group_to_json (const GroupParams* g)
{
    // Returns null only when the object itself cannot be created. The root-level highFreqSmoothing
    // and maxNoiseJitter are not part of the group object.
    cJSON* o = cJSON_CreateObject();
    if (o == nullptr)
        return nullptr;
    vocoder_utils_json_add_number (o, "busGain", g->busGain);
    vocoder_utils_json_add_int (o, "distortionOn", g->distortionOn);
    vocoder_utils_json_add_int (o, "distortionFunction", g->distortionFunction);
    vocoder_utils_json_add_number (o, "distortionMultiplier", g->distortionMultiplier);
    vocoder_utils_json_add_number (o, "distortionPostGain", g->distortionPostGain);
    vocoder_utils_json_add_int (o, "chopperOn", g->chopperOn);
    vocoder_utils_json_add_number (o, "gateAttackTime", g->gateAttackTime);
    vocoder_utils_json_add_number (o, "gateHoldTime", g->gateHoldTime);
    vocoder_utils_json_add_number (o, "gateReleaseTime", g->gateReleaseTime);
    vocoder_utils_json_add_int_array (o, "gateSequencer", g->gateSequencer, GROUP_GATE_STEPS);
    vocoder_utils_json_add_int (o, "ringModEnabled", g->ringModEnabled);
    vocoder_utils_json_add_number (o, "ringModF0Mul", g->ringModF0Mul);
    vocoder_utils_json_add_number (o, "ringmodUnvoicedFreqMul", g->ringModUnvoicedFreqMul);
    vocoder_utils_json_add_int (o, "vibratoEnabled", g->vibratoEnabled);
    vocoder_utils_json_add_number (o, "vibratoFrequency", g->vibratoFrequency);
    vocoder_utils_json_add_number (o, "vibratoDepth", g->vibratoDepth);
    vocoder_utils_json_add_int (o, "chorusEnabled", g->chorusEnabled);
    vocoder_utils_json_add_number (o, "chorusLfoPeriodBeats", g->chorusLfoPeriodBeats);
    vocoder_utils_json_add_number (o, "chorusLfoDepthSec", g->chorusLfoDepthSec);
    vocoder_utils_json_add_number (o, "chorusFbLeftDb", g->chorusFbLeftDb);
    vocoder_utils_json_add_number (o, "chorusFbRightDb", g->chorusFbRightDb);
    vocoder_utils_json_add_number (o, "chorusWetMixLeftDb", g->chorusWetMixLeftDb);
    vocoder_utils_json_add_number (o, "chorusWetMixRightDb", g->chorusWetMixRightDb);
    vocoder_utils_json_add_int (o, "vtfAlterationAlgo", g->vtfAlterationAlgo);
    vocoder_utils_json_add_number (o, "vtfMultiplier", g->vtfMultiplier);
    vocoder_utils_json_add_number (o, "formantExponential", g->formantExponential);
    return o;
}

cJSON* preset_io_write_preset (Vocoder* engine, const PolishPipeline* chain)
{
    vocoder_log_drain();
    const VoicePreset* p = engine->voicePreset;
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    vocoder_utils_json_add_int (root, "presetSelectionIndex", p->presetSelectionIndex);
    vocoder_utils_json_add_int (root, "numVoices", p->numVoices);
    // Key, scale and noise-reduction settings come from the engine's live state rather than from
    // the preset, and engineVersion is the running engine's.
    vocoder_utils_json_add_int (root, "tonicPitchClass", engine->currentKey->id);
    vocoder_utils_json_add_int (root, "suggestedScaleIdx", engine->currentScale->id);
    vocoder_utils_json_add_int (root, "presetScaleLength", engine->currentScale->length);
    vocoder_utils_json_add_number (root, "nrThreshold", engine->frameAnalyzer->noiseReductionThreshold);
    vocoder_utils_json_add_number (root, "nrRatio", engine->frameAnalyzer->noiseReductionRatio);
    vocoder_utils_json_add_number (root, "levelAdjustment", p->levelAdjustment);
    vocoder_utils_json_add_number (root, "tempo", engine->tempo);
    vocoder_utils_json_add_int (root, "engineVersion", vocoder_engine_version());
    vocoder_utils_json_add_int (root, "usesArp", p->usesArp);
    vocoder_utils_json_add_int (root, "usesPitchCorrection", p->usesPitchCorrection);
    vocoder_utils_json_add_int (root, "sequencerLength", p->sequencerLength);
    vocoder_utils_json_add_number (root, "grooveTiming", p->grooveTiming);
    // maxNoiseJitter is held per group but saved once at the root, taken from group1. On reload,
    // preset_io_read_group copies it into each group that is present.
    vocoder_utils_json_add_number (root, "maxNoiseJitter", p->group1->maxNoiseJitter);

    bool complete = true;
    // complete turns false at the first missing part, and every later step tests it, so nothing
    // more is built after that.
    cJSON* voices = cJSON_AddArrayToObject (root, "voices");
    complete = voices != nullptr;
    // At most VOICE_PRESET_MAX_VOICES voices are written, while numVoices is written unchanged. A
    // larger count therefore fails the validation below, because fewer entries follow.
    for (int32_t i = 0; complete && i < p->numVoices && i < VOICE_PRESET_MAX_VOICES; ++i)
    {
        cJSON* voice = voiceToJson (p->voices[i]);
        complete = voice != nullptr;
        if (complete)
            cJSON_AddItemToArray (voices, voice);
    }
    for (int32_t g = 0; complete && g < 2; ++g)
    {
        // Only groups that some voice used are written. An unused group is left out and reloads
        // with its switches off.
        if (! (g == 0 ? p->group1Used : p->group2Used))
            continue;
        cJSON* group = preset_io_group_to_json (g == 0 ? p->group1 : p->group2);
        complete = group != nullptr;
        if (complete)
            cJSON_AddItemToObject (root, g == 0 ? "group1" : "group2", group);
    }
    // polish is added only when a pipeline is given.
    if (complete && chain != nullptr)
    {
        cJSON* polish = polish_pipeline_to_json (chain);
        complete = polish != nullptr;
        if (complete)
            cJSON_AddItemToObject (root, "polish", polish);
    }

    // A member lost to a failed allocation, or a state outside the format's ranges (a tempo
    // beyond 100000 BPM, a working value that is not a number), would be saved as a preset that
    // no engine loads.
    if (! complete || ! preset_io_validate (root))
    {
        // The message tells the two causes apart: a part that could not be created, or a state the
        // validator rejects.
        VOCODER_LOG (3, "%s", complete ? "Preset not written: the engine's state is outside the preset format"
                                       : "malloc failed");
        // Deleting root frees every member already attached, so a rejected document is never
        // returned in part.
        cJSON_Delete (root);
        return nullptr;
    }
    // The caller receives the whole tree and frees it with cJSON_Delete.
    return root;
}
