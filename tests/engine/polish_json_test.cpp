/*
 * Checks the polish preset layer on both sides of JSON: the factory tables and section descriptors
 * hold fixed values, the validator accepts or rejects documents by type, range, required members
 * and tree size, and a pipeline reads indices and custom objects and writes them back in a fixed
 * order. Json owns one parsed cJSON tree and deletes it with itself, and Chain owns a 48000 Hz
 * pipeline built without input statistics. Chain::write prints unformatted, so expected documents
 * are compared as exact compact strings. The custom test closes the loop by writing, re-checking,
 * loading into a fresh chain and requiring the same text again.
 */
#include "de-esser.h"
#include "engine_test_support.h"
#include "polish_pipeline.h"
#include "polish_test_support.h"
#include "preset_structs.h"
#include "stereo_delay.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

namespace
{
/** A parsed JSON document, deleted with the holder. */
struct Json
{
    // Null when the text fails to parse; the tests assert it is non-null before use.
    cJSON* root;
    explicit Json (const std::string& text) : root (cJSON_Parse (text.c_str())) {}
    // Takes ownership of a tree built elsewhere, such as the one polish_pipeline_to_json returns,
    // so it is deleted once printed.
    explicit Json (cJSON* tree) : root (tree) {}
    ~Json() { cJSON_Delete (root); }
    std::string print() const
    {
        // Unformatted output has no whitespace, which is why the expected documents below are
        // written without spaces; a null result prints as an empty string, and the buffer goes
        // back through cJSON_free.
        char* text = cJSON_PrintUnformatted (root);
        std::string s = text != nullptr ? text : "";
        cJSON_free (text);
        return s;
    }
};

struct Chain
{
    PolishPipeline* p = polish_pipeline_create (48000, nullptr);
    ~Chain() { polish_pipeline_free (p); }
    // Builds a fresh tree on every call and deletes it through the temporary Json, so repeated
    // writes leak nothing.
    std::string write() const { return Json (polish_pipeline_to_json (p)).print(); }
};

/** Member names of an object, in order. */
std::vector<std::string> keysOf (const cJSON* object)
{
    std::vector<std::string> keys;
    // Object members are kept as a linked list in insertion order, so this reports the order the
    // writer used; a null object, as from a missing custom key, gives an empty list and a failed
    // comparison rather than a crash.
    for (const cJSON* c = object != nullptr ? object->child : nullptr; c != nullptr; c = c->next)
        keys.emplace_back (c->string);
    return keys;
}

} // namespace

