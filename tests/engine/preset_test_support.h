#pragma once
// Helpers for the voice-preset tests and the preset fuzz target: the fixture, engines, JSON paths
// and a byte snapshot of an engine's whole preset.

#include "engine_test_support.h"
#include "preset_io.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <cJSON.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace preset_test
{
inline std::string readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

#ifdef KESTRUNEL_PRESET_FIXTURES
inline std::string fixtureText()
{
    return readFile (std::string (KESTRUNEL_PRESET_FIXTURES) + "/voice_preset_valid.json");
}
#endif

struct JsonDeleter
{
    void operator() (cJSON* j) const { cJSON_Delete (j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

inline Json parse (const std::string& text)
{
    return Json (cJSON_Parse (text.c_str()));
}

#ifdef KESTRUNEL_PRESET_FIXTURES
inline Json fixture()
{
    return parse (fixtureText());
}
#endif

inline std::string print (const cJSON* j)
{
    char* text = cJSON_PrintUnformatted (j);
    std::string s = text != nullptr ? text : "";
    cJSON_free (text);
    return s;
}

/** The node at a path of member names and array indices separated by "/" ("voices/1/eq"). */
inline cJSON* at (cJSON* root, const std::string& path)
{
    cJSON* node = root;
    std::stringstream s (path);
    std::string part;
    while (node != nullptr && std::getline (s, part, '/'))
    {
        if (part.empty())
            continue;
        if (cJSON_IsArray (node))
            node = cJSON_GetArrayItem (node, std::atoi (part.c_str()));
        else
            node = cJSON_GetObjectItemCaseSensitive (node, part.c_str());
    }
    return node;
}

/** Replaces (or adds) member key of the object at path with the JSON value given as text. */
inline void setRaw (cJSON* root, const std::string& path, const std::string& key, const std::string& valueText)
{
    cJSON* object = at (root, path);
    cJSON* value = cJSON_Parse (valueText.c_str());
    if (object == nullptr || value == nullptr)
    {
        cJSON_Delete (value);
        return;
    }
    if (cJSON_GetObjectItemCaseSensitive (object, key.c_str()) != nullptr)
        cJSON_ReplaceItemInObjectCaseSensitive (object, key.c_str(), value);
    else
        cJSON_AddItemToObject (object, key.c_str(), value);
}

inline void setNumber (cJSON* root, const std::string& path, const std::string& key, double value)
{
    cJSON* object = at (root, path);
    if (object == nullptr)
        return;
    if (cJSON_GetObjectItemCaseSensitive (object, key.c_str()) != nullptr)
        cJSON_ReplaceItemInObjectCaseSensitive (object, key.c_str(), cJSON_CreateNumber (value));
    else
        cJSON_AddNumberToObject (object, key.c_str(), value);
}

inline void removeMember (cJSON* root, const std::string& path, const std::string& key)
{
    cJSON_DeleteItemFromObjectCaseSensitive (at (root, path), key.c_str());
}

/** The member names of an object, in order. */
inline std::vector<std::string> keys (const cJSON* object)
{
    std::vector<std::string> names;
    for (const cJSON* c = object != nullptr ? object->child : nullptr; c != nullptr; c = c->next)
        names.emplace_back (c->string);
    return names;
}

/** Every value below node (its descendants). */
inline int32_t countDescendants (const cJSON* node)
{
    int32_t n = 0;
    for (const cJSON* c = node->child; c != nullptr; c = c->next)
        n += 1 + countDescendants (c);
    return n;
}

/** An engine at 48 kHz with 512-sample blocks. */
struct Engine : engine_test::ScopedEngine
{
    explicit Engine (int32_t rate = 48000, int32_t vector = 512) : engine_test::ScopedEngine (rate, vector) {}
    VoicePreset* preset() const { return vocoder_get_voice_preset (v); }
};

/** The bytes of the engine's whole preset (top level, voices, generators, groups) and of its
    key, scale and tempo. */
inline std::vector<uint8_t> snapshot (Vocoder* v)
{
    std::vector<uint8_t> bytes;
    auto add = [&bytes] (const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*> (p);
        bytes.insert (bytes.end(), b, b + n);
    };
    // Pointers are left out, so that the presets of two engines compare.
    const VoicePreset* p = vocoder_get_voice_preset (v);
    VoicePreset top;
    std::memcpy (&top, p, sizeof (top));
    for (VoiceParams*& voice : top.voices)
        voice = nullptr;
    top.group1 = top.group2 = nullptr;
    add (&top, sizeof (top));
    for (const VoiceParams* voice : p->voices)
    {
        VoiceParams copy;
        std::memcpy (&copy, voice, sizeof (copy));
        copy.synth = nullptr;
        add (&copy, sizeof (copy));
        add (voice->synth, sizeof (*voice->synth));
    }
    add (p->group1, sizeof (*p->group1));
    add (p->group2, sizeof (*p->group2));
    add (&v->currentKey, sizeof (v->currentKey));
    add (&v->currentScale, sizeof (v->currentScale));
    add (&v->tempo, sizeof (v->tempo));
    return bytes;
}

/** Loads text into the engine; false when it does not parse or is rejected. */
inline bool load (Vocoder* v, const std::string& text)
{
    Json j = parse (text);
    return j != nullptr && preset_io_load_preset (v, j.get());
}

inline std::string write (Vocoder* v)
{
    cJSON* j = preset_io_write_preset (v, nullptr);
    std::string s = j != nullptr ? print (j) : "";
    cJSON_Delete (j);
    return s;
}
} // namespace preset_test
