// The voice generator record and the JSON of its glottal values.
#include "glottal_synth_params.h"

#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <cJSON.h>
#include <string.h>

// The memset leaves glottalSynthType and fmArchType 0 along with every running value. voiceIndex
// is stored as given, without a range check.
void glottal_synth_params_init (GlottalSynthParams* params, int32_t voiceIndex)
{
    if (params == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    memset (params, 0, sizeof (*params));
    params->voiceIndex = voiceIndex;
    for (int32_t i = 0; i < FM_OPERATOR_COUNT; ++i)
    {
        FmOperatorParams& op = params->operators[i];
        // Indices 0 to 2 get modIndex 7, and the feedback operators 3 and 4 get modIndex 1 with
        // feedbackIndex 0.1.
        if (i < FM_FIRST_FEEDBACK_OPERATOR)
            op.modIndex = 7.0f;
        else
        {
            op.modIndex = 1.0f;
            op.feedbackIndex = 0.1f;
        }
    }
}

// Only the preset values are written. The running values the synthesis sets before each render
// (f0, onset, rd, level, the tremor state) and the FM operators are left out, so this object alone
// cannot restore a record.
cJSON* glottal_synth_params_to_json (const GlottalSynthParams* p)
{
    if (p == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return nullptr;
    }
    // The caller owns the returned object and must delete it with cJSON_Delete.
    cJSON* object = cJSON_CreateObject();
    if (object == nullptr)
        return nullptr;
    vocoder_utils_json_add_number (object, "glottalJitter", p->glottalJitter);
    vocoder_utils_json_add_number (object, "glottalShimmer", p->glottalShimmer);
    vocoder_utils_json_add_number (object, "rdWiggle", p->rdWiggle);
    vocoder_utils_json_add_int (object, "numAmpRandoms", p->numAmpRandoms);
    vocoder_utils_json_add_number (object, "maxRandAmpMul", p->maxRandAmpMul);
    vocoder_utils_json_add_number (object, "gciAmpMul", p->gciAmpMul);
    vocoder_utils_json_add_number (object, "gciSpeedChange", p->gciSpeedChange);
    vocoder_utils_json_add_int (object, "glottalMovAvgNum", p->glottalMovAvgNum);
    vocoder_utils_json_add_number (object, "filteredDiffMul", p->filteredDiffMul);
    vocoder_utils_json_add_number (object, "iirShapeCoef", p->iirShapeCoef);
    vocoder_utils_json_add_number (object, "shapedNoiseMaxMul", p->shapedNoiseMaxMul);
    vocoder_utils_json_add_number (object, "shapedNoiseMinMul", p->shapedNoiseMinMul);
    vocoder_utils_json_add_number (object, "secondaryGciAmp", p->secondaryGciAmp);
    vocoder_utils_json_add_number (object, "subharmonicAmp", p->subharmonicAmp);
    vocoder_utils_json_add_int (object, "subharmonicOrder", p->subharmonicOrder);
    vocoder_utils_json_add_number (object, "tremorMaxFreqHz", p->tremorMaxFreqHz);
    vocoder_utils_json_add_number (object, "tremorDepthSemitones", p->tremorDepthSemitones);
    vocoder_utils_json_add_number (object, "vocalFryAmount", p->vocalFryAmount);
    return object;
}