TEST (PolishFactoryTest, TablesHoldTheFactorySettings)
{
    PolishFactoryTable t;
    // Fills one pointer per section slot; preset_structs_free_factory at the end releases them.
    ASSERT_TRUE (preset_structs_new_factory (&t));
    // Compressor: enabled, mode, input, output, wet, attack, release, ratio, threshold.
    const float comp[6][9] = {
        { 0, 0, 0, 0, 0, 0, 0, 0, 0 },          { 1, 1, 14.5f, -4, 1, 0.025f, 0.04f, 4, -19 },
        { 1, 1, 8, 3.5f, 1, 0.002f, 0.05f, 3, -27 }, { 1, 1, 18, -10, 1, 0.1f, 0.3f, 1.5f, -23 },
        { 1, 1, 20.5f, -2, 0.65f, 0.005f, 0.05f, 3, -17 }, { 1, 1, 10, 3, 1, 0.001f, 0.05f, 10, -19 },
    };
    for (int32_t i = 0; i < 6; ++i)
    {
        const CompressorSettings& c = *t.compressor[i];
        // Int fields are cast to float so each row compares against one float table; exact
        // equality holds because the table values are read back, not computed.
        const float got[9] = { (float) c.enabled, (float) c.mode, c.input_gain, c.output_gain, c.wet_dry,
                               c.attack_sec, c.release, c.ratio, c.threshold_db };
        EXPECT_EQ (c.index, i);
        for (int32_t k = 0; k < 9; ++k)
            EXPECT_EQ (got[k], comp[i][k]) << "compressor " << i << " field " << k;
        EXPECT_EQ (c.auto_threshold_diff, 0.0f);
        // Only the disabled record 0 has hp_cutoff 0; records 1 to 5 have 1.
        EXPECT_EQ (c.hp_cutoff, i == 0 ? 0.0f : 1.0f);
    }
    // De-esser: indices 3..5 share record 2.
    const float de[3][5] = { { 1, 1, 4000, 3, -6 }, { 0, 0, 2500, 5, 0 }, { 1, 0, 2500, 5, 0 } };
    for (int32_t i = 0; i < 6; ++i)
    {
        const DeEsserSettings& d = *t.deEsser[i];
        // Six slots over three records: slot 4 maps to r = 2, so it must report index 2 and the
        // values of de[2].
        const int32_t r = i < 3 ? i : 2;
        EXPECT_EQ (d.index, r);
        const float got[5] = { (float) d.enabled, (float) d.mode, d.crossover_freq, d.ratio, d.voiced_sibilance_diff };
        for (int32_t k = 0; k < 5; ++k)
            EXPECT_EQ (got[k], de[r][k]) << "de-esser " << i << " field " << k;
        EXPECT_EQ (d.threshold_db, -40.0f);
        EXPECT_EQ (d.attack_time_sec, 0.012f);
        EXPECT_EQ (d.release_time_sec, 0.012f);
    }
    // Pointer equality shows the upper slots share record 2 instead of holding copies.
    EXPECT_EQ (t.deEsser[5], t.deEsser[2]);
    // EQ: enabled, bands 1..7, shelf boost, shelf frequency, low cut, corrective.
    const float eq[6][12] = {
        { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 80, 0 },          { 1, 0, -2, -3, -2, 0, 0, 0, 0, 12000, 100, 0.6f },
        { 1, 1, -2, 0, 0, 1, -2, 1, 3, 12000, 100, 0.6f }, { 1, 2, -1, -2, 0, 0, 0, 2, 2, 12000, 90, 0.6f },
        { 1, 0, 1, 3, 3, 2, 0, 0, 2, 12000, 100, 0.6f },   { 1, -12, 3, 4, 5, 0, -12, -12, -6, 12000, 200, 0.6f },
    };
    for (int32_t i = 0; i < 6; ++i)
    {
        const EqSettings& e = *t.eq[i];
        const float got[12] = { (float) e.enabled, e.band1_gain, e.band2_gain, e.band3_gain, e.band4_gain, e.band5_gain,
                                e.band6_gain, e.band7_gain, e.high_shelf_boost, e.high_shelf_freq, e.low_cut_freq,
                                e.corrective_eq };
        EXPECT_EQ (e.index, i);
        for (int32_t k = 0; k < 12; ++k)
            EXPECT_EQ (got[k], eq[i][k]) << "eq " << i << " field " << k;
    }
    // Delay: enabled, duck, sync, left time, left fb, right time, right fb, wet, crossover.
    const float dl[6][9] = {
        { 0, 1, 1, 0.75f, -6, 0.75f, -6, -120, -120 }, { 1, 1, 1, 1.5f, -9, 0.5f, -6, -6, -120 },
        { 1, 0, 1, 1, -6, 0.5f, -8, -14, -19 },        { 1, 0, 0, 0.12f, -6, 0.181f, -6, -6, -7 },
        { 1, 0, 1, 1.5f, -7, 0.75f, -5, -19, -19 },    { 1, 0, 1, 0.75f, -10, 0.5f, -8, -4, -20 },
    };
    for (int32_t i = 0; i < 6; ++i)
    {
        const DelaySettings& d = *t.delay[i];
        const float got[9] = { (float) d.enabled, (float) d.duck, (float) d.tempo_sync, d.left_time_param, d.left_fb_db,
                               d.right_time_param, d.right_fb_db, d.wet_db, d.crossover_db };
        EXPECT_EQ (d.index, i);
        for (int32_t k = 0; k < 9; ++k)
            EXPECT_EQ (got[k], dl[i][k]) << "delay " << i << " field " << k;
        EXPECT_EQ (d.pre_release_time_sec, 0.04f);
        EXPECT_EQ (d.release_time_sec, 0.04f);
        EXPECT_EQ (d.attack_time_sec, 0.02f);
        EXPECT_EQ (d.threshold, -32.0f);
        EXPECT_EQ (d.dry_db, 0.0f);
    }
    // Reverb: enabled, mix, room size, damp, width, pre-delay.
    const float rv[7][6] = {
        { 0, 0, 0, 0, 0, 0 },         { 1, 0.5f, 0.05f, 1, 1, 0 },       { 1, 0.1f, 0.72f, 0.9f, 1, 45 },
        { 1, 0.12f, 0.65f, 0.86f, 0.68f, 35 }, { 1, 0.2f, 0.65f, 0.8f, 0.2f, 15 }, { 1, 0.15f, 0.8f, 0.8f, 0.8f, 60 },
        { 1, 0.05f, 0.62f, 0.8f, 0.4f, 20 },
    };
    // Reverb has seven factory records where the other sections have six.
    for (int32_t i = 0; i < 7; ++i)
    {
        const ReverbSettings& r = *t.reverb[i];
        const float got[6] = { (float) r.enabled, r.mix, r.room_size, r.damp, r.width, r.pre_delay_ms };
        EXPECT_EQ (r.index, i);
        for (int32_t k = 0; k < 6; ++k)
            EXPECT_EQ (got[k], rv[i][k]) << "reverb " << i << " field " << k;
    }
    preset_structs_free_factory (&t);
    // Freeing clears the slots, including the shared slot 2.
    EXPECT_EQ (t.deEsser[2], nullptr);
}

