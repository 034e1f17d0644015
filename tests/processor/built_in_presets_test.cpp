// The embedded resources and the built-in presets: the resource index, the starter table, the
// factory list, the document lookup, effect references and the preset strength.
#include "processor/BuiltInPresets.h"
#include "processor/PresetValidator.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <set>

using namespace Kestrunel;

namespace
{
// Parses the catalog text anew from the embedded JSON map on each call.
juce::var catalog()
{
    return juce::JSON::parse (embeddedJsonResources().at ("factory_catalog.json"));
}

/** The catalog's preset uids, pack by pack (starter pack first), then the effect-only uids. */
juce::StringArray catalogUids (bool withStarters, bool withChainOnly)
{
    juce::StringArray uids;
    const auto c = catalog();
    for (const auto& pack : *c.getProperty ("packs", {}).getArray())
    {
        // The starter pack is recognised by its sku alone.
        if (! withStarters && pack.getProperty ("sku", {}).toString() == "starter")
            continue;
        for (const auto& entry : *pack.getProperty ("presets", {}).getArray())
            uids.add (entry.getProperty ("uid", {}).toString());
    }
    // The effect-only uids from chain_only are appended after every pack.
    if (withChainOnly)
        for (const auto& uid : *c.getProperty ("chain_only", {}).getArray())
            uids.add (uid.toString());
    return uids;
}

// A multiply-by-31 hash over the name. Each char is sign-extended through signed char and int32_t
// before widening, so bytes above 127 add as negative values. For example, "ab" hashes to 97 × 31
// + 98 = 3105.
uint32_t resourceHash (const char* name)
{
    uint32_t hash = 0;
    for (const char* p = name; *p != 0; ++p)
        hash = hash * 31u + (uint32_t) (int32_t) (signed char) *p;
    return hash;
}

const char* const kStarterDocuments[] = { "hard_autotune", "natural_pitch_correction", "zarmik_major_chorus",
                                          "super_vocoder", "no_effect" };
} // namespace

TEST (EmbeddedResources, IndexHoldsTheSeventyFourResourcesInOrderWithoutHashCollisions)
{
    // 74 is 8 fixed resources plus 66 preset documents: 5 starter, 57 factory and 4 effect-only.
    ASSERT_EQ (BinaryData::namedResourceListSize, 74);

    juce::StringArray expected { "Manrope3_Regular_400.otf", "Manrope3_Medium_500.otf", "Manrope3_Semibold_600.otf",
                                 "Manrope3_Bold_700.otf", "Manrope3_ExtraBold_800.otf", "factory_catalog.json",
                                 "zarmik_wordmark.svg", "loomsted_icon.png" };
    // The preset documents follow the eight fixed resources, in catalog order.
    for (const auto& uid : catalogUids (true, true))
        expected.add (uid + ".json");
    ASSERT_EQ (expected.size(), 74);

    std::set<uint32_t> hashes;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        const char* name = BinaryData::namedResourceList[i];
        EXPECT_EQ (juce::String (BinaryData::originalFilenames[i]), expected[i]);
        // A resource name is the original file name with each '.' replaced by '_'. For example,
        // "no_effect.json" becomes "no_effect_json".
        EXPECT_EQ (juce::String (name), expected[i].replaceCharacters (".", "_"));
        // insert returns false in .second when the hash is already present.
        EXPECT_TRUE (hashes.insert (resourceHash (name)).second) << "hash collision at " << name;

        // Starts at -1 so that a lookup which leaves size alone fails the size check.
        int size = -1;
        const char* bytes = BinaryData::getNamedResource (name, size);
        ASSERT_NE (bytes, nullptr) << name;
        EXPECT_GT (size, 0) << name;
    }
}

