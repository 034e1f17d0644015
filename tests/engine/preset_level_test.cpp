// Every built-in voice-preset document played as the plug-in plays it (engine, polish chain,
// level adjustment) on three sung phrases of the test's own: the output is finite, its peak stays
// within 6 dB of the input's peak and its RMS within 6 dB of the Hard Tune document's on the same
// phrase. The table of figures is printed for the record. Tiny Voice's harmonics, an octave up,
// keep the input's levels.
#include "pitch_reference.h"
#include "preset_level_render.h"
#include "preset_test_support.h"
#include "polish_pipeline.h"
#include "preset_structs.h"
#include "voice_signals.h"
#include "zarmik_preset_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace
{
std::string document (const std::string& name)
{
    return preset_test::readFile (std::string (KESTRUNEL_PRESET_DOCUMENTS) + "/" + name + ".json");
}

/** Every document on the phrase: finite, peak within 6 dB of the input's, RMS within 6 dB of Hard
    Tune's. */
void checkEveryDocument (int32_t rate, int32_t block, std::vector<float> (*phrase) (int32_t) = preset_level::sungPhrase)
{
    const auto names = preset_level::documentNames (KESTRUNEL_PRESET_DOCUMENTS);
    ASSERT_EQ (names.size(), 66u);
    const std::vector<float> input = phrase (rate);
    double inputPeak = 0.0;
    for (float s : input)
        inputPeak = std::max (inputPeak, (double) std::fabs (s));

    const auto reference = preset_level::render (document ("hard_autotune"), input, rate, block);
    ASSERT_TRUE (reference.loaded);
    const double referenceDb = preset_level::measure (reference).rmsDb;
    std::printf ("%d Hz, Hard Tune RMS %.1f dBFS, input peak %.2f\n%-26s %8s %8s\n", rate, referenceDb, inputPeak,
                 "document", "RMS dB", "peak dB");
    for (const auto& name : names)
    {
        const auto out = preset_level::render (document (name), input, rate, block);
        ASSERT_TRUE (out.loaded) << name;
        const auto level = preset_level::measure (out);
        const double relative = level.rmsDb - referenceDb;
        const double peakDb = 20.0 * std::log10 (std::max (level.peak, 1e-12) / inputPeak);
        std::printf ("%-26s %+8.1f %+8.1f\n", name.c_str(), relative, peakDb);
        EXPECT_TRUE (level.finite) << name;
        EXPECT_LE (peakDb, 6.0) << name;
        EXPECT_LE (std::fabs (relative), 6.0) << name;
    }
}
} // namespace

TEST (PresetLevel, EveryDocumentAt48kHzIsLevelMatchedAndBounded)
{
    checkEveryDocument (48000, 512);
}

TEST (PresetLevel, EveryDocumentAt44kHzIsLevelMatchedAndBounded)
{
    checkEveryDocument (44100, 441);
}

// The second phrase: another voice, struck staccato notes, a swell and a hard final entry.
TEST (PresetLevel, EveryDocumentOnTheSecondPhraseIsLevelMatchedAndBounded)
{
    checkEveryDocument (44100, 441, preset_level::secondPhrase);
}

// A voice with hardly any crest (near a sine) under voices and effects with much: the chain's
// compressors follow the input's mean level, so without the peak ceiling keyed on the input
// synths, vocoders, stacks and reverbs came out 6-10 dB above this voice's peak.
// Its envelope falls 20-30 dB from the fundamental to the second harmonic: a voice that reads
// its partials' levels from the envelope far from where they came from (Tiny Voice, when its
// formants went down as its pitch went up an octave) lost the fundamental and came out 34 dB
// under Hard Tune.
TEST (PresetLevel, EveryDocumentOnANearSineVoiceIsLevelMatchedAndBounded)
{
    checkEveryDocument (44100, 441, preset_level::nearSinePhrase);
}

