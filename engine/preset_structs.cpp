// Polish section records, factory settings and their JSON.
#include "preset_structs.h"

#include "vocoder_log.h"

#include <cJSON.h>
#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace
{
// Shared by every call of preset_structs_check_tree: each value below the checked node, at any
// depth, spends one unit, so a tree of more than this many values is rejected.
const int32_t kTreeBudget = 65535;

// Custom-object members in the order they are written, with their ranges. Ranges follow the
// stored format; the stages clamp whatever they cannot take.
#define NUM(key, lo, hi) { key, PRESET_KEY_NUMBER, lo, hi, 1, 0, 0 }
// With NUM above, the three entry shapes are a required number (NUM), a required integer stored as
// int32_t (INT) and an optional number (OPT); the trailing zeros are the array counts, which these
// kinds do not use.
#define INT(key, lo, hi) { key, PRESET_KEY_INTEGER, lo, hi, 1, 0, 0 }
#define OPT(key, lo, hi) { key, PRESET_KEY_NUMBER, lo, hi, 0, 0, 0 }
// The null key ends a table; the checker, reader and writer loops all stop on it.
#define END { nullptr, 0, 0.0, 0.0, 0, 0, 0 }

// Each table's order is the order writeFields emits members, and entry i pairs with entry i of the
// matching slot table.
const PresetKey kCompressorKeys[] = {
    INT ("enabled", 0, 1), INT ("mode", 0, 2), NUM ("attack_sec", 0, 10), NUM ("hp_cutoff", 0, 24000),
    NUM ("input_gain", -96, 48), NUM ("output_gain", -96, 48), NUM ("ratio", 0, 1000), NUM ("wet_dry", 0, 1),
    NUM ("threshold_db", -200, 48), NUM ("auto_threshold_diff", -96, 96), NUM ("release", 0, 60), END,
};
const PresetKey kDeEsserKeys[] = {
    INT ("enabled", 0, 1), INT ("mode", 0, 1), NUM ("crossover_freq", 0, 24000), NUM ("threshold_db", -200, 48),
    NUM ("ratio", 0, 1000), NUM ("attack_time_sec", 0, 10), NUM ("release_time_sec", 0, 60),
    NUM ("voiced_sibilance_diff", -96, 96), END,
};
// The five OPT members may be absent from a custom EQ; readFields then stores the defaults given
// in kEqSlots.
const PresetKey kEqKeys[] = {
    INT ("enabled", 0, 1), NUM ("band1_gain", -96, 48), NUM ("band2_gain", -96, 48), NUM ("band3_gain", -96, 48),
    NUM ("band4_gain", -96, 48), NUM ("band5_gain", -96, 48), NUM ("band6_gain", -96, 48),
    OPT ("band7_gain", -96, 48), OPT ("high_shelf_freq", 0, 24000), OPT ("high_shelf_boost", -96, 48),
    OPT ("low_cut_freq", 0, 24000), OPT ("corrective_eq", 0, 10), END,
};
const PresetKey kDelayKeys[] = {
    INT ("enabled", 0, 1), INT ("tempo_sync", 0, 1), INT ("duck", 0, 1), NUM ("pre_release_time_sec", 0, 60),
    NUM ("release_time_sec", 0, 60), NUM ("attack_time_sec", 0, 60), NUM ("threshold", -200, 48),
    NUM ("right_time_param", 0, 16), NUM ("right_fb_db", -200, 1), NUM ("left_time_param", 0, 16),
    NUM ("left_fb_db", -200, 1), NUM ("crossover_db", -200, 1), NUM ("wet_db", -200, 24), NUM ("dry_db", -200, 24),
    END,
};
const PresetKey kReverbKeys[] = {
    INT ("enabled", 0, 1), NUM ("damp", 0, 1), NUM ("mix", 0, 1), NUM ("room_size", 0, 1), NUM ("width", 0, 1),
    NUM ("pre_delay_ms", 0, 1000), END,
};
#undef NUM
#undef INT
#undef OPT
#undef END

/** Where each member of a key table lives in its record, and the default of an optional one. */
struct FieldSlot
{
    // Byte offset from offsetof, so slot order need not follow the order of the record's fields.
    size_t offset;
    // Used only for OPT keys; required keys keep the record's value when their member is not a
    // number.
    float defaultValue;
};
#define SLOT(type, field) { offsetof (type, field), 0.0f }
#define SLOT_DEFAULT(type, field, value) { offsetof (type, field), value }

// One slot per key of kCompressorKeys, in the same order; an extra or missing entry would shift
// every later member onto the wrong field.
const FieldSlot kCompressorSlots[] = {
    SLOT (CompressorSettings, enabled), SLOT (CompressorSettings, mode), SLOT (CompressorSettings, attack_sec),
    SLOT (CompressorSettings, hp_cutoff), SLOT (CompressorSettings, input_gain), SLOT (CompressorSettings, output_gain),
    SLOT (CompressorSettings, ratio), SLOT (CompressorSettings, wet_dry), SLOT (CompressorSettings, threshold_db),
    SLOT (CompressorSettings, auto_threshold_diff), SLOT (CompressorSettings, release),
};
const FieldSlot kDeEsserSlots[] = {
    SLOT (DeEsserSettings, enabled), SLOT (DeEsserSettings, mode), SLOT (DeEsserSettings, crossover_freq),
    SLOT (DeEsserSettings, threshold_db), SLOT (DeEsserSettings, ratio), SLOT (DeEsserSettings, attack_time_sec),
    SLOT (DeEsserSettings, release_time_sec), SLOT (DeEsserSettings, voiced_sibilance_diff),
};
const FieldSlot kEqSlots[] = {
    SLOT (EqSettings, enabled), SLOT (EqSettings, band1_gain), SLOT (EqSettings, band2_gain),
    SLOT (EqSettings, band3_gain), SLOT (EqSettings, band4_gain), SLOT (EqSettings, band5_gain),
    SLOT (EqSettings, band6_gain), SLOT_DEFAULT (EqSettings, band7_gain, 0.0f),
    SLOT_DEFAULT (EqSettings, high_shelf_freq, 12000.0f), SLOT_DEFAULT (EqSettings, high_shelf_boost, 0.0f),
    SLOT_DEFAULT (EqSettings, low_cut_freq, 40.0f), SLOT_DEFAULT (EqSettings, corrective_eq, 0.6f),
};
const FieldSlot kDelaySlots[] = {
    SLOT (DelaySettings, enabled), SLOT (DelaySettings, tempo_sync), SLOT (DelaySettings, duck),
    SLOT (DelaySettings, pre_release_time_sec), SLOT (DelaySettings, release_time_sec),
    SLOT (DelaySettings, attack_time_sec), SLOT (DelaySettings, threshold), SLOT (DelaySettings, right_time_param),
    SLOT (DelaySettings, right_fb_db), SLOT (DelaySettings, left_time_param), SLOT (DelaySettings, left_fb_db),
    SLOT (DelaySettings, crossover_db), SLOT (DelaySettings, wet_db), SLOT (DelaySettings, dry_db),
};
const FieldSlot kReverbSlots[] = {
    SLOT (ReverbSettings, enabled), SLOT (ReverbSettings, damp), SLOT (ReverbSettings, mix),
    SLOT (ReverbSettings, room_size), SLOT (ReverbSettings, width), SLOT (ReverbSettings, pre_delay_ms),
};
#undef SLOT
#undef SLOT_DEFAULT

// Indexed by PolishSection value, so the rows must stay in enum order; the last column is the
// index used when the member is absent or invalid.
const PolishSectionInfo kSections[POLISH_SECTION_COUNT] = {
    { "compressor_preset", "custom_compressor_preset", kCompressorKeys, POLISH_COMPRESSOR_PRESETS, 1 },
    { "de_esser_preset", "custom_de_esser_preset", kDeEsserKeys, POLISH_DE_ESSER_PRESETS, 0 },
    { "eq_preset", "custom_eq_preset", kEqKeys, POLISH_EQ_PRESETS, 2 },
    { "delay_preset", "custom_delay_preset", kDelayKeys, POLISH_DELAY_PRESETS, 0 },
    { "reverb_preset", "custom_reverb_preset", kReverbKeys, POLISH_REVERB_PRESETS, 3 },
};

bool withinFloat (double v)
{
    // Infinities fail as well, since their magnitude exceeds FLT_MAX.
    return fabs (v) <= (double) FLT_MAX; // false for NaN
}

// Saturating conversion that truncates toward zero: 3.7 gives 3, -3.7 gives -3, 1e12 gives
// 2147483647, -1e12 and NaN give the int32_t minimum.
int32_t toInt (double v)
{
    if (! (v > -2147483648.0))
        return v > 0.0 ? 2147483647 : (int32_t) -2147483647 - 1;
    return v < 2147483647.0 ? (int32_t) v : 2147483647;
}

// Clamps instead of overflowing: 1e40 gives FLT_MAX, -1e40 gives -FLT_MAX, NaN gives 0.
float toFloat (double v)
{
    if (! withinFloat (v))
        return v > 0.0 ? FLT_MAX : (v < 0.0 ? -FLT_MAX : 0.0f);
    return (float) v;
}

// The range test runs after rounding to float, so 1.00000001 against a maximum of 1 passes; for an
// integer key, 1.5 fails the floor test.
bool numberInRange (const cJSON* item, const PresetKey* key)
{
    if (! cJSON_IsNumber (item))
        return false;
    const double v = item->valuedouble;
    if (! withinFloat (v))
        return false;
    const float f = (float) v;
    if (! (f >= (float) key->minimum && f <= (float) key->maximum))
        return false;
    return key->kind != PRESET_KEY_INTEGER || v == floor (v);
}

// Visits only the children of node, so the caller checks the root value itself; the recursion
// depth is bounded because each nested level spends budget.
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

// cJSON_GetObjectItem matches keys without regard to case and returns the first match; INT keys
// are written as int32_t and all others as float, so each slot must point at a field of that type.
void readFields (const cJSON* object, void* record, const PresetKey* keys, const FieldSlot* slots)
{
    if (! cJSON_IsObject (object) || record == nullptr)
        return;
    char* base = (char*) record;
    for (int32_t i = 0; keys[i].key != nullptr; ++i)
    {
        // A missing member gives null here, which cJSON_IsNumber rejects, so it takes the default
        // branch below.
        const cJSON* item = cJSON_GetObjectItem (object, keys[i].key);
        char* field = base + slots[i].offset;
        if (cJSON_IsNumber (item))
        {
            if (keys[i].kind == PRESET_KEY_INTEGER)
                *(int32_t*) field = toInt (item->valuedouble);
            else
                *(float*) field = toFloat (item->valuedouble);
        }
        else if (! keys[i].required && keys[i].kind == PRESET_KEY_NUMBER)
            *(float*) field = slots[i].defaultValue;
    }
}

// Every key of the table is written, optional ones included, so a record read and written back
// always carries the full member set.
cJSON* writeFields (const void* record, const PresetKey* keys, const FieldSlot* slots)
{
    if (record == nullptr)
        return nullptr;
    cJSON* object = cJSON_CreateObject();
    if (object == nullptr)
        return nullptr;
    const char* base = (const char*) record;
    for (int32_t i = 0; keys[i].key != nullptr; ++i)
    {
        const char* field = base + slots[i].offset;
        const double value = keys[i].kind == PRESET_KEY_INTEGER ? (double) *(const int32_t*) field
                                                                : (double) *(const float*) field;
        cJSON_AddNumberToObject (object, keys[i].key, value);
    }
    return object;
}

// ok stays false once any allocation fails; later calls still allocate, so the table ends up
// holding either a record or null in every slot, which the free routine can release.
template <typename T>
T* newRecord (bool& ok, const T& value)
{
    T* record = (T*) malloc (sizeof (T));
    if (record == nullptr)
        ok = false;
    else
        *record = value;
    return record;
}
} // namespace

