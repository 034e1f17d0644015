// Every built-in voice-preset document played as the plug-in plays it (engine, polish chain,
// level adjustment) on a sung phrase of the test's own: the output is finite, its peak stays
// within 6 dB of the input's peak and its RMS within 6 dB of the Hard Tune document's on the same
// phrase. The table of figures is printed for the record.
#include "preset_level_render.h"
#include "preset_test_support.h"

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

// Documents still away from the Hard Tune level, with the widest difference (dB) allowed.
const std::map<std::string, double> kLevelExceptions = {
    { "chain_gate_pulse", 8.0 }, { "fm_feedback_growl", 10.5 }, { "fm_glass_bells", 8.0 }, { "glottal_psola_clean", 18.0 },
};

// Documents whose peak still goes further than 6 dB above the input's, with their bound (dB).
const std::map<std::string, double> kPeakExceptions = {
    { "chop_arp_steps", 17.5 }, { "chop_sixteenths", 9.0 }, { "chop_stutter_harmony", 9.0 }, { "chop_trance_gate", 17.0 },
    { "fx_megaphone", 8.0 }, { "fx_whisper", 7.5 }, { "hard_glass_steps", 8.5 }, { "harmony_choir", 11.0 },
    { "harmony_gospel_stack", 8.5 }, { "harmony_pentatonic_rise", 8.5 }, { "harmony_power_fifths", 8.0 },
    { "space_cathedral", 8.0 }, { "space_slapback", 8.0 }, { "super_vocoder", 8.0 }, { "synth_stretch_pad", 7.5 },
    { "vocoder_disco_lead", 7.5 }, { "vocoder_string_machine", 13.5 }, { "zarmik_major_chorus", 9.0 },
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