// Tiny Voice sings an octave up with the formants going up with the pitch: the output's harmonic
// k (at 2k times the pitch) has the level of the input's harmonic k, whatever the vowel. Two steady
// vowels on notes of the key (so the octave is exact), measured by a DFT at each harmonic; the
// harmonics within 30 dB of the strongest must keep their levels within 2 dB of one common offset
// (the pan law's), and that offset keeps the voice's level. When its formants went down instead,
// it kept little more than the fundamental of an open "a" and lost even that on a dark "oo" whose
// first formant sits on the fundamental (44 dB down).
TEST (PresetLevel, TinyVoiceKeepsEachHarmonicsLevelAnOctaveUp)
{
    struct Case
    {
        const char* name;
        double hz;
        std::vector<voice_signals::Formant> formants;
    };
    const Case cases[] = { { "dark oo on F4", 349.228, { { 360, 80 }, { 870, 80 }, { 2240, 120 } } },
                           { "open a on A3", 220.0, voice_signals::vowelA() } };
    constexpr int32_t rate = 44100;
    const size_t from = (size_t) (0.6 * rate), span = (size_t) (0.7 * rate);
    const auto db = [&] (const std::vector<float>& x, double hz)
    { return 20.0 * std::log10 (pitch_reference::dftAmplitude (x, from, span, rate, hz) + 1e-12); };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto input = voice_signals::sungVowel (std::vector<double> ((size_t) (1.5 * rate), c.hz), rate, c.formants, -18.0);
        const auto out = preset_level::render (document ("synth_tiny_voice"), input, rate, 441, false);
        ASSERT_TRUE (out.loaded);
        std::vector<double> in, shift;
        for (int k = 1; k <= 5; ++k)
        {
            in.push_back (db (input, k * c.hz));
            shift.push_back (db (out.left, 2 * k * c.hz) - in.back());
            std::printf ("%s harmonic %d: in %+.1f dB, out %+.1f dB\n", c.name, k, in.back(), in.back() + shift.back());
        }
        const size_t loudest = (size_t) (std::max_element (in.begin(), in.end()) - in.begin());
        const double strongest = in[loudest];
        EXPECT_LE (std::fabs (shift[loudest]), 6.0);
        for (size_t k = 0; k < in.size(); ++k)
            if (in[k] > strongest - 30.0)
                EXPECT_NEAR (shift[k], shift[loudest], 2.0) << "harmonic " << k + 1;
    }
}

