#pragma once
// The voice-preset JSON: the validator, the reader into an engine's VoicePreset, the loader that
// validates, resets, reads and applies, and the writer that builds a preset from an engine's
// current state.
//
// Member names match without regard to ASCII letter case (the first match is the one read and
// validated); members the engine does not name are ignored and not written back. A document is
// validated completely before anything changes: an invalid one leaves the engine as it was.
//
// Validate, load and read allocate nothing and may run on the engine's thread between blocks;
// the writers allocate the documents they return (owned by the caller).

#include <stdint.h>

struct cJSON;
struct GlottalSynthParams;
struct GroupParams;
struct PolishPipeline;
struct VoicePreset;
struct Vocoder;

/** True when root is a valid voice preset; reports nothing. */
bool preset_io_validate (const cJSON* root);

/** Validates root; when valid, resets the voices and groups of the engine's preset, reads root
    into it and applies it to the engine's stages, and returns true. An invalid document is
    reported ("Invalid preset; keeping the current one") and changes nothing. The host loads the
    "polish" member into its polish chain itself. */
bool preset_io_load_preset (Vocoder* engine, const cJSON* root);

/** Validates root again and reads it into preset (no reset, no apply); an invalid document is
    reported and leaves the preset unchanged. */
bool preset_io_read_preset (const cJSON* root, VoicePreset* preset);

/** A new document of the engine's current state, members in the writer's order, with the
    "polish" member of chain when a chain is given. Null, reported, when memory runs out or
    the state would not make a valid preset (the writer never hands out a document that its own
    validator rejects). */
cJSON* preset_io_write_preset (Vocoder* engine, const PolishPipeline* chain);

// Pieces of the validator, reader and writer.
bool preset_io_validate_voice (const cJSON* voice, int32_t presetScaleLength);
/** True when root has no member key, or when that member is a valid group object. */
bool preset_io_validate_group (const cJSON* root, const char* key);
/** Reads "group1" (group 0) or "group2" (group 1) of root into the preset's group. */
void preset_io_read_group (VoicePreset* preset, const cJSON* root, int32_t group);
/** The eighteen glottal keys of object, with their defaults; clears the tremor state. */
void preset_io_read_glottal_params (const cJSON* object, GlottalSynthParams* params);
/** Turns a generator of legacy type 2 to 7 into an FM voice (type 12) with that type's
    settings; values the type does not name keep what the record held. */
void preset_io_convert_legacy_fm (GlottalSynthParams* params);
cJSON* preset_io_group_to_json (const GroupParams* group);
