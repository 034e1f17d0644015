// libFuzzer target over the voice-preset validator, reader, loader and writer.
//
// Each input is parsed as JSON and, besides surviving every sanitizer, must keep these
// properties:
// - the loader accepts exactly what the validator accepts, and a rejected document leaves the
//   engine's preset as it was;
// - an accepted document reads into a stand-alone preset as well;
// - the engine's state after an accepted load (with the "polish" member loaded into a polish
//   chain, as the host does) is written as a valid preset, and writing, reading and writing
//   again gives the same bytes on the second pass.
#include "polish_pipeline.h"
#include "preset_test_support.h"

#include <cJSON.h>
#include <stdint.h>
#include <string.h>

namespace
{
void discard (void*, int32_t, const char*) {}

/** Loads the document into the engine and its polish member into the chain, the host's way. */
bool loadBoth (Vocoder* v, PolishPipeline* chain, const cJSON* root)
{
    if (! preset_io_load_preset (v, root))
        return false;
    polish_pipeline_load_json (chain, cJSON_GetObjectItem (root, "polish"));
    return true;
}

/** The written preset as text; traps when the writer refuses the state. */
char* writeBoth (Vocoder* v, PolishPipeline* chain)
{
    cJSON* written = preset_io_write_preset (v, chain);
    if (written == nullptr)
        __builtin_trap();
    char* text = cJSON_PrintUnformatted (written);
    cJSON_Delete (written);
    return text;
}

/** Loads text (which must be valid) and writes again. */
char* rewrite (Vocoder* v, PolishPipeline* chain, const char* text)
{
    cJSON* root = cJSON_Parse (text);
    if (root == nullptr || ! loadBoth (v, chain, root))
        __builtin_trap();
    cJSON_Delete (root);
    return writeBoth (v, chain);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const bool quiet = (vocoder_log_set_sink (&discard, nullptr), true);
    static preset_test::Engine* const owner = new preset_test::Engine();
    static VoicePreset* const standAlone = zarmik_preset_loader_new();
    static PolishPipeline* const chain = polish_pipeline_create (48000, nullptr);
    Vocoder* const engine = owner->v;
    if (! quiet || engine == nullptr || standAlone == nullptr || chain == nullptr)
        __builtin_trap();

    cJSON* root = cJSON_ParseWithLength ((const char*) data, size);
    if (root == nullptr)
        return 0;

    const bool valid = preset_io_validate (root);
    if (preset_io_read_preset (root, standAlone) != valid)
        __builtin_trap();

    const std::vector<uint8_t> before = preset_test::snapshot (engine);
    if (loadBoth (engine, chain, root) != valid)
        __builtin_trap();
    if (! valid && preset_test::snapshot (engine) != before)
        __builtin_trap();

    if (valid)
    {
        char* first = writeBoth (engine, chain);
        char* second = rewrite (engine, chain, first);
        char* third = rewrite (engine, chain, second);
        if (strcmp (second, third) != 0)
            __builtin_trap();
        cJSON_free (first);
        cJSON_free (second);
        cJSON_free (third);
    }
    cJSON_Delete (root);
    vocoder_log_drain();
    return 0;
}
