// libFuzzer target over the voice-preset validator, reader, loader and writer.
//
// Each input is parsed as JSON and, besides surviving every sanitizer, must keep these
// properties:
// - the loader accepts exactly what the validator accepts, and a rejected document leaves the
//   engine's preset as it was;
// - an accepted document reads into a stand-alone preset as well;
// - the engine's state after an accepted load is written as a valid preset, and writing,
//   reading and writing again gives the same bytes on the second pass.
#include "preset_io.h"
#include "setup_builder.h"
#include "vocoder.h"
#include "vocoder_log.h"
#include "zarmik_preset_loader.h"

#include <cJSON.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace
{
void discard (void*, int32_t, const char*) {}

Vocoder* makeEngine()
{
    vocoder_log_set_sink (&discard, nullptr);
    VocoderSetup* setup = setup_builder_new();
    setup_builder_set_overlap (setup, 2);
    setup_builder_set_sample_rate (setup, 48000);
    setup_builder_set_vector_size (setup, 512);
    VocoderConfig* config = setup_builder_build (setup);
    setup_builder_destroy (setup);
    return config != nullptr ? vocoder_create (config) : nullptr;
}

std::vector<uint8_t> snapshot (Vocoder* v)
{
    std::vector<uint8_t> bytes;
    auto add = [&bytes] (const void* p, size_t n) {
        const uint8_t* b = (const uint8_t*) p;
        bytes.insert (bytes.end(), b, b + n);
    };
    const VoicePreset* p = vocoder_get_voice_preset (v);
    add (p, sizeof (*p));
    for (const VoiceParams* voice : p->voices)
    {
        add (voice, sizeof (*voice));
        add (voice->synth, sizeof (*voice->synth));
    }
    add (p->group1, sizeof (*p->group1));
    add (p->group2, sizeof (*p->group2));
    return bytes;
}

/** The engine's preset as text, after loading text; empty when the write fails. */
char* writeAfterLoad (Vocoder* v, const char* text)
{
    cJSON* root = cJSON_Parse (text);
    if (root == nullptr || ! preset_io_load_preset (v, root))
        __builtin_trap();
    cJSON_Delete (root);
    cJSON* written = preset_io_write_preset (v, nullptr);
    if (written == nullptr)
        __builtin_trap();
    char* out = cJSON_PrintUnformatted (written);
    cJSON_Delete (written);
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Vocoder* engine = makeEngine();
    static VoicePreset* standAlone = zarmik_preset_loader_new();
    if (engine == nullptr || standAlone == nullptr)
        __builtin_trap();

    cJSON* root = cJSON_ParseWithLength ((const char*) data, size);
    if (root == nullptr)
        return 0;

    const bool valid = preset_io_validate (root);
    if (preset_io_read_preset (root, standAlone) != valid)
        __builtin_trap();

    const std::vector<uint8_t> before = snapshot (engine);
    if (preset_io_load_preset (engine, root) != valid)
        __builtin_trap();
    if (! valid && snapshot (engine) != before)
        __builtin_trap();

    if (valid)
    {
        cJSON* written = preset_io_write_preset (engine, nullptr);
        if (written == nullptr)
            __builtin_trap();
        char* first = cJSON_PrintUnformatted (written);
        cJSON_Delete (written);
        char* second = writeAfterLoad (engine, first);
        char* third = writeAfterLoad (engine, second);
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