// Walks the table rather than the object, so unknown members are ignored and a required key absent
// from the object fails at once.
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
            // Array elements are checked as required numbers with the array's own range; with
            // maxCount 4, a fifth element fails as soon as it is counted.
            const PresetKey element = { key->key, PRESET_KEY_NUMBER, key->minimum, key->maximum, 1, 0, 0 };
            int32_t count = 0;
            for (const cJSON* e = item->child; e != nullptr; e = e->next)
                if (! numberInRange (e, &element) || ++count > key->maxCount)
                    return false;
            if (count < key->minCount)
                return false;
        }
        else if (! numberInRange (item, key))
            return false;
    }
    return true;
}

bool preset_structs_check_tree (const cJSON* node)
{
    if (node == nullptr)
        return true;
    // checkTree looks only below the node, so a root that is itself a number is range-checked
    // here.
    if (cJSON_IsNumber (node) && ! withinFloat (node->valuedouble))
        return false;
    int32_t budget = kTreeBudget;
    return checkTree (node, &budget);
}

// The table is zeroed first so that a failure partway through leaves null pointers rather than
// garbage for preset_structs_free_factory.
bool preset_structs_new_factory (PolishFactoryTable* t)
{
    if (t == nullptr)
        return false;
    memset (t, 0, sizeof (*t));
    bool ok = true;

    // index, enabled, mode, auto_threshold_diff, input_gain, output_gain, wet_dry, attack_sec, release,
    // ratio, threshold_db, hp_cutoff
    const CompressorSettings compressors[POLISH_COMPRESSOR_PRESETS] = {
        { 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f },
        { 1, 1, 1, 0.0f, 14.5f, -4.0f, 1.0f, 0.025f, 0.04f, 4.0f, -19.0f, 1.0f },
        { 2, 1, 1, 0.0f, 8.0f, 3.5f, 1.0f, 0.002f, 0.05f, 3.0f, -27.0f, 1.0f },
        { 3, 1, 1, 0.0f, 18.0f, -10.0f, 1.0f, 0.1f, 0.3f, 1.5f, -23.0f, 1.0f },
        { 4, 1, 1, 0.0f, 20.5f, -2.0f, 0.65f, 0.005f, 0.05f, 3.0f, -17.0f, 1.0f },
        { 5, 1, 1, 0.0f, 10.0f, 3.0f, 1.0f, 0.001f, 0.05f, 10.0f, -19.0f, 1.0f },
    };
    // index, enabled, mode, crossover_freq, threshold_db, ratio, attack, release, voiced_sibilance_diff
    const DeEsserSettings deEssers[3] = {
        { 0, 1, 1, 4000.0f, -40.0f, 3.0f, 0.012f, 0.012f, -6.0f },
        { 1, 0, 0, 2500.0f, -40.0f, 5.0f, 0.012f, 0.012f, 0.0f },
        { 2, 1, 0, 2500.0f, -40.0f, 5.0f, 0.012f, 0.012f, 0.0f },
    };
    // index, enabled, bands 1..7, high_shelf_boost, high_shelf_freq, low_cut_freq, corrective_eq
    const EqSettings eqs[POLISH_EQ_PRESETS] = {
        { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f, 0.0f, 80.0f, 0.0f },
        { 1, 1, 0, -2, -3, -2, 0, 0, 0, 0.0f, 12000.0f, 100.0f, 0.6f },
        { 2, 1, 1, -2, 0, 0, 1, -2, 1, 3.0f, 12000.0f, 100.0f, 0.6f },
        { 3, 1, 2, -1, -2, 0, 0, 0, 2, 2.0f, 12000.0f, 90.0f, 0.6f },
        { 4, 1, 0, 1, 3, 3, 2, 0, 0, 2.0f, 12000.0f, 100.0f, 0.6f },
        { 5, 1, -12, 3, 4, 5, 0, -12, -12, -6.0f, 12000.0f, 200.0f, 0.6f },
    };
    // index, enabled, duck, pre_release, release, attack, threshold, tempo_sync, left_time, left_fb,
    // right_time, right_fb, wet_db, dry_db, crossover_db
    const DelaySettings delays[POLISH_DELAY_PRESETS] = {
        { 0, 0, 1, 0.04f, 0.04f, 0.02f, -32.0f, 1, 0.75f, -6.0f, 0.75f, -6.0f, -120.0f, 0.0f, -120.0f },
        { 1, 1, 1, 0.04f, 0.04f, 0.02f, -32.0f, 1, 1.5f, -9.0f, 0.5f, -6.0f, -6.0f, 0.0f, -120.0f },
        { 2, 1, 0, 0.04f, 0.04f, 0.02f, -32.0f, 1, 1.0f, -6.0f, 0.5f, -8.0f, -14.0f, 0.0f, -19.0f },
        { 3, 1, 0, 0.04f, 0.04f, 0.02f, -32.0f, 0, 0.12f, -6.0f, 0.181f, -6.0f, -6.0f, 0.0f, -7.0f },
        { 4, 1, 0, 0.04f, 0.04f, 0.02f, -32.0f, 1, 1.5f, -7.0f, 0.75f, -5.0f, -19.0f, 0.0f, -19.0f },
        { 5, 1, 0, 0.04f, 0.04f, 0.02f, -32.0f, 1, 0.75f, -10.0f, 0.5f, -8.0f, -4.0f, 0.0f, -20.0f },
    };
    // index, enabled, mix, room_size, damp, width, pre_delay_ms
    const ReverbSettings reverbs[POLISH_REVERB_PRESETS] = {
        { 0, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f },      { 1, 1, 0.5f, 0.05f, 1.0f, 1.0f, 0.0f },
        { 2, 1, 0.1f, 0.72f, 0.9f, 1.0f, 45.0f },    { 3, 1, 0.12f, 0.65f, 0.86f, 0.68f, 35.0f },
        { 4, 1, 0.2f, 0.65f, 0.8f, 0.2f, 15.0f },    { 5, 1, 0.15f, 0.8f, 0.8f, 0.8f, 60.0f },
        { 6, 1, 0.05f, 0.62f, 0.8f, 0.4f, 20.0f },
    };
    for (int32_t i = 0; i < POLISH_COMPRESSOR_PRESETS; ++i)
        t->compressor[i] = newRecord (ok, compressors[i]);
    for (int32_t i = 0; i < POLISH_EQ_PRESETS; ++i)
        t->eq[i] = newRecord (ok, eqs[i]);
    for (int32_t i = 0; i < POLISH_REVERB_PRESETS; ++i)
        t->reverb[i] = newRecord (ok, reverbs[i]);
    for (int32_t i = 0; i < POLISH_DELAY_PRESETS; ++i)
        t->delay[i] = newRecord (ok, delays[i]);
    for (int32_t i = 0; i < 3; ++i)
        t->deEsser[i] = newRecord (ok, deEssers[i]);
    // Indices 3 to 5 alias record 2 rather than getting their own copies;
    // preset_structs_free_factory relies on this when it frees only the first three.
    for (int32_t i = 3; i < POLISH_DE_ESSER_PRESETS; ++i)
        t->deEsser[i] = t->deEsser[2];
    // On failure every record that did succeed is released, so the caller never owns a half-filled
    // table.
    if (! ok)
    {
        VOCODER_LOG (3, "malloc failed");
        preset_structs_free_factory (t);
        return false;
    }
    return true;
}

