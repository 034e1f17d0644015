// FM generator routing and the "fmVoiceParams" JSON object.
#include "fm_voice_params.h"

#include "glottal_synth_params.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <cJSON.h>

namespace
{
// Targets per architecture, operators 1 to 5: -1 idle, 0 out, k modulates operator k.
const int32_t kArchitectureTargets[FM_ARCHITECTURE_COUNT][FM_OPERATOR_COUNT] = {
    { 0, 1, -1, -1, -1 }, // 0: op2 -> op1
    { 0, 1, -1, -1, -1 }, // 1: the same
    { -1, -1, -1, 0, -1 }, // 2: op4 alone
    { -1, -1, -1, 0, 0 },  // 3: op4 + op5
    { 0, 0, 2, 3, 1 },     // 4: op4 -> op3 -> op2, plus op5 -> op1
    { 0, 1, 0, 3, 0 },     // 5: op2 -> op1, plus op4 -> op3, plus op5
    { 0, 0, 0, 0, 0 },     // 6: all five summed
};
} // namespace

// Copies the architecture's row into targets. Outside 0..FM_ARCHITECTURE_COUNT-1 it returns false
// and leaves targets untouched. Architecture 4 gives {0, 0, 2, 3, 1}: op5 modulates op1, op4
// modulates op3 and op3 modulates op2, while op1 and op2 sound.
bool fm_voice_params_architecture_targets (int32_t architecture, int32_t targets[FM_OPERATOR_COUNT])
{
    if (architecture < 0 || architecture >= FM_ARCHITECTURE_COUNT)
        return false;
    for (int32_t i = 0; i < FM_OPERATOR_COUNT; ++i)
        targets[i] = kArchitectureTargets[architecture][i];
    return true;
}

void fm_voice_params_set_routing (GlottalSynthParams* params)
{
    if (params == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    int32_t targets[FM_OPERATOR_COUNT];
    // An unknown architecture leaves params unchanged, without a log.
    if (! fm_voice_params_architecture_targets (params->fmArchType, targets))
        return;
    for (int32_t i = 0; i < FM_OPERATOR_COUNT; ++i)
    {
        params->operators[i].target = targets[i];
        // Only a positive target makes an operator a modulator; idle (-1) and sounding (0)
        // operators get 0.
        params->operators[i].modulator = targets[i] > 0 ? 1 : 0;
    }
}

cJSON* fm_voice_params_to_json (const GlottalSynthParams* params, int32_t routing)
{
    if (params == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return nullptr;
    }
    int32_t targets[FM_OPERATOR_COUNT];
    // Without routing, or with an unknown architecture, the targets already stored in params are
    // used instead of the table.
    if (! routing || ! fm_voice_params_architecture_targets (params->fmArchType, targets))
        for (int32_t i = 0; i < FM_OPERATOR_COUNT; ++i)
            targets[i] = params->operators[i].target;

    cJSON* object = cJSON_CreateObject();
    if (object == nullptr)
        return nullptr;
    vocoder_utils_json_add_int (object, "fmArchType", params->fmArchType);
    // If the array can't be added, the whole object is deleted and null returned. The caller owns
    // any returned object.
    cJSON* operators = cJSON_AddArrayToObject (object, "operators");
    if (operators == nullptr)
    {
        cJSON_Delete (object);
        return nullptr;
    }
    for (int32_t i = 0; i < FM_OPERATOR_COUNT; ++i)
    {
        // Idle operators are left out, so array positions don't match operator numbers;
        // operatorNumber (i + 1) identifies each entry.
        if (targets[i] < 0)
            continue;
        const FmOperatorParams& op = params->operators[i];
        cJSON* o = cJSON_CreateObject();
        if (o == nullptr)
        {
            cJSON_Delete (object);
            return nullptr;
        }
        // The operator is attached before its fields are filled, so cJSON_Delete of object on a
        // later failure also frees every operator already added.
        cJSON_AddItemToArray (operators, o);
        vocoder_utils_json_add_int (o, "tuningType", op.tuningType);
        // Only the fields of the operator's own tuning type are written; an unknown type writes
        // none.
        switch (op.tuningType)
        {
            case FM_TUNING_SEMITONES:
                vocoder_utils_json_add_int (o, "coarseTuning", op.coarseTuning);
                vocoder_utils_json_add_number (o, "fineTuning", op.fineTuning);
                break;
            case FM_TUNING_F0_MULTIPLE:
                vocoder_utils_json_add_number (o, "f0Mul", op.f0Mul);
                break;
            case FM_TUNING_HZ_TARGET:
                vocoder_utils_json_add_number (o, "hzTarget", op.hzTarget);
                break;
            default:
                break;
        }
        vocoder_utils_json_add_int (o, "operatorNumber", i + 1);
        // Operators from FM_FIRST_FEEDBACK_OPERATOR on also carry their feedback index and its LFO
        // multiplier.
        if (i >= FM_FIRST_FEEDBACK_OPERATOR)
        {
            vocoder_utils_json_add_number (o, "feedbackIndex", op.feedbackIndex);
            vocoder_utils_json_add_number (o, "lfoMulFb", op.lfoMulFb);
        }
        // A sounding operator stores its output level; a modulator stores its modulation index and
        // LFO multiplier instead. These are the same values fm_synth_render reads for each role.
        if (targets[i] == 0)
            vocoder_utils_json_add_number (o, "ampOutDb", op.ampOutDb);
        else
        {
            vocoder_utils_json_add_number (o, "modIndex", op.modIndex);
            vocoder_utils_json_add_number (o, "lfoMulModIndex", op.lfoMulModIndex);
        }
    }
    return object;
}