TEST (PolishFactoryTest, SectionDescriptors)
{
    struct Expected
    {
        const char* indexKey;
        const char* customKey;
        int32_t count, defaultIndex;
    };
    // Rows are in section-index order, which differs from the order the pipeline writes its JSON
    // in.
    const Expected expected[POLISH_SECTION_COUNT] = {
        { "compressor_preset", "custom_compressor_preset", 6, 1 }, { "de_esser_preset", "custom_de_esser_preset", 6, 0 },
        { "eq_preset", "custom_eq_preset", 6, 2 },                 { "delay_preset", "custom_delay_preset", 6, 0 },
        { "reverb_preset", "custom_reverb_preset", 7, 3 },
    };
    for (int32_t s = 0; s < POLISH_SECTION_COUNT; ++s)
    {
        const PolishSectionInfo* info = preset_structs_section_info (s);
        ASSERT_NE (info, nullptr);
        EXPECT_STREQ (info->indexKey, expected[s].indexKey);
        EXPECT_STREQ (info->customKey, expected[s].customKey);
        EXPECT_EQ (info->count, expected[s].count);
        EXPECT_EQ (info->defaultIndex, expected[s].defaultIndex);
    }
    // Index 5, one past these five sections, has no descriptor.
    EXPECT_EQ (preset_structs_section_info (5), nullptr);
    engine_test::LogCapture log;
    // Freeing a null table is logged below the capture's threshold, so nothing reaches the
    // captured lines.
    preset_structs_free_factory (nullptr); // reported below the output threshold
    EXPECT_TRUE (log.lines().empty());
}

