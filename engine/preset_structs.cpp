// Format-table and tree checks of the preset JSON.
#include "preset_structs.h"

#include <cJSON.h>
#include <float.h>
#include <math.h>

namespace
{
const int32_t kTreeBudget = 65535;

bool withinFloat (double v)
{
    return fabs (v) <= (double) FLT_MAX; // false for NaN
}

bool numberInRange (const cJSON* item, int32_t kind, double minimum, double maximum)
{
    if (! cJSON_IsNumber (item))
        return false;
    const double v = item->valuedouble;
    if (! withinFloat (v))
        return false;
    const float f = (float) v;
    if (! (f >= (float) minimum && f <= (float) maximum))
        return false;
    return kind != PRESET_KEY_INTEGER || v == floor (v);
}

bool checkTree (const cJSON* node, int32_t* budget)
{
    for (const cJSON* child = node->child; child != nullptr; child = child->next)
    {
        if (--*budget < 0)
            return false;
        if (cJSON_IsNumber (child) && ! withinFloat (child->valuedouble))
            return false;
        if (child->child != nullptr && ! checkTree (child, budget))
            return false;
    }
    return true;
}
} // namespace

bool preset_structs_check_schema (const cJSON* object, const PresetKey* table)
{
    if (! cJSON_IsObject (object) || table == nullptr)
        return false;
    for (const PresetKey* key = table; key->key != nullptr; ++key)
    {
        const cJSON* item = cJSON_GetObjectItem (object, key->key);
        if (item == nullptr)
        {
            if (key->required)
                return false;
            continue;
        }
        if (key->kind == PRESET_KEY_ARRAY)
        {
            if (! cJSON_IsArray (item))
                return false;
            int32_t count = 0;
            for (const cJSON* e = item->child; e != nullptr; e = e->next)
                if (! numberInRange (e, PRESET_KEY_NUMBER, key->minimum, key->maximum) || ++count > key->maxCount)
                    return false;
            if (count < key->minCount)
                return false;
        }
        else if (! numberInRange (item, key->kind, key->minimum, key->maximum))
            return false;
    }
    return true;
}

bool preset_structs_check_tree (const cJSON* node)
{
    if (node == nullptr)
        return true;
    if (cJSON_IsNumber (node) && ! withinFloat (node->valuedouble))
        return false;
    int32_t budget = kTreeBudget;
    return checkTree (node, &budget);
}

// The sections of the polish chain check their own members; until they do, the member is taken
// as an opaque object that the host loads into its chain.
bool preset_structs_check_polish (const cJSON* polish)
{
    return cJSON_IsObject (polish) && preset_structs_check_tree (polish);
}