TEST (EmbeddedResources, LookupByResourceNameOnly)
{
    int size = -1;
    const char* bytes = BinaryData::getNamedResource ("factory_catalog_json", size);
    ASSERT_NE (bytes, nullptr);
    EXPECT_EQ (bytes, BinaryData::factory_catalog_json);
    EXPECT_EQ (size, BinaryData::factory_catalog_jsonSize);

    // Lookup accepts only the exact underscore name. The dotted file name, an empty name and a
    // change of case all return null and set size to 0.
    for (const char* missing : { "factory_catalog.json", "", "Factory_catalog_json" })
    {
        size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (missing, size), nullptr) << missing;
        EXPECT_EQ (size, 0) << missing;
    }
    EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename ("no_effect_json"), "no_effect.json");
    // The reverse lookup is keyed by resource name too, so a file name finds nothing.
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("no_effect.json"), nullptr);

    // The fonts are TrueType data and the icon a PNG.
    EXPECT_EQ (juce::String::toHexString (BinaryData::Manrope3_Bold_700_otf, 4, 0), "00010000");
    // Reads three bytes starting at offset 1 of the icon data.
    EXPECT_EQ (juce::String (BinaryData::loomsted_icon_png + 1, 3), "PNG");
    EXPECT_TRUE (juce::String::fromUTF8 (BinaryData::zarmik_wordmark_svg, BinaryData::zarmik_wordmark_svgSize).startsWith ("<svg"));
}

TEST (BuiltInPresets, JsonMapAndDocumentLookup)
{
    const auto& map = embeddedJsonResources();
    // 67 is the 74 resources minus the five fonts, the svg and the png: the catalog plus the 66
    // preset documents.
    EXPECT_EQ (map.size(), 67u);
    EXPECT_EQ (map.count ("factory_catalog.json"), 1u);

    // no_effect is the document of starter index 4.
    EXPECT_EQ (factoryPresetJson ("no_effect"), makeStarterPresets()[4].data);
    EXPECT_EQ (factoryPresetJson ("no_effect"),
               juce::String::fromUTF8 (BinaryData::no_effect_json, BinaryData::no_effect_jsonSize));
    // The catalog is in the map as "factory_catalog.json", yet a document lookup for it gives
    // nothing. Lookups take a bare uid in exact case, with no extension.
    EXPECT_EQ (factoryPresetJson ("factory_catalog"), "");
    EXPECT_EQ (factoryPresetJson ("No_Effect"), "");
    EXPECT_EQ (factoryPresetJson ("no_effect.json"), "");
    EXPECT_EQ (factoryPresetJson (""), "");
    // Effect-only documents are found like any other.
    EXPECT_TRUE (factoryPresetJson (catalogUids (false, true).strings.getLast()).isNotEmpty());
}

TEST (BuiltInPresets, CatalogHasTwelvePacks)
{
    const auto c = catalog();
    const auto* packs = c.getProperty ("packs", {}).getArray();
    ASSERT_NE (packs, nullptr);
    // The starter pack holds 5 presets; the other eleven packs hold the 57 factory presets.
    const int sizes[] = { 5, 8, 6, 4, 6, 5, 5, 4, 4, 4, 6, 5 };
    ASSERT_EQ (packs->size(), 12);
    EXPECT_EQ ((*packs)[0].getProperty ("sku", {}).toString(), "starter");
    for (int i = 0; i < 12; ++i)
    {
        const auto& pack = (*packs)[i];
        EXPECT_EQ (pack.getProperty ("presets", {}).getArray()->size(), sizes[i]) << i;
        EXPECT_TRUE (pack.getProperty ("name", {}).toString().isNotEmpty());
        EXPECT_TRUE (pack.getProperty ("description", {}).toString().isNotEmpty());
    }
    // Four effect-only uids sit outside every pack.
    EXPECT_EQ (c.getProperty ("chain_only", {}).getArray()->size(), 4);
    // The catalog's starter pack puts the vocoder document third, before the chorus one. The
    // starter table puts the chorus third.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ ((*(*packs)[0].getProperty ("presets", {}).getArray())[i].getProperty ("uid", {}).toString(),
                   juce::String (juce::StringArray ({ "hard_autotune", "natural_pitch_correction", "super_vocoder",
                                                      "zarmik_major_chorus", "no_effect" })[i]));
}