TEST (PolishJsonTest, PolishCheckAcceptsAndRejects)
{
    struct Case
    {
        const char* json;
        bool valid;
    };
    // Together these pin the rules: an index must be a whole number (5.0 passes, 2.5 fails),
    // within 0 to count - 1 (reverb 6 passes, 7 and delay -1 fail) and not a string; 42000 needs
    // an object holding every required member; keys match regardless of case; a custom object
    // beside a factory index is not examined; band ranges and integer flags are enforced (48.01
    // and 0.5 fail); pre_delay_ms 1000 passes but 1000.5 does not; and a number of magnitude 1e39
    // anywhere, even under an unknown key or inside an array, fails the document.
    const Case cases[] = {
        { R"({})", true },
        { R"({"reverb_preset": 6, "compressor_preset": 5.0})", true },
        { R"({"eq_preset": 2.5})", false },
        { R"({"reverb_preset": 7})", false },
        { R"({"delay_preset": -1})", false },
        { R"({"delay_preset": "1"})", false },
        { R"({"eq_preset": 42000})", false },
        { R"({"eq_preset": 42000, "custom_eq_preset": 3})", false },
        { R"({"eq_preset": 42000, "custom_eq_preset": {"enabled": 1, "band1_gain": 0, "band2_gain": 0,
             "band3_gain": 0, "band4_gain": 0, "band5_gain": 0, "band6_gain": 0}})", true },
        { R"({"EQ_Preset": 42000, "Custom_EQ_Preset": {"ENABLED": 1, "band1_GAIN": 0, "band2_gain": 0,
             "band3_gain": 0, "band4_gain": 0, "band5_gain": 0, "band6_gain": 0}})", true },
        { R"({"eq_preset": 42000, "custom_eq_preset": {"enabled": 1, "band1_gain": 0, "band2_gain": 0,
             "band3_gain": 0, "band4_gain": 0, "band5_gain": 0}})", false },
        { R"({"eq_preset": 42000, "custom_eq_preset": {"enabled": 1, "band1_gain": 48.01, "band2_gain": 0,
             "band3_gain": 0, "band4_gain": 0, "band5_gain": 0, "band6_gain": 0}})", false },
        { R"({"eq_preset": 42000, "custom_eq_preset": {"enabled": 0.5, "band1_gain": 0, "band2_gain": 0,
             "band3_gain": 0, "band4_gain": 0, "band5_gain": 0, "band6_gain": 0}})", false },
        { R"({"eq_preset": 1, "custom_eq_preset": "ignored"})", true },
        { R"({"reverb_preset": 42000, "custom_reverb_preset": {"enabled": 1, "damp": 0, "mix": 1, "room_size": 1,
             "width": 0, "pre_delay_ms": 1000}})", true },
        { R"({"reverb_preset": 42000, "custom_reverb_preset": {"enabled": 1, "damp": 0, "mix": 1, "room_size": 1,
             "width": 0, "pre_delay_ms": 1000.5}})", false },
        { R"({"extra": 1e39})", false },
        { R"({"extra": [1, 2, {"deep": -1e39}]})", false },
    };
    for (const Case& c : cases)
    {
        Json j (c.json);
        ASSERT_NE (j.root, nullptr) << c.json;
        EXPECT_EQ (preset_structs_check_polish (j.root), c.valid) << c.json;
    }
    // The top level must be an object; a parsed array fails.
    Json notObject ("[1]");
    EXPECT_FALSE (preset_structs_check_polish (notObject.root));
}

TEST (PolishJsonTest, DuckingDelayNeedsItsTimes)
{
    for (int duck : { 0, 1 })
        for (double attack : { 0.0005, 0.001 })
        {
            // std::to_string writes the attack as 0.000500 or 0.001000; the rest is a complete
            // delay object, so only duck and attack decide.
            Json j (std::string (R"({"delay_preset": 42000, "custom_delay_preset": {"enabled": 1, "tempo_sync": 1, "duck": )")
                    + std::to_string (duck) + R"(, "pre_release_time_sec": 0.04, "release_time_sec": 0.04, "attack_time_sec": )"
                    + std::to_string (attack) + R"(, "threshold": -32, "right_time_param": 0.5, "right_fb_db": -6,
                    "left_time_param": 0.5, "left_fb_db": -6, "crossover_db": -20, "wet_db": -6, "dry_db": 0}})");
            // Only the ducking delay needs attack of at least 0.001: duck 1 with 0.0005 fails,
            // every other pair passes.
            EXPECT_EQ (preset_structs_check_polish (j.root), duck == 0 || attack >= 0.001) << duck << " " << attack;
        }
}

TEST (PolishJsonTest, TreeBudgetIsCounted)
{
    cJSON* polish = cJSON_CreateObject();
    cJSON* list = cJSON_AddArrayToObject (polish, "padding");
    for (int32_t i = 0; i < 65534; ++i)
        cJSON_AddItemToArray (list, cJSON_CreateNumber (i));
    EXPECT_TRUE (preset_structs_check_tree (polish)); // the array and its 65534 numbers
    // The 65535th number pushes the count past the budget, so the limit falls between these two
    // trees.
    cJSON_AddItemToArray (list, cJSON_CreateNumber (0));
    EXPECT_FALSE (preset_structs_check_tree (polish));
    cJSON_Delete (polish);
    // A null tree counts as within the budget.
    EXPECT_TRUE (preset_structs_check_tree (nullptr));
}

