// Every embedded preset document: its shape, the validator's verdict, a load into an engine and a
// polish chain at 48 kHz, and the coverage of the engine's voice types and effects across them.
#include "processor/BuiltInPresets.h"
#include "processor/EngineInstance.h"
#include "processor/PresetValidator.h"

#include "polish_pipeline.h"
#include "preset_io.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <gtest/gtest.h>

#include <cJSON.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

using namespace Kestrunel;

namespace
{
// Lets std::unique_ptr free a parsed cJSON tree with cJSON_Delete, so each document's tree is
// released when its loop pass ends or when an ASSERT returns early.
struct TreeDeleter
{
    void operator() (cJSON* t) const { cJSON_Delete (t); }
};

/** Every embedded preset document by uid: starters, factory packs, effect-only. */
std::vector<std::pair<juce::String, juce::String>> allDocuments()
{
    // Pairs each document's uid, its file name without the ".json" suffix, with its text; "x.json"
    // becomes "x".
    std::vector<std::pair<juce::String, juce::String>> documents;
    // The catalog is an embedded JSON resource but not a preset document, so it is skipped.
    for (const auto& [fileName, text] : embeddedJsonResources())
        if (fileName != "factory_catalog.json")
            documents.emplace_back (fileName.dropLastCharacters (5), text);
    return documents;
}
} // namespace

TEST (PresetDocuments, EveryDocumentIsCompleteAndValid)
{
    const auto documents = allDocuments();
    // Pins the number of embedded documents; adding or removing a preset file changes it.
    ASSERT_EQ (documents.size(), 66u);
    int newerEngine = 0;
    for (const auto& [uid, text] : documents)
    {
        const auto doc = juce::JSON::parse (text);
        ASSERT_TRUE (doc.isObject()) << uid;
        EXPECT_TRUE (doc["voices"].isArray()) << uid;
        EXPECT_TRUE (doc["group1"].isObject()) << uid;
        EXPECT_TRUE (doc["polish"].isObject()) << uid;
        // Preset documents must not carry these top-level keys.
        for (const char* absent : { "name", "pitch_correction_strength", "effect_uid" })
            EXPECT_FALSE (doc.hasProperty (absent)) << uid << " " << absent;
        const int version = doc["engineVersion"];
        // Only engine versions 14 and 16 occur among the documents; the count of 16s is pinned
        // once every document has been checked.
        EXPECT_TRUE (version == 14 || version == 16) << uid;
        newerEngine += version == 16 ? 1 : 0;

        // The validator must accept every document with status 0 and an empty message, and report
        // the same engine version the document declares.
        const auto check = validatePreset (text);
        EXPECT_EQ (check.status, 0) << uid << ": " << check.message;
        EXPECT_EQ (check.engineVersion, version) << uid;
        EXPECT_EQ (check.message, "") << uid;
    }
    EXPECT_EQ (newerEngine, 6);
}