// A document that passes the validator with every gain at its largest (output level, voice,
// noise, equaliser, harmonic, group, chorus, compressor and EQ gains): what plays is bounded, and
// the built-in documents keep every gain they name.
TEST (PresetLevel, StackedGainsOfAValidDocumentAreBounded)
{
    preset_test::Json doc = preset_test::parse (document ("harmony_third_above"));
    ASSERT_NE (doc, nullptr);
    cJSON* root = doc.get();
    preset_test::setNumber (root, "", "levelAdjustment", 48);
    for (const char* voice : { "voices/0", "voices/1" })
    {
        for (const char* key : { "voiceAdjustmentDb", "unvoicedGainDb", "hiPassNoiseGainDb" })
            preset_test::setNumber (root, voice, key, 48);
        std::string eq = "[48";
        for (int i = 1; i < 60; ++i)
            eq += ",48";
        preset_test::setRaw (root, voice, "eq", eq + "]");
    }
    preset_test::setNumber (root, "group1", "busGain", 48);
    preset_test::setNumber (root, "group1", "chorusEnabled", 1);
    preset_test::setNumber (root, "group1", "chorusWetMixLeftDb", 48);
    preset_test::setNumber (root, "group1", "chorusWetMixRightDb", 48);
    preset_test::setNumber (root, "polish", "compressor_preset", 42000);
    preset_test::setRaw (root, "polish", "custom_compressor_preset",
                         "{\"enabled\":1,\"mode\":0,\"attack_sec\":0.01,\"hp_cutoff\":100,\"input_gain\":48,\"output_gain\":48,"
                         "\"ratio\":1,\"wet_dry\":1,\"threshold_db\":0,\"auto_threshold_diff\":0,\"release\":0.1}");
    preset_test::setNumber (root, "polish", "eq_preset", 42000);
    preset_test::setRaw (root, "polish", "custom_eq_preset",
                         "{\"enabled\":1,\"band1_gain\":48,\"band2_gain\":48,\"band3_gain\":48,\"band4_gain\":48,"
                         "\"band5_gain\":48,\"band6_gain\":48,\"band7_gain\":48,\"high_shelf_boost\":48}");
    ASSERT_TRUE (preset_io_validate (root));

    const std::vector<float> input = preset_level::sungPhrase (48000);
    const auto out = preset_level::render (preset_test::print (root), input, 48000, 512);
    ASSERT_TRUE (out.loaded);
    const auto level = preset_level::measure (out);
    EXPECT_TRUE (level.finite);
    // Twelve dB of voice gains and the polish chain's own limits: bounded far below the +278 dBFS
    // the unbounded gains reached.
    std::printf ("every gain at its largest: peak %+.1f dBFS\n", 20.0 * std::log10 (level.peak));
    EXPECT_LT (20.0 * std::log10 (level.peak), 40.0);

    // The engine's preset holds the bounded values, so that a save stores what plays.
    preset_test::Engine e;
    ASSERT_TRUE (preset_io_load_preset (e.v, root));
    const VoicePreset* p = e.preset();
    EXPECT_LE (p->levelAdjustment + p->voices[0]->voiceAdjustmentDb + p->group1->busGain, PRESET_GAIN_LIMIT_DB + 1e-4f);
    EXPECT_LE (p->voices[1]->eq[5], PRESET_GAIN_LIMIT_DB);
    EXPECT_LE (p->group1->chorusWetMixLeftDb, PRESET_WET_LIMIT_DB);

    // Every built-in document's gains stay as written.
    for (const auto& name : preset_level::documentNames (KESTRUNEL_PRESET_DOCUMENTS))
    {
        preset_test::Json d = preset_test::parse (document (name));
        preset_test::Engine engine;
        ASSERT_TRUE (preset_io_load_preset (engine.v, d.get())) << name;
        const VoicePreset* q = engine.preset();
        EXPECT_FLOAT_EQ (q->levelAdjustment, (float) cJSON_GetObjectItem (d.get(), "levelAdjustment")->valuedouble) << name;
        const cJSON* voices = cJSON_GetObjectItem (d.get(), "voices");
        for (int32_t i = 0; i < cJSON_GetArraySize (voices); ++i)
        {
            const cJSON* v = cJSON_GetArrayItem (voices, i);
            EXPECT_FLOAT_EQ (q->voices[i]->voiceAdjustmentDb, (float) cJSON_GetObjectItem (v, "voiceAdjustmentDb")->valuedouble)
                << name;
            EXPECT_FLOAT_EQ (q->voices[i]->unvoicedGainDb, (float) cJSON_GetObjectItem (v, "unvoicedGainDb")->valuedouble) << name;
        }
    }
}

// No built-in document leaves an offset on its outputs, with the whole polish chain and with any
// one of its stages switched off (the EQ's low cut no longer hides what the engine or the
// compressor leaves): feedback FM and distortions on an asymmetric voice put up to -0.17 of DC on
// the engine's output, the compressor's per-sample gain up to 0.003. The documents are gone over in
// slices, each a test of its own: a pass over all of them costs a sanitizer build minutes.
class PresetLevelSlice : public ::testing::TestWithParam<int>
{
public:
    static constexpr int slices = 3;
};