TEST (BuiltInPresets, StarterTable)
{
    // Per starter: the expected texts, the document uid, top-level numbers, and a synthesis type
    // and clamp factor that every voice of that preset shares.
    struct Row
    {
        const char* id;
        const char* name;
        const char* description;
        const char* document;
        int numVoices, usesPitchCorrection, vcoStrategy;
        double level;
        int synthesisType;
        double clampFactor;
    };
    const Row rows[] = {
        { "starter/hard_tune", "Hard Tune", "Hard, fast pitch correction for a robotic lead.", "hard_autotune", 1, 1, 1, 1, 0, 1 },
        { "starter/natural_tune", "Natural Tune", "Gentle correction that keeps the voice human.", "natural_pitch_correction",
          1, 1, 1, 1, 2, 0.8 },
        { "starter/big_chorus", "Big Chorus", "Stacked voices for wide, full hooks.", "zarmik_major_chorus", 7, 1, 1, 0, 0, 0.850109 },
        { "starter/super_vocoder", "Super Vocoder", "Classic synth-voice vocoder.", "super_vocoder", 1, 1, 0, -12, 1, 1 },
        { "starter/clean", "Clean", "Noise reduction with no pitch correction.", "no_effect", 1, 0, 2, 0, 3, 1 },
    };
    // Harmony steps for the seven chorus voices only, twelve steps each; the middle voice is all
    // zeros.
    const int chorusHarmony[7][12] = {
        { 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7 },         { 4, 4, 5, 4, 5, 5, 5, 4, 8, 8, 8, 8 },
        { 2, 2, 2, 2, 3, 2, 2, 2, 6, 6, 6, 6 },         { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
        { -3, -3, -2, -3, -2, -2, -2, -3, 2, 2, 2, 2 }, { -5, -5, -5, -5, -4, -5, -5, -5, -5, -5, -5, -5 },
        { -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7 },
    };

    const auto& starters = makeStarterPresets();
    ASSERT_EQ (starters.size(), 5);
    for (int i = 0; i < 5; ++i)
    {
        const auto& row = rows[i];
        const auto& info = starters.getReference (i);
        EXPECT_EQ (info.id, row.id);
        EXPECT_EQ (info.name, row.name);
        EXPECT_EQ (info.description, row.description);
        EXPECT_EQ (info.author, "Zarmik");
        EXPECT_EQ (info.source, PresetSource::starter);
        EXPECT_EQ (info.content_version, "1");
        EXPECT_TRUE (info.file_path.isEmpty() && info.share_url.isEmpty() && info.author_url.isEmpty()
                     && info.artwork_url.isEmpty());
        EXPECT_EQ (info.data, factoryPresetJson (row.document));

        const auto doc = juce::JSON::parse (info.data);
        // These values are the same in every starter document.
        EXPECT_EQ ((int) doc["engineVersion"], 14) << row.name;
        EXPECT_EQ ((int) doc["presetScaleLength"], 7);
        EXPECT_EQ ((double) doc["nrThreshold"], 12.0);
        EXPECT_EQ ((double) doc["nrRatio"], 2.0);
        EXPECT_EQ ((double) doc["tempo"], 120.0);
        EXPECT_TRUE (doc["group1"].isObject());
        EXPECT_FALSE (doc.hasProperty ("group2"));
        const auto polish = doc["polish"];
        EXPECT_EQ ((int) polish["compressor_preset"], 1);
        EXPECT_EQ ((int) polish["eq_preset"], 2);
        EXPECT_EQ ((int) polish["reverb_preset"], 3);
        EXPECT_EQ ((int) polish["de_esser_preset"], 0);
        EXPECT_EQ ((int) polish["delay_preset"], 0);

        EXPECT_EQ ((int) doc["numVoices"], row.numVoices) << row.name;
        EXPECT_EQ ((int) doc["usesPitchCorrection"], row.usesPitchCorrection) << row.name;
        EXPECT_EQ ((int) doc["vcoStrategy"], row.vcoStrategy) << row.name;
        EXPECT_EQ ((double) doc["levelAdjustment"], row.level) << row.name;
        const auto* voices = doc["voices"].getArray();
        // The voices array holds exactly numVoices entries.
        ASSERT_EQ (voices->size(), row.numVoices);
        for (int v = 0; v < row.numVoices; ++v)
        {
            const auto& voice = (*voices)[v];
            EXPECT_EQ ((int) voice["synthesisType"], row.synthesisType) << row.name << " voice " << v;
            EXPECT_EQ ((double) voice["clampFactor"], row.clampFactor) << row.name << " voice " << v;
            const auto* harmony = voice["harmony"].getArray();
            ASSERT_EQ (harmony->size(), 12);
            for (int k = 0; k < 12; ++k)
            {
                // The chorus (i == 2) uses the table, the vocoder (i == 3) expects -7 on every
                // step, and the others expect 0. For example, vocoder voice 0 step 5 expects -7.
                const int expected = i == 2 ? chorusHarmony[v][k] : (i == 3 ? -7 : 0);
                EXPECT_EQ ((int) (*harmony)[k], expected) << row.name << " voice " << v << " step " << k;
            }
        }
    }
    // Built once: the same list every time.
    EXPECT_EQ (&makeStarterPresets(), &starters);
}

TEST (BuiltInPresets, FactoryTabListsTheStartersThenTheFactoryPresetsInCatalogOrder)
{
    juce::Array<PresetInfo> tab;
    tab.addArray (makeStarterPresets());
    tab.addArray (factoryPresets());
    ASSERT_EQ (tab.size(), 62);

    juce::StringArray expectedIds { "starter/hard_tune", "starter/natural_tune", "starter/big_chorus",
                                    "starter/super_vocoder", "starter/clean" };
    juce::StringArray expectedNames, expectedPacks;
    const auto c = catalog();
    for (const auto& pack : *c.getProperty ("packs", {}).getArray())
    {
        if (pack.getProperty ("sku", {}).toString() == "starter")
            continue;
        for (const auto& entry : *pack.getProperty ("presets", {}).getArray())
        {
            expectedIds.add ("factory/" + entry.getProperty ("uid", {}).toString());
            expectedNames.add (entry.getProperty ("name", {}).toString());
            expectedPacks.add (pack.getProperty ("name", {}).toString());
        }
    }
    // 5 starter ids plus 57 "factory/" ids make 62.
    ASSERT_EQ (expectedIds.size(), 62);
    for (int i = 0; i < 62; ++i)
        EXPECT_EQ (tab[i].id, expectedIds[i]) << i;
    for (int i = 5; i < 62; ++i)
    {
        const auto& info = tab.getReference (i);
        EXPECT_EQ (info.name, expectedNames[i - 5]);
        // A factory preset's description is its pack's name.
        EXPECT_EQ (info.description, expectedPacks[i - 5]);
        EXPECT_EQ (info.author, "Zarmik");
        EXPECT_EQ (info.source, PresetSource::factory);
        EXPECT_EQ (info.content_version, "1");
        // The id after its first '/' is the document uid. For example,
        // "factory/natural_gentle_lead" looks up "natural_gentle_lead".
        EXPECT_EQ (info.data, factoryPresetJson (info.id.fromFirstOccurrenceOf ("/", false, false)));
    }
    // The first factory preset comes right after the five starters.
    EXPECT_EQ (tab[5].id, "factory/natural_gentle_lead");
    EXPECT_EQ (tab[5].description, "Natural Tuning");
}

TEST (BuiltInPresets, PresetStrength)
{
    // A numeric strength is clamped to [0, 1], so 1.7 gives 1 and -0.2 gives 0. A string, boolean
    // or null value, a missing key, a non-object or unparsable text all give -1.
    const std::pair<const char*, float> cases[] = {
        { R"({"pitch_correction_strength": 1.7})", 1.0f },
        { R"({"pitch_correction_strength": -0.2})", 0.0f },
        { R"({"pitch_correction_strength": 0.25})", 0.25f },
        { R"({"pitch_correction_strength": 1})", 1.0f },
        { R"({"pitch_correction_strength": 0})", 0.0f },
        { R"({"pitch_correction_strength": "0.5"})", -1.0f },
        { R"({"pitch_correction_strength": true})", -1.0f },
        { R"({"pitch_correction_strength": null})", -1.0f },
        { R"({"numVoices": 1})", -1.0f },
        { "not json", -1.0f },
        { "[0.5]", -1.0f },
        { "", -1.0f },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_FLOAT_EQ (presetStrengthOf (text), expected) << text;
}

TEST (BuiltInPresets, EffectReferenceExpandsByteExactly)
{
    const juce::String uid = "chain_radio_voice";
    // Reserialised on one line, so the spacing matches what the expansion produces.
    const auto document = juce::JSON::toString (juce::JSON::parse (factoryPresetJson (uid)), true);
    // Our documents end with their "polish" object.
    const int polishAt = document.indexOf ("\"polish\": ");
    // polish must come after the document's start, and no voices may follow it, so cutting at
    // polish keeps the rest of the document intact.
    ASSERT_GT (polishAt, 0);
    ASSERT_FALSE (document.substring (polishAt).contains ("\"voices\""));
    const auto prefix = document.substring (0, polishAt);

    const auto expanded = expandEffectReference (
        R"({"effect_uid": "chain_radio_voice", "polish": {"reverb_preset": 5, "eq_preset": 1}, "name": "Old Radio"})");
    // The document is kept up to its polish, the reference's polish replaces it, and then come
    // name and effect_uid, with effect_uid last.
    EXPECT_EQ (expanded, prefix + R"("polish": {"reverb_preset": 5, "eq_preset": 1}, "name": "Old Radio", "effect_uid": "chain_radio_voice"})");
    // Status 0 means the expanded text passes validation.
    EXPECT_EQ (validatePreset (expanded).status, 0) << validatePreset (expanded).message;

    // Properties are laid over in a fixed order, whatever the reference's own order.
    const auto withStrength = expandEffectReference (
        R"({"pitch_correction_strength": 0.4, "effect_uid": "chain_radio_voice", "name": "R"})");
    // With no polish in the reference, the document loses only its closing brace. Then name,
    // pitch_correction_strength and effect_uid follow in that order, although the reference put
    // the strength first.
    EXPECT_EQ (withStrength, document.substring (0, document.length() - 1)
                                 + R"(, "name": "R", "pitch_correction_strength": 0.4, "effect_uid": "chain_radio_voice"})");
    // The strength can be read back from the expanded text.
    EXPECT_FLOAT_EQ (presetStrengthOf (withStrength), 0.4f);

    // Without a polish of its own the reference keeps the document's.
    const auto bare = expandEffectReference (R"({"effect_uid": "chain_radio_voice"})");
    // A reference with only effect_uid adds just that key to the document.
    EXPECT_EQ (bare, document.substring (0, document.length() - 1) + R"(, "effect_uid": "chain_radio_voice"})");
}

TEST (BuiltInPresets, EffectReferenceLeavesOtherTextAloneOrFindsNothing)
{
    const juce::String complete = "{ \"voices\" : [ ],\n  \"effect_uid\":\"chain_doubler\" }  ";
    // Text that already has voices comes back byte for byte, spacing included.
    EXPECT_EQ (expandEffectReference (complete), complete);
    for (const char* unchanged : { "not json at all", "[1, 2, 3]", "42", "\"text\"", "" })
        EXPECT_EQ (expandEffectReference (unchanged), unchanged);

    for (const char* unknown : { R"({"name": "x"})", R"({"effect_uid": "no_such_effect"})",
                                 R"({"effect_uid": "factory_catalog"})", R"({"effect_uid": "Chain_Doubler"})" })
        EXPECT_EQ (expandEffectReference (unknown), "") << unknown;

    // Nesting too deep for the parser is left to the validator, which reports it as unreadable.
    const auto deep = "{\"effect_uid\": " + juce::String::repeatedString ("[", 100000) + "}";
    // Input the parser cannot read comes back unchanged.
    EXPECT_EQ (expandEffectReference (deep), deep);
    // The same text gives no strength.
    EXPECT_FLOAT_EQ (presetStrengthOf (deep), -1.0f);
    // The validator reports it with status 1.
    EXPECT_EQ (validatePreset (deep).status, 1);
}
