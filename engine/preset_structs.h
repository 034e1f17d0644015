#pragma once
// Format tables of the preset JSON and the generic checks over them: the key-table (schema)
// check and the tree check shared by the voice-preset validator and the "polish" member, and
// the check of the "polish" member itself.

#include <stdint.h>

struct cJSON;

/** The section index meaning "the section holds custom values". */
#define POLISH_CUSTOM_PRESET 42000

// Key tables.
enum PresetKeyKind
{
    PRESET_KEY_NUMBER = 0,
    PRESET_KEY_INTEGER = 1,
    PRESET_KEY_ARRAY = 2,
};

/** One member of a format table; a table ends with an entry whose key is null. */
struct PresetKey
{
    const char* key;
    int32_t kind;
    double minimum, maximum;
    int32_t required;
    int32_t minCount, maxCount; // arrays only
};

/** True when object is a JSON object whose members pass every entry of table, in order: an
    absent key must not be required; a number or integer lies in [minimum, maximum] compared in
    single precision (an integer also equals its floor); an array holds minCount .. maxCount
    numbers in range. Members not in the table are not looked at. */
bool preset_structs_check_schema (const cJSON* object, const PresetKey* table);
/** True for a missing node; false when the node or any of its descendants is a number beyond the
    largest finite float (or not a number), or when the tree holds more than 65535 values. */
bool preset_structs_check_tree (const cJSON* node);

/** The "polish" member of a voice preset: a JSON object whose tree passes the tree check and
    whose sections pass their own checks. */
bool preset_structs_check_polish (const cJSON* polish);