TEST (PresetDocuments, EveryDocumentLoadsIntoAnEngineAndAChainAt48k)
{
    // One instance at 48 kHz with 512-sample blocks serves every document, so each load goes over
    // whatever the previous document left in the engine and the chain.
    auto instance = EngineInstance::create (48000, 512);
    ASSERT_NE (instance, nullptr);
    Vocoder* engine = instance->getVoiceEngine();
    PolishPipeline* chain = instance->getPolishChain();

    std::vector<float> input (512), left (512), right (512);
    // The phase is kept across blocks and documents, so the test tone runs on without a jump.
    double phase = 0.0;
    for (const auto& [uid, text] : allDocuments())
    {
        std::unique_ptr<cJSON, TreeDeleter> tree (cJSON_Parse (text.toRawUTF8()));
        ASSERT_NE (tree, nullptr) << uid;
        // The engine must accept the whole tree, and then hold the voice count the document
        // declares under "numVoices".
        ASSERT_TRUE (preset_io_load_preset (engine, tree.get())) << uid;
        EXPECT_EQ (vocoder_get_voice_preset (engine)->numVoices, cJSON_GetObjectItem (tree.get(), "numVoices")->valueint) << uid;
        // The polish settings come from the "polish" object, while the delay is read from the
        // top-level tree.
        polish_pipeline_load_json (chain, cJSON_GetObjectItem (tree.get(), "polish"));
        polish_pipeline_load_delay_json (chain, tree.get());

        // A few blocks of a sung tone must stay finite through the engine and the chain.
        for (int block = 0; block < 8; ++block)
        {
            for (auto& s : input)
            {
                s = 0.3f * (float) std::sin (phase);
                // Each sample advances 2π·220/48000 ≈ 0.0288 rad; fmod keeps the phase in [0, 2π)
                // so it never grows large enough to lose precision.
                phase = std::fmod (phase + 2.0 * M_PI * 220.0 / 48000.0, 2.0 * M_PI);
            }
            // The mono input yields a stereo block in left and right, each of which must hold only
            // finite samples.
            instance->process (input.data(), left.data(), right.data(), 512);
            for (int i = 0; i < 512; ++i)
                ASSERT_TRUE (std::isfinite (left[(size_t) i]) && std::isfinite (right[(size_t) i])) << uid;
        }
    }
}

TEST (PresetDocuments, TheDocumentsUseEveryVoiceTypeAndEffect)
{
    std::set<int> synthesisTypes, glottalSources, distortionFunctions;
    bool chopper = false, vibrato = false, ringMod = false, chorus = false, panLfo = false, secondGroup = false,
         voiceVibrato = false, customPolish = false;
    for (const auto& [uid, text] : allDocuments())
    {
        const auto doc = juce::JSON::parse (text);
        for (const auto& voice : *doc["voices"].getArray())
        {
            // Every voice counts its synthesis type; a glottal source counts only when the voice
            // names one.
            synthesisTypes.insert ((int) voice["synthesisType"]);
            if (voice.hasProperty ("glottalSynthType"))
                glottalSources.insert ((int) voice["glottalSynthType"]);
            // Any panningType above zero counts as a panning LFO, and any vibratoStrategy above
            // zero as voice vibrato.
            panLfo = panLfo || (int) voice["panningType"] > 0;
            voiceVibrato = voiceVibrato || (int) voice["vibratoStrategy"] > 0;
        }
        // group2 is optional; a document that has it marks the second group as used.
        for (const char* key : { "group1", "group2" })
        {
            const auto group = doc[key];
            if (! group.isObject())
                continue;
            secondGroup = secondGroup || juce::String (key) == "group2";
            // A distortion function counts only when distortion is switched on in that group.
            if ((int) group["distortionOn"] != 0)
                distortionFunctions.insert ((int) group["distortionFunction"]);
            chopper = chopper || (int) group["chopperOn"] != 0;
            vibrato = vibrato || (int) group["vibratoEnabled"] != 0;
            ringMod = ringMod || (int) group["ringModEnabled"] != 0;
            chorus = chorus || (int) group["chorusEnabled"] != 0;
        }
        // Any key or string value in the text that begins with "custom_" counts as a custom
        // polish.
        customPolish = customPolish || text.contains ("\"custom_");
    }
    // Across all documents the synthesis types must be exactly 0 to 4, and the glottal sources
    // exactly these four values.
    EXPECT_EQ (synthesisTypes, (std::set<int> { 0, 1, 2, 3, 4 }));
    EXPECT_EQ (glottalSources, (std::set<int> { 0, 9, 11, 12 }));
    // At least five distinct distortion functions must be switched on somewhere.
    EXPECT_GE (distortionFunctions.size(), 5u);
    EXPECT_TRUE (chopper && vibrato && ringMod && chorus && panLfo && secondGroup && voiceVibrato && customPolish);
}