TEST_P (PresetLevelSlice, NoDocumentLeavesAnOffsetWhicheverPolishStagesAreOff)
{
    using namespace preset_level;
    const std::vector<float> input = sungPhrase (48000);
    const std::vector<int> masks { bypassNone, bypassCompressor, bypassEq, bypassEcho, bypassReverb };
    const auto names = documentNames (KESTRUNEL_PRESET_DOCUMENTS);
    const size_t from = names.size() * (size_t) GetParam() / slices, to = names.size() * (size_t) (GetParam() + 1) / slices;
    for (size_t n = from; n < to; ++n)
    {
        const auto& name = names[n];
        // The engine sings each document once; each set of stages switched off has a chain of its own.
        const auto outs = renderEach (document (name), input, 48000, 512, true, masks);
        for (size_t m = 0; m < masks.size(); ++m)
        {
            const auto& out = outs[m];
            const int mask = masks[m];
            ASSERT_TRUE (out.loaded) << name;
            double left = 0.0, right = 0.0;
            for (size_t i = 0; i < out.left.size(); ++i)
            {
                left += out.left[i];
                right += out.right[i];
            }
            left /= (double) out.left.size();
            right /= (double) out.right.size();
            EXPECT_LT (std::fabs (left), 0.001) << name << ", stages off: " << mask;
            EXPECT_LT (std::fabs (right), 0.001) << name << ", stages off: " << mask;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Documents, PresetLevelSlice, ::testing::Range (0, PresetLevelSlice::slices));

// The chains that take one engine's output, each with its own stages switched off, sing what the
// document sings alone with those stages switched off, sample for sample (the offset check above
// has the engine sing each document once for all its sets of stages): an echo, a polished lead and
// a growl with feedback FM.
TEST (PresetLevel, ChainsBesideOneEngineSingAsTheDocumentAlone)
{
    using namespace preset_level;
    const std::vector<float> input = sungPhrase (48000);
    const std::vector<int> masks { bypassNone, bypassCompressor, bypassEq, bypassEcho, bypassReverb,
                                   bypassCompressor | bypassReverb };
    for (const char* name : { "space_dub_throw", "natural_pop_polish", "fm_feedback_growl" })
    {
        const auto outs = renderEach (document (name), input, 48000, 512, true, masks);
        ASSERT_EQ (outs.size(), masks.size());
        for (size_t m = 0; m < masks.size(); ++m)
        {
            const auto alone = render (document (name), input, 48000, 512, true, masks[m]);
            ASSERT_TRUE (alone.loaded && outs[m].loaded) << name;
            ASSERT_EQ (outs[m].left.size(), alone.left.size()) << name;
            size_t differing = 0;
            for (size_t i = 0; i < alone.left.size(); ++i)
                differing += (outs[m].left[i] != alone.left[i] || outs[m].right[i] != alone.right[i]) ? 1 : 0;
            EXPECT_EQ (differing, 0u) << name << ", stages off: " << masks[m];
        }
    }
}

namespace
{
/** A document whose polish sections are written out as custom sections with one field changed
    each (section's custom key, field, value); the delay is switched on. */
std::string withCustomPolish (const std::string& text, const std::vector<std::tuple<std::string, std::string, double>>& changes)
{
    preset_test::Json doc = preset_test::parse (text);
    PolishPipeline* chain = polish_pipeline_create (48000, nullptr);
    polish_pipeline_load_json (chain, cJSON_GetObjectItem (doc.get(), "polish"));
    struct Section
    {
        const char* index;
        const char* custom;
        cJSON* json;
    };
    DelaySettings delay = chain->delay;
    delay.enabled = 1;
    Section sections[] = {
        { "compressor_preset", "custom_compressor_preset", preset_structs_compressor_to_json (&chain->compressor) },
        { "eq_preset", "custom_eq_preset", preset_structs_eq_to_json (&chain->eq) },
        { "delay_preset", "custom_delay_preset", preset_structs_delay_to_json (&delay) },
        { "reverb_preset", "custom_reverb_preset", preset_structs_reverb_to_json (&chain->reverb) },
    };
    polish_pipeline_free (chain);
    for (const auto& [custom, field, value] : changes)
        for (auto& s : sections)
            if (custom == s.custom)
                cJSON_ReplaceItemInObjectCaseSensitive (s.json, field.c_str(), cJSON_CreateNumber (value));
    cJSON* polish = cJSON_GetObjectItem (doc.get(), "polish");
    for (auto& s : sections)
    {
        cJSON_ReplaceItemInObjectCaseSensitive (polish, s.index, cJSON_CreateNumber (POLISH_CUSTOM_PRESET));
        cJSON_DeleteItemFromObjectCaseSensitive (polish, s.custom);
        cJSON_AddItemToObject (polish, s.custom, s.json);
    }
    EXPECT_TRUE (preset_io_validate (doc.get()));
    return preset_test::print (doc.get());
}
} // namespace

// Every gain a document's polish sections can set, at the largest value the validator lets
// through, one at a time and all together (custom sections over two documents, one of them with
// its echo on): the delay's dry and echo gains are held as the compressor's and EQ's are, so that
// none of them plays louder than the loudest of those (before, +24 dB of dry or echo gain reached
// +18 to +23 dBFS, and everything together +33 dBFS).
TEST (PresetLevel, EveryPolishGainAtItsLargestIsBounded)
{
    using Change = std::tuple<std::string, std::string, double>;
    const std::vector<float> input = preset_level::sungPhrase (48000);
    const std::vector<Change> otherStages = {
        { "custom_compressor_preset", "input_gain", 48 }, { "custom_compressor_preset", "output_gain", 48 },
        { "custom_eq_preset", "band1_gain", 48 },         { "custom_eq_preset", "band4_gain", 48 },
        { "custom_eq_preset", "band7_gain", 48 },         { "custom_eq_preset", "high_shelf_boost", 48 },
        { "custom_reverb_preset", "mix", 1 },
    };
    const std::vector<Change> delay = {
        { "custom_delay_preset", "dry_db", 24 },    { "custom_delay_preset", "wet_db", 24 },
        { "custom_delay_preset", "left_fb_db", 1 }, { "custom_delay_preset", "right_fb_db", 1 },
        { "custom_delay_preset", "crossover_db", 1 },
    };
    // Each field alone over the document whose echo is on; everything together over both.
    for (const char* base : { "space_slapback", "hard_autotune" })
    {
        const auto peakDb = [&] (const std::vector<Change>& changes)
        {
            const auto level = preset_level::measure (preset_level::render (withCustomPolish (document (base), changes), input, 48000, 512));
            EXPECT_TRUE (level.finite) << base;
            return 20.0 * std::log10 (std::max (level.peak, 1e-12));
        };
        std::vector<Change> all = otherStages;
        all.insert (all.end(), delay.begin(), delay.end());
        const double together = peakDb (all);
        std::printf ("%s everything at its largest: peak %+.1f dBFS\n", base, together);
        EXPECT_LT (together, 12.0) << base;
        if (std::string (base) != "space_slapback")
            continue;
        double loudestOther = peakDb ({});
        std::printf ("%s as it is: peak %+.1f dBFS\n", base, loudestOther);
        for (const auto& change : otherStages)
        {
            const double peak = peakDb ({ change });
            std::printf ("%s %s at %g: peak %+.1f dBFS\n", base, std::get<1> (change).c_str(), std::get<2> (change), peak);
            loudestOther = std::max (loudestOther, peak);
        }
        for (const auto& change : delay)
        {
            const double peak = peakDb ({ change });
            std::printf ("%s %s at %g: peak %+.1f dBFS\n", base, std::get<1> (change).c_str(), std::get<2> (change), peak);
            EXPECT_LE (peak, loudestOther) << base << " " << std::get<1> (change);
        }
    }

    // The chain holds the bounded values, so that a save stores what plays.
    preset_test::Json doc = preset_test::parse (withCustomPolish (document ("space_slapback"), delay));
    PolishPipeline* chain = polish_pipeline_create (48000, nullptr);
    polish_pipeline_load_json (chain, cJSON_GetObjectItem (doc.get(), "polish"));
    EXPECT_EQ (chain->delay.dry_db, POLISH_DELAY_GAIN_LIMIT_DB);
    EXPECT_EQ (chain->delay.wet_db, POLISH_DELAY_GAIN_LIMIT_DB);
    chain->delay.dry_db = chain->delay.wet_db = -60.0f;
    polish_pipeline_load_delay_json (chain, doc.get());
    EXPECT_EQ (chain->delay.dry_db, POLISH_DELAY_GAIN_LIMIT_DB);
    EXPECT_EQ (chain->delay.wet_db, POLISH_DELAY_GAIN_LIMIT_DB);
    polish_pipeline_free (chain);
}
