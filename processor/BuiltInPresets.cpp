/*
 * Builds the built-in preset tables from resources compiled into the binary. embeddedJsonResources
 * indexes every embedded .json text by its original file name, factoryPresetJson looks documents
 * up there, and parsedCatalog parses the catalog once for factoryPresets. The starter table points
 * straight at its own resources. Each table is a function-local static filled by a lambda on first
 * call, so every later call returns the same object. expandEffectReference merges a short
 * reference preset into the document it names.
 */
#include "BuiltInPresets.h"

#include "BinaryData.h"
#include "services/ServiceSupport.h"

namespace Kestrunel
{

namespace
{
// One starter row; data and size point into an embedded resource, with size in bytes.
struct StarterRow
{
    const char* key;
    const char* name;
    const char* description;
    const char* data;
    int size;
};

const StarterRow kStarters[] = {
    { "hard_tune", "Hard Tune", "Hard, fast pitch correction for a robotic lead.",
      BinaryData::hard_autotune_json, BinaryData::hard_autotune_jsonSize },
    { "natural_tune", "Natural Tune", "Gentle correction that keeps the voice human.",
      BinaryData::natural_pitch_correction_json, BinaryData::natural_pitch_correction_jsonSize },
    { "big_chorus", "Big Chorus", "Stacked voices for wide, full hooks.",
      BinaryData::zarmik_major_chorus_json, BinaryData::zarmik_major_chorus_jsonSize },
    { "super_vocoder", "Super Vocoder", "Classic synth-voice vocoder.",
      BinaryData::super_vocoder_json, BinaryData::super_vocoder_jsonSize },
    { "clean", "Clean", "Noise reduction with no pitch correction.",
      BinaryData::no_effect_json, BinaryData::no_effect_jsonSize },
};

// Gives empty text for a missing or empty resource instead of reading through null.
juce::String decode (const char* data, int size)
{
    if (data == nullptr || size <= 0)
        return {};
    return juce::String::fromUTF8 (data, size);
}

// Fills the fields shared by every built-in preset; author and content_version are fixed for all
// of them.
PresetInfo builtIn (const juce::String& id, const juce::String& name, const juce::String& description,
                    PresetSource source, const juce::String& data)
{
    PresetInfo info;
    info.id = id;
    info.name = name;
    info.author = "Zarmik";
    info.description = description;
    info.source = source;
    info.content_version = "1";
    info.data = data;
    return info;
}

const juce::var& parsedCatalog()
{
    // Parsed on first call; without the catalog resource this is a void var, which factoryPresets
    // reads as having no packs.
    static const juce::var catalog = [] {
        const auto& resources = embeddedJsonResources();
        const auto found = resources.find ("factory_catalog.json");
        return found != resources.end() ? juce::JSON::parse (found->second) : juce::var();
    }();
    return catalog;
}
} // namespace

const std::map<juce::String, juce::String>& embeddedJsonResources()
{
    static const std::map<juce::String, juce::String> resources = [] {
        std::map<juce::String, juce::String> map;
        for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
        {
            const char* resourceName = BinaryData::namedResourceList[i];
            // Keys use the original file name, so a lookup by uid + ".json" matches.
            const juce::String fileName (BinaryData::getNamedResourceOriginalFilename (resourceName));
            if (! fileName.endsWithIgnoreCase (".json"))
                continue;
            int size = 0;
            const char* bytes = BinaryData::getNamedResource (resourceName, size);
            if (bytes == nullptr)
                continue;
            // A later resource with the same original file name replaces the earlier one.
            map[fileName] = decode (bytes, size);
        }
        return map;
    }();
    return resources;
}

juce::String factoryPresetJson (const juce::String& uid)
{
    // The catalog sits in the same map, so this uid is refused to keep it from being returned as a
    // preset document.
    if (uid == "factory_catalog")
        return {};
    const auto& resources = embeddedJsonResources();
    const auto found = resources.find (uid + ".json");
    return found != resources.end() ? found->second : juce::String();
}

const juce::Array<PresetInfo>& makeStarterPresets()
{
    static const juce::Array<PresetInfo> starters = [] {
        juce::Array<PresetInfo> list;
        for (const auto& row : kStarters)
            list.add (builtIn ("starter/" + juce::String (row.key), row.name, row.description, PresetSource::starter,
                               decode (row.data, row.size)));
        return list;
    }();
    return starters;
}

const juce::Array<PresetInfo>& factoryPresets()
{
    static const juce::Array<PresetInfo> presets = [] {
        juce::Array<PresetInfo> list;
        const auto* packs = parsedCatalog().getProperty ("packs", {}).getArray();
        if (packs == nullptr)
            return list;
        for (const auto& pack : *packs)
        {
            // Packs with sku "starter" are left out; the starters come from makeStarterPresets
            // instead.
            if (pack.getProperty ("sku", {}).toString() == "starter")
                continue;
            const auto* entries = pack.getProperty ("presets", {}).getArray();
            if (entries == nullptr || entries->isEmpty())
                continue;
            const auto packName = pack.getProperty ("name", {}).toString();
            for (const auto& entry : *entries)
            {
                const auto uid = entry.getProperty ("uid", {}).toString();
                // The description field holds the pack name; uid "abc" gives id "factory/abc" and
                // the text of abc.json.
                auto info = builtIn ("factory/" + uid, entry.getProperty ("name", {}).toString(), packName,
                                     PresetSource::factory, factoryPresetJson (uid));
                // Entries whose document is missing or empty are dropped, so this list can be
                // shorter than the catalog.
                if (info.data.isNotEmpty())
                    list.add (std::move (info));
            }
        }
        return list;
    }();
    return presets;
}

float presetStrengthOf (const juce::String& presetJson)
{
    const auto strength = parsePresetJson (presetJson).getProperty ("pitch_correction_strength", {});
    // Only numbers count; a string such as "0.5" gives -1. Numbers are clamped, e.g. 1.4 gives 1.0
    // and -0.2 gives 0.0.
    if (! (strength.isInt() || strength.isInt64() || strength.isDouble()))
        return -1.0f;
    return juce::jlimit (0.0f, 1.0f, static_cast<float> (static_cast<double> (strength)));
}

juce::String expandEffectReference (const juce::String& presetJson)
{
    const auto reference = parsePresetJson (presetJson);
    auto* referenceObject = reference.getDynamicObject();
    // Unparseable text, or an object that already has voices, is returned exactly as given.
    if (referenceObject == nullptr || referenceObject->hasProperty ("voices"))
        return presetJson;

    const auto document = parsePresetJson (factoryPresetJson (referenceObject->getProperty ("effect_uid").toString()));
    auto* documentObject = document.getDynamicObject();
    // The named document is missing or not an object, so the reference cannot be expanded.
    if (documentObject == nullptr)
        return {};

    // Only these four keys of the reference override the document; its other keys are dropped.
    for (const char* key : { "polish", "name", "pitch_correction_strength", "effect_uid" })
        if (referenceObject->hasProperty (key))
            documentObject->setProperty (key, referenceObject->getProperty (key));
    return toJsonText (document);
}

} // namespace Kestrunel
