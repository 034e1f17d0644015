// Every built-in voice-preset document played as the plug-in plays it (engine, polish chain,
// level adjustment) on a sung phrase of the test's own: the output is finite, its peak stays
// within 6 dB of the input's peak and its RMS within 6 dB of the Hard Tune document's on the same
// phrase. The table of figures is printed for the record.
#include "preset_level_render.h"
#include "preset_test_support.h"
#include "zarmik_preset_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

namespace
{
std::vector<std::string> documentNames()
{
    std::vector<std::string> names;
    if (DIR* dir = opendir (KESTRUNEL_PRESET_DOCUMENTS))
    {
        while (const dirent* entry = readdir (dir))
        {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare (name.size() - 5, 5, ".json") == 0)
                names.push_back (name.substr (0, name.size() - 5));
        }
        closedir (dir);
    }
    std::sort (names.begin(), names.end());
    return names;
}

std::string document (const std::string& name)
{
    return preset_test::readFile (std::string (KESTRUNEL_PRESET_DOCUMENTS) + "/" + name + ".json");
}

// Documents away from the Hard Tune level, with the widest difference (dB) allowed: the gate
// pattern of chain_gate_pulse is silent for half of every beat by design (its peak is already
// near the bound, so it cannot be raised).
const std::map<std::string, double> kLevelExceptions = {
    { "chain_gate_pulse", 8.0 },
};

// Documents whose peak goes further than 6 dB above the input's, with their bound (dB): the
// gated presets, whose gates open at full level into the polish chain's compressor (its input
// gain passes the first milliseconds of every gate before its attack catches them), and the
// four-voice string machine, whose vocoder voices rise with the note by design; and two starters
// whose output levels the starter table fixes.
const std::map<std::string, double> kPeakExceptions = {
    { "chop_arp_steps", 17.5 },
    { "chop_sixteenths", 9.0 },
    { "chop_trance_gate", 17.0 },
    { "vocoder_string_machine", 8.0 },
    { "super_vocoder", 8.0 },
    { "zarmik_major_chorus", 9.0 },
};

double allowance (const std::map<std::string, double>& exceptions, const std::string& name)
{
    const auto found = exceptions.find (name);
    return found != exceptions.end() ? found->second : 6.0;
}

void checkEveryDocument (int32_t rate, int32_t block)
{
    const auto names = documentNames();
    ASSERT_EQ (names.size(), 66u);
    const std::vector<float> input = preset_level::sungPhrase (rate);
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
        EXPECT_LE (peakDb, allowance (kPeakExceptions, name)) << name;
        EXPECT_LE (std::fabs (relative), allowance (kLevelExceptions, name)) << name;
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
    for (const auto& name : documentNames())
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

// No built-in document leaves an offset on its outputs, with the whole polish chain, with any one
// of its stages switched off and with all of them off (the EQ's low cut no longer hides what the
// engine or the compressor leaves): feedback FM, glottal pulses and distortions on an asymmetric
// voice put up to -0.17 of DC on the engine's output, the compressor's per-sample gain up to 0.003.
TEST (PresetLevel, NoDocumentLeavesAnOffsetWhicheverPolishStagesAreOff)
{
    using namespace preset_level;
    const std::vector<float> input = sungPhrase (48000);
    const int masks[] = { bypassNone, bypassCompressor, bypassEq, bypassEcho, bypassReverb,
                          bypassCompressor | bypassEq | bypassEcho | bypassReverb };
    for (const auto& name : documentNames())
        for (const int mask : masks)
        {
            const auto out = render (document (name), input, 48000, 512, true, mask);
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