void preset_structs_free_factory (PolishFactoryTable* t)
{
    if (t == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    // free on a null slot does nothing, so a table left by a failed allocation can be freed here
    // too.
    for (CompressorSettings* r : t->compressor)
        free (r);
    for (EqSettings* r : t->eq)
        free (r);
    for (ReverbSettings* r : t->reverb)
        free (r);
    for (DelaySettings* r : t->delay)
        free (r);
    // Freeing indices 3 to 5 as well would release record 2 again.
    for (int32_t i = 0; i < 3; ++i) // 3 .. 5 share record 2
        free (t->deEsser[i]);
    // Clearing the pointers makes a second call on the same table free only nulls.
    memset (t, 0, sizeof (*t));
}

const PolishSectionInfo* preset_structs_section_info (int32_t section)
{
    if (section < 0 || section >= POLISH_SECTION_COUNT)
        return nullptr;
    return &kSections[section];
}

bool preset_structs_check_polish (const cJSON* polish)
{
    // The tree check runs over the whole polish object before any section, so a non-finite number
    // or an oversized tree anywhere rejects it, even in members no section reads.
    if (! cJSON_IsObject (polish) || ! preset_structs_check_tree (polish))
        return false;
    const int32_t order[POLISH_SECTION_COUNT] = { POLISH_SECTION_COMPRESSOR, POLISH_SECTION_DE_ESSER, POLISH_SECTION_EQ,
                                                  POLISH_SECTION_DELAY, POLISH_SECTION_REVERB };
    for (int32_t section : order)
        if (! preset_structs_check_index (polish, kSections[section].indexKey, section))
            return false;
    return true;
}

// An absent index member is valid, since the reader then falls back to the section's default; a
// present one must be an integral, float-range number.
bool preset_structs_check_index (const cJSON* polish, const char* indexKey, int32_t section)
{
    const PolishSectionInfo* info = preset_structs_section_info (section);
    if (info == nullptr || indexKey == nullptr)
        return false;
    const cJSON* item = cJSON_GetObjectItem (polish, indexKey);
    if (item == nullptr)
        return true;
    if (! cJSON_IsNumber (item))
        return false;
    const double v = item->valuedouble;
    if (! withinFloat (v) || v != floor (v))
        return false;
    // The custom value selects the section's custom object, which must then exist and pass both
    // the section's key table and the tree check.
    if (v == (double) POLISH_CUSTOM_PRESET)
    {
        const cJSON* custom = cJSON_GetObjectItem (polish, info->customKey);
        if (! cJSON_IsObject (custom) || ! preset_structs_check_schema (custom, info->keys)
            || ! preset_structs_check_tree (custom))
            return false;
        if (section == POLISH_SECTION_DELAY)
        {
            // The schema check above requires "duck", "attack_time_sec" and "release_time_sec" as
            // numbers, so these lookups cannot be null here; ducking needs both times to be at
            // least 0.001 s.
            const cJSON* duck = cJSON_GetObjectItem (custom, "duck");
            if (duck->valuedouble != 0.0
                && ! (cJSON_GetObjectItem (custom, "attack_time_sec")->valuedouble >= 0.001
                      && cJSON_GetObjectItem (custom, "release_time_sec")->valuedouble >= 0.001))
                return false;
        }
        return true;
    }
    // A factory index must lie in 0 .. count - 1: for the reverb, 6 passes while 7 and -1 fail.
    return v >= 0.0 && v < (double) info->count;
}

// Revalidates rather than trusting the caller; for example, a missing or out-of-range
// "reverb_preset" reads as 3, and a valid custom index returns POLISH_CUSTOM_PRESET.
int32_t preset_structs_read_index (const cJSON* polish, const char* indexKey, int32_t section)
{
    const PolishSectionInfo* info = preset_structs_section_info (section);
    if (info == nullptr)
        return 0;
    const cJSON* item = cJSON_GetObjectItem (polish, indexKey);
    if (item != nullptr && preset_structs_check_index (polish, indexKey, section))
        return toInt (item->valuedouble);
    return info->defaultIndex;
}

// Each reader hands its record to readFields with the matching key and slot tables; the record's
// index field is not in any table and is left unchanged.
void preset_structs_read_compressor (const cJSON* object, CompressorSettings* record)
{
    readFields (object, record, kCompressorKeys, kCompressorSlots);
}

void preset_structs_read_de_esser (const cJSON* object, DeEsserSettings* record)
{
    readFields (object, record, kDeEsserKeys, kDeEsserSlots);
}

void preset_structs_read_eq (const cJSON* object, EqSettings* record)
{
    readFields (object, record, kEqKeys, kEqSlots);
}

void preset_structs_read_delay (const cJSON* object, DelaySettings* record)
{
    readFields (object, record, kDelayKeys, kDelaySlots);
}

void preset_structs_read_reverb (const cJSON* object, ReverbSettings* record)
{
    readFields (object, record, kReverbKeys, kReverbSlots);
}

// Each writer returns a new object from writeFields, or null when the record is null or the object
// cannot be created; the caller owns and deletes it.
cJSON* preset_structs_compressor_to_json (const CompressorSettings* record)
{
    return writeFields (record, kCompressorKeys, kCompressorSlots);
}

cJSON* preset_structs_de_esser_to_json (const DeEsserSettings* record)
{
    return writeFields (record, kDeEsserKeys, kDeEsserSlots);
}

cJSON* preset_structs_eq_to_json (const EqSettings* record)
{
    return writeFields (record, kEqKeys, kEqSlots);
}

cJSON* preset_structs_delay_to_json (const DelaySettings* record)
{
    return writeFields (record, kDelayKeys, kDelaySlots);
}

// The reverb's "enabled" is written as an integer and its other five members as numbers, in
// kReverbKeys order.
cJSON* preset_structs_reverb_to_json (const ReverbSettings* record)
{
    return writeFields (record, kReverbKeys, kReverbSlots);
}