TEST (PolishJsonTest, NewChainWritesTheDefaultIndicesInOrder)
{
    Chain chain;
    // The written order is compressor, eq, reverb, de-esser, delay, not the section-index order of
    // the descriptors.
    EXPECT_EQ (chain.write(), R"({"compressor_preset":1,"eq_preset":2,"reverb_preset":3,"de_esser_preset":0,"delay_preset":0})");
    Json empty ("{}");
    // An empty object leaves every section on its default, so the text is unchanged.
    polish_pipeline_load_json (chain.p, empty.root);
    EXPECT_EQ (chain.write(), R"({"compressor_preset":1,"eq_preset":2,"reverb_preset":3,"de_esser_preset":0,"delay_preset":0})");
}

TEST (PolishJsonTest, IndicesChooseFactoryRecordsAndFailingOnesTheDefault)
{
    Chain chain;
    Json j (R"({"compressor_preset": 4, "de_esser_preset": 4, "eq_preset": 42000, "delay_preset": 3, "reverb_preset": 9})");
    // A failing value gives the section's default, here eq 2, rather than an error.
    EXPECT_EQ (preset_structs_read_index (j.root, "eq_preset", POLISH_SECTION_EQ), 2); // 42000 without its object
    polish_pipeline_load_json (chain.p, j.root);
    // Compressor 4 is the factory row with input gain 20.5.
    EXPECT_EQ (chain.p->compressor.input_gain, 20.5f);
    // De-esser slot 4 shares record 2, so the pipeline reports and writes 2, not the 4 it was
    // given.
    EXPECT_EQ (chain.p->deEsser.index, 2);
    EXPECT_EQ (chain.p->eq.index, 2);
    // Delay 3 is the factory row with tempo sync off.
    EXPECT_EQ (chain.p->delay.tempo_sync, 0);
    // Reverb 9 lies beyond its seven records and falls back to default 3.
    EXPECT_EQ (chain.p->reverb.index, 3);
    EXPECT_EQ (chain.write(), R"({"compressor_preset":4,"eq_preset":2,"reverb_preset":3,"de_esser_preset":2,"delay_preset":3})");
}

TEST (PolishJsonTest, CustomSectionsAreReadAndWrittenInOrder)
{
    Chain chain;
    Json in (polish_test::kCustomPolishJson);
    ASSERT_TRUE (preset_structs_check_polish (in.root));
    polish_pipeline_load_json (chain.p, in.root);
    EXPECT_EQ (chain.p->compressor.ratio, 2.5f);
    EXPECT_EQ (chain.p->deEsser.crossover_freq, 5000.0f);
    EXPECT_EQ (chain.p->eq.band7_gain, 4.0f);
    EXPECT_EQ (chain.p->delay.left_time_param, 0.25f);
    EXPECT_EQ (chain.p->reverb.pre_delay_ms, 25.0f);
    // The de-esser stage reports the custom index once a custom object has been loaded.
    EXPECT_EQ (chain.p->deEsserStage->index, POLISH_CUSTOM_PRESET);

    Json out (polish_pipeline_to_json (chain.p));
    // Each custom object follows its own index key, in the same section order as the indices.
    EXPECT_EQ (keysOf (out.root), (std::vector<std::string> { "compressor_preset", "custom_compressor_preset", "eq_preset",
                                                               "custom_eq_preset", "reverb_preset", "custom_reverb_preset",
                                                               "de_esser_preset", "custom_de_esser_preset", "delay_preset",
                                                               "custom_delay_preset" }));
    // Member order is fixed per section and differs from the field order of the factory tables
    // above.
    const std::vector<std::vector<std::string>> members = {
        { "enabled", "mode", "attack_sec", "hp_cutoff", "input_gain", "output_gain", "ratio", "wet_dry", "threshold_db",
          "auto_threshold_diff", "release" },
        { "enabled", "band1_gain", "band2_gain", "band3_gain", "band4_gain", "band5_gain", "band6_gain", "band7_gain",
          "high_shelf_freq", "high_shelf_boost", "low_cut_freq", "corrective_eq" },
        { "enabled", "damp", "mix", "room_size", "width", "pre_delay_ms" },
        { "enabled", "mode", "crossover_freq", "threshold_db", "ratio", "attack_time_sec", "release_time_sec",
          "voiced_sibilance_diff" },
        { "enabled", "tempo_sync", "duck", "pre_release_time_sec", "release_time_sec", "attack_time_sec", "threshold",
          "right_time_param", "right_fb_db", "left_time_param", "left_fb_db", "crossover_db", "wet_db", "dry_db" },
    };
    const char* customKeys[] = { "custom_compressor_preset", "custom_eq_preset", "custom_reverb_preset",
                                 "custom_de_esser_preset", "custom_delay_preset" };
    for (int32_t s = 0; s < 5; ++s)
        EXPECT_EQ (keysOf (cJSON_GetObjectItem (out.root, customKeys[s])), members[(size_t) s]) << customKeys[s];
    // Int fields are written as integers, floats as the float's value.
    const std::string text = out.print();
    // Int fields print as integers, e.g. "enabled":1 rather than 1.0.
    EXPECT_NE (text.find (R"("custom_compressor_preset":{"enabled":1,"mode":0,)"), std::string::npos) << text;
    const cJSON* attack = cJSON_GetObjectItem (cJSON_GetObjectItem (out.root, "custom_compressor_preset"), "attack_sec");
    // The float 0.01f is written as its own double value, which is not exactly 0.01, so reading it
    // back restores the same float.
    EXPECT_EQ (attack->valuedouble, (double) 0.01f);

    // Written, read back and written again: the same text.
    ASSERT_TRUE (preset_structs_check_polish (out.root));
    Chain again;
    polish_pipeline_load_json (again.p, out.root);
    EXPECT_EQ (again.write(), text);
}

TEST (PolishJsonTest, CustomEqTakesDefaultsForItsOptionalMembers)
{
    Chain chain;
    Json j (R"({"eq_preset": 42000, "custom_eq_preset": {"enabled": 1, "band1_gain": 0, "band2_gain": 0,
             "band3_gain": 0, "band4_gain": 0, "band5_gain": 0, "band6_gain": 0}})");
    polish_pipeline_load_json (chain.p, j.root);
    // Missing optional members take defaults: a custom low cut of 40, where factory record 0 has
    // 80.
    EXPECT_EQ (chain.p->eq.low_cut_freq, 40.0f);
    EXPECT_EQ (chain.p->eq.high_shelf_freq, 12000.0f);
    EXPECT_EQ (chain.p->eq.corrective_eq, 0.6f);
    EXPECT_EQ (chain.p->eq.band7_gain, 0.0f);
    Json factory (R"({"eq_preset": 0})");
    polish_pipeline_load_json (chain.p, factory.root);
    // Choosing a factory index afterwards replaces the custom values, so the custom defaults do
    // not persist.
    EXPECT_EQ (chain.p->eq.low_cut_freq, 80.0f);
}

TEST (PolishJsonTest, DelayAloneComesFromThePresetRoot)
{
    Chain chain;
    Json root (R"({"polish": {"delay_preset": 4, "compressor_preset": 3, "reverb_preset": 1}})");
    // Only the delay is read, from the "polish" member of the preset root; the compressor and
    // reverb keep their defaults 1 and 3.
    polish_pipeline_load_delay_json (chain.p, root.root);
    EXPECT_EQ (chain.p->stereoDelay->index, 4);
    EXPECT_EQ (chain.p->compressorIndex, 1);
    EXPECT_EQ (chain.p->reverbIndex, 3);
    Json bare (R"({"numVoices": 1})");
    // With no "polish" member the delay goes back to its default record 0 rather than keeping
    // record 4.
    polish_pipeline_load_delay_json (chain.p, bare.root); // no "polish": the default delay
    EXPECT_EQ (chain.p->stereoDelay->index, 0);
}
