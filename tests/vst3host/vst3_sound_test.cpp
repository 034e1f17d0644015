// Every built-in sound and every hostile signal, through the built VST3 bundle as a DAW runs it:
// each preset document restored as a project's state chunk, a sung phrase rendered in 512-sample
// blocks, and its level held against the Hard Tune starter's.
#include "plugin_host.h"
#include "signal_lag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

using namespace KestrunelHost;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run the plug-in many times slower: a shorter phrase with the same notes.
constexpr double phraseSeconds = 5.0;
#else
constexpr double phraseSeconds = 20.0;
#endif
constexpr int blockSize = 512;

double dB (double gain) { return 20.0 * std::log10 (std::max (gain, 1.0e-12)); }

/** The phrase scaled so that its peak is 0.5 (−6 dBFS). */
std::vector<float> scaledToPeakOfHalf (std::vector<float> out)
{
    float peak = 0.0f;
    for (float s : out)
        peak = std::max (peak, std::abs (s));
    for (auto& s : out)
        s *= 0.5f / peak;
    return out;
}

/** A sung phrase of our own: a voiced source (harmonics falling with a tilt, two formants that
    move between /a/, /e/, /i/, /o/ and /u/), notes of a minor-pentatonic line that glide into
    each other with delayed vibrato, short breaths between the phrases with a little breath
    noise. Peak −6 dBFS; RMS about −18.8 dBFS. */
std::vector<float> sungPhrase (double rate, double seconds)
{
    struct Note
    {
        double midi;
        double length; // seconds
        int vowel;
        double loudness;
    };
    const Note notes[] = {
        { 57, 0.55, 0, 0.39 }, { 60, 0.45, 1, 0.47 }, { 62, 0.9, 0, 0.62 }, { -1, 0.25, 0, 0 }, { 64, 0.5, 2, 0.43 },
        { 67, 0.7, 3, 1.0 }, { 64, 0.4, 0, 0.47 }, { 62, 1.1, 4, 0.35 }, { -1, 0.3, 0, 0 }, { 69, 0.6, 0, 0.7 },
        { 67, 0.45, 2, 0.47 }, { 64, 0.5, 1, 0.39 }, { 62, 0.4, 3, 0.35 }, { 60, 1.2, 0, 0.31 }, { -1, 0.35, 0, 0 },
    };
    const double formants[5][2] = { { 730, 1090 }, { 530, 1840 }, { 300, 2250 }, { 570, 840 }, { 330, 870 } };

    const int total = (int) (seconds * rate);
    std::vector<float> out ((size_t) total, 0.0f);
    std::mt19937 random (4242);
    double phase = 0.0, f0 = 220.0, level = 0.0;
    double f1 = formants[0][0], f2 = formants[0][1];
    size_t noteIndex = 0;
    double noteStart = 0.0;
    for (int i = 0; i < total; ++i)
    {
        const double t = i / rate;
        while (t - noteStart >= notes[noteIndex].length)
        {
            noteStart += notes[noteIndex].length;
            noteIndex = (noteIndex + 1) % std::size (notes);
        }
        const auto& note = notes[noteIndex];
        const double inNote = t - noteStart;
        const bool sung = note.midi > 0;
        if (sung)
        {
            // Glide (time constant 40 ms) towards the note, vibrato after 250 ms.
            const double target = 440.0 * std::pow (2.0, (note.midi - 69.0) / 12.0);
            f0 += (target - f0) * (1.0 - std::exp (-1.0 / (0.04 * rate)));
            f1 += (formants[note.vowel][0] - f1) * (1.0 - std::exp (-1.0 / (0.05 * rate)));
            f2 += (formants[note.vowel][1] - f2) * (1.0 - std::exp (-1.0 / (0.05 * rate)));
        }
        const double vibratoDepth = sung ? 0.35 * juce::jlimit (0.0, 1.0, (inNote - 0.25) / 0.3) : 0.0;
        const double f = f0 * std::pow (2.0, vibratoDepth * std::sin (2.0 * M_PI * 5.6 * t) / 12.0);
        phase = std::fmod (phase + f / rate, 1.0);
        // Each note swells and fades a little around its own loudness.
        const double swell = sung ? note.loudness * (0.75 + 0.25 * std::sin (M_PI * inNote / note.length)) : 0.0;
        level += (swell - level) * (1.0 - std::exp (-1.0 / (0.03 * rate)));

        double voiced = 0.0;
        for (int k = 1; k * f < std::min (5000.0, 0.45 * rate); ++k)
        {
            const double h = k * f;
            const double formant = 1.0 / (1.0 + std::pow ((h - f1) / 90.0, 2.0)) + 0.5 / (1.0 + std::pow ((h - f2) / 120.0, 2.0));
            voiced += std::pow ((double) k, -1.1) * (0.25 + formant) * std::sin (2.0 * M_PI * k * phase + 0.7 * k * k);
        }
        const double breath = (random() / 4294967296.0 - 0.5) * (sung ? 0.02 : 0.04);
        out[(size_t) i] = (float) (level * voiced + breath);
    }

    return scaledToPeakOfHalf (std::move (out));
}

/** The last of the notes sounding at t seconds into a pass, or null. */
template <typename Note, size_t count>
const Note* noteAt (const Note (&notes)[count], double t)
{
    const Note* sounding = nullptr;
    for (const auto& n : notes)
        if (t >= n.start && t < n.start + n.length)
            sounding = &n;
    return sounding;
}

/** Three two-pole formant resonators in cascade, each with unit gain at 0 Hz. */
struct FormantResonators
{
    double y1[3] = {}, y2[3] = {};

    double process (double x, const double (&frequencies)[3], const double (&bandwidths)[3], double rate)
    {
        for (int m = 0; m < 3; ++m)
        {
            const double r = std::exp (-M_PI * bandwidths[m] / rate);
            const double a1 = -2.0 * r * std::cos (2.0 * M_PI * frequencies[m] / rate), a2 = r * r;
            const double y = (1.0 + a1 + a2) * x - a1 * y1[m] - a2 * y2[m];
            y2[m] = y1[m];
            y1[m] = y;
            x = y;
        }
        return x;
    }
};

/** A second phrase of another voice and shape: a voice built the way a throat builds it (a
    glottal pulse train, every harmonic in cosine phase at the closure and falling 9 dB per
    octave, through three formant resonators that glide between /a/, /e/ and /o/), so its
    waveform peaks 6 to 8 dB above its RMS as a sung voice does. Four detached notes struck in
    12 ms after silence, a swell from 14 dB down on a held note with vibrato, a legato run down
    and a last note entered in 5 ms that fades; the 4.6 s pass repeats. Peak -6 dBFS; RMS about
    -20.3 dBFS. */
std::vector<float> secondPhrase (double rate, double seconds)
{
    struct Note
    {
        double start, length; // seconds into the pass
        double midi;
        double onset;         // seconds to full loudness; 0 for a legato note
        double fromDb, toDb;  // loudness at its start and end
        int vowel;
    };
    // One pass of 4.6 s.
    const Note notes[] = {
        { 0.15, 0.18, 52, 0.012, -2, -3, 0 }, { 0.43, 0.18, 55, 0.012, -4, -5, 1 },
        { 0.71, 0.18, 57, 0.012, -3, -4, 0 }, { 0.99, 0.22, 60, 0.012, 0, -1, 2 },
        { 1.40, 1.20, 62, 0.06, -14, 0, 0 },
        { 2.85, 0.16, 60, 0.02, -3, -3, 1 }, { 3.01, 0.16, 57, 0.0, -3, -4, 1 }, { 3.17, 0.16, 55, 0.0, -4, -4, 2 },
        { 3.33, 0.16, 52, 0.0, -4, -5, 2 }, { 3.49, 0.20, 50, 0.0, -5, -6, 0 },
        { 3.95, 0.60, 55, 0.005, -1, -12, 2 },
    };
    const double period = 4.6;
    const double formants[3][3] = { { 730, 1090, 2440 }, { 530, 1840, 2480 }, { 570, 840, 2410 } }; // /a/ /e/ /o/
    const double bandwidths[3] = { 80, 90, 120 };
    const int total = (int) (seconds * rate);
    std::vector<double> source ((size_t) total, 0.0);
    std::vector<int> vowelAt ((size_t) total, -1);
    double phase = 0.0, f0 = 330.0;
    for (int i = 0; i < total; ++i)
    {
        const double t = std::fmod (i / rate, period);
        const Note* note = noteAt (notes, t);
        if (note == nullptr)
            continue;
        const double inNote = t - note->start;
        const double target = 440.0 * std::pow (2.0, (note->midi - 69.0) / 12.0);
        f0 += (target - f0) * (1.0 - std::exp (-1.0 / (0.02 * rate)));
        const double vibrato = 0.5 * juce::jlimit (0.0, 1.0, (inNote - 0.3) / 0.3) * std::sin (2.0 * M_PI * 5.5 * inNote);
        const double f = f0 * std::pow (2.0, vibrato / 12.0);
        phase = std::fmod (phase + f / rate, 1.0);
        const double onset = note->onset > 0.0 ? std::min (1.0, inNote / note->onset) : 1.0;
        const double release = std::min (1.0, (note->length - inNote) / 0.015);
        const double db = note->fromDb + (note->toDb - note->fromDb) * inNote / note->length;
        // The glottal excitation as the voice radiates it: every harmonic in cosine phase at the
        // closure, falling 9 dB per octave.
        double s = 0.0;
        for (int k = 1; k * f < 0.45 * rate && k * f < 8000.0; ++k)
            s += std::cos (2.0 * M_PI * k * phase) / (k * std::sqrt ((double) k));
        source[(size_t) i] = s * std::pow (10.0, db / 20.0) * onset * release;
        vowelAt[(size_t) i] = note->vowel;
    }
    // Three formant resonators (unit gain at 0 Hz) that glide between the vowels.
    std::vector<float> out ((size_t) total, 0.0f);
    double fr[3] = { formants[0][0], formants[0][1], formants[0][2] };
    FormantResonators resonators;
    std::mt19937 random (9090);
    for (int i = 0; i < total; ++i)
    {
        const int v = vowelAt[(size_t) i];
        if (v >= 0)
            for (int m = 0; m < 3; ++m)
                fr[m] += (formants[v][m] - fr[m]) * (1.0 - std::exp (-1.0 / (0.03 * rate)));
        const double x = resonators.process (source[(size_t) i], fr, bandwidths, rate);
        const double breath = v >= 0 ? (random() / 4294967296.0 - 0.5) * 0.004 : 0.0;
        out[(size_t) i] = (float) (x + breath);
    }
    return scaledToPeakOfHalf (std::move (out));
}

/** A third voice with hardly any crest: an alto holding /i/ and /u/ around F4 with her first
    formant tuned onto her fundamental (as sopranos and altos do on high notes) over a dark source
    (12 dB per octave), so that the fundamental stands 20 dB or more above every other harmonic
    and the waveform peaks only about 3 dB above its RMS, near a sine. Six notes with vibrato, a
    little off their pitches, the loudest entered 8 ms after the start, a breath after the third;
    the 3.4 s pass repeats. Peak -6 dBFS. */
std::vector<float> nearSinePhrase (double rate, double seconds)
{
    struct Note
    {
        double start, length, midi, db;
        bool ee; // /i/, else /u/
    };
    const Note notes[] = {
        { 0.008, 0.5, 65, 0, true },      { 0.508, 0.5, 67.1, -1.5, false }, { 1.008, 0.5, 68.9, -3, true },
        { 1.658, 0.5, 65.05, 0, false }, { 2.158, 0.5, 64, -1.5, true },    { 2.658, 0.5, 66.95, -3, false },
    };
    const double period = 3.4;
    const int total = (int) (seconds * rate);
    std::vector<float> out ((size_t) total, 0.0f);
    double phase = 0.0;
    FormantResonators resonators;
    for (int i = 0; i < total; ++i)
    {
        const double t = std::fmod (i / rate, period);
        const Note* note = noteAt (notes, t);
        double x = 0.0, f = 350.0;
        if (note != nullptr)
        {
            const double inNote = t - note->start;
            f = 440.0 * std::pow (2.0, (note->midi - 69.0 + 0.25 * std::sin (2.0 * M_PI * 5.0 * inNote)) / 12.0);
            phase = std::fmod (phase + f / rate, 1.0);
            const double fade = std::min ({ 1.0, inNote / 0.01, (note->length - inNote) / 0.01 });
            for (int k = 1; k * f < 0.45 * rate && k * f < 8000.0; ++k)
                x += std::sin (2.0 * M_PI * k * phase) / (double) (k * k);
            x *= std::pow (10.0, note->db / 20.0) * fade;
        }
        // Resonators (unit gain at 0 Hz): the first on the fundamental, the others the vowel's.
        const bool ee = note == nullptr || note->ee;
        const double formants[3] = { f, ee ? 2300.0 : 870.0, ee ? 3000.0 : 2240.0 };
        const double bandwidths[3] = { 60, 100, 150 };
        out[(size_t) i] = (float) resonators.process (x, formants, bandwidths, rate);
    }
    return scaledToPeakOfHalf (std::move (out));
}

/** The loudest 50 ms stretch's peak over its RMS, in dB. */
double crestOfLoudestStretch (const std::vector<float>& x, double rate)
{
    const auto w = (size_t) (0.05 * rate);
    double loudest = 0.0, peak = 0.0;
    for (size_t from = 0; from + w <= x.size(); from += w / 2)
    {
        double sum = 0.0, p = 0.0;
        for (size_t i = from; i < from + w; ++i)
        {
            sum += (double) x[i] * x[i];
            p = std::max (p, (double) std::abs (x[i]));
        }
        if (sum > loudest)
        {
            loudest = sum;
            peak = p;
        }
    }
    return dB (peak) - 10.0 * std::log10 (std::max (loudest / (double) w, 1.0e-24));
}

double peakOf (const std::vector<float>& x, size_t from = 0)
{
    double peak = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        peak = std::max (peak, (double) std::abs (x[i]));
    return peak;
}

double rmsOf (const std::vector<float>& x, size_t from = 0)
{
    double sum = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        sum += (double) x[i] * x[i];
    return std::sqrt (sum / (double) std::max<size_t> (1, x.size() - from));
}

void settleMessages (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

/** Plays the mono signal (both input channels) through the plug-in in blocks of the given sizes,
    in order, the last one repeated to the end; per sample the louder output channel (a stereo
    sound may lean to either side), NaN where either is not finite. */
std::vector<float> renderInBlocks (juce::AudioPluginInstance& plugin, const std::vector<float>& input,
                                   const std::vector<int>& sizes)
{
    const int longest = *std::max_element (sizes.begin(), sizes.end());
    juce::AudioBuffer<float> buffer (2, longest);
    juce::MidiBuffer midi;
    std::vector<float> out;
    out.reserve (input.size());
    size_t next = 0;
    for (size_t done = 0; done < input.size();)
    {
        const int n = (int) std::min<size_t> ((size_t) sizes[std::min (next++, sizes.size() - 1)], input.size() - done);
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, n);
        for (int ch = 0; ch < 2; ++ch)
            std::copy (input.begin() + (long) done, input.begin() + (long) done + n, block.getWritePointer (ch));
        plugin.processBlock (block, midi);
        for (int i = 0; i < n; ++i)
        {
            const float l = block.getSample (0, i), r = block.getSample (1, i);
            out.push_back (std::isfinite (l) && std::isfinite (r) ? (std::abs (l) >= std::abs (r) ? l : r) : NAN);
        }
        done += (size_t) n;
    }
    return out;
}

/** The same in 512-sample blocks. */
std::vector<float> render (juce::AudioPluginInstance& plugin, const std::vector<float>& input)
{
    return renderInBlocks (plugin, input, { blockSize });
}

struct Figures
{
    bool finite = true;
    double peakDb = 0.0;
    double rmsDb = 0.0;
};

Figures measure (const std::vector<float>& out, double rate)
{
    Figures f;
    for (float s : out)
        f.finite = f.finite && std::isfinite (s);
    // The first half second holds the fade-in and the engine's latency.
    const auto from = (size_t) (0.5 * rate);
    f.peakDb = dB (peakOf (out));
    f.rmsDb = dB (rmsOf (out, from));
    return f;
}

std::unique_ptr<juce::AudioPluginInstance> preparedInstance (double rate)
{
    juce::String error;
    auto plugin = createInstance (rate, blockSize, error);
    EXPECT_NE (plugin, nullptr) << error;
    if (plugin != nullptr)
    {
        plugin->prepareToPlay (rate, blockSize);
        settleMessages (50);
    }
    return plugin;
}

Figures renderPreset (double rate, const juce::String& uid, const std::vector<float>& phrase)
{
    auto plugin = preparedInstance (rate);
    if (plugin == nullptr)
        return { false, 0.0, 0.0 };
    restoreComponentState (*plugin, factoryPresetChunk (uid));
    settleMessages (20);
    const auto figures = measure (render (*plugin, phrase), rate);
    plugin->releaseResources();
    return figures;
}

/** The test's three sung phrases. */
std::vector<float> phraseFor (int which, double rate)
{
    if (which == 2)
        return nearSinePhrase (rate, phraseSeconds);
    return which == 0 ? sungPhrase (rate, phraseSeconds) : secondPhrase (rate, phraseSeconds);
}
} // namespace

// Each rate and phrase goes over the documents in slices, each a test of its own: a pass over all
// of them, a fresh instance each, costs a sanitizer build minutes.
constexpr int documentSlices = 4;

class EveryBuiltInSound : public ::testing::TestWithParam<std::tuple<double, int, int>>
{
public:
    static std::string name (const ::testing::TestParamInfo<ParamType>& info)
    {
        const auto [rate, which, slice] = info.param;
        return std::to_string ((int) rate) + "Hz_phrase" + std::to_string (which + 1) + "_slice" + std::to_string (slice + 1);
    }
};

// Each of the built-in preset documents, restored as a project, sings each phrase: the output is
// finite, its peak at most 6 dB above the phrase's and its level within 6 dB of Hard Tune's.
TEST_P (EveryBuiltInSound, IsFiniteBoundedAndLevelMatched)
{
    const double rate = std::get<0> (GetParam());
    const int which = std::get<1> (GetParam());
    const int slice = std::get<2> (GetParam());
    const auto phrase = phraseFor (which, rate);
    const double inputPeakDb = dB (peakOf (phrase));
    ASSERT_NEAR (inputPeakDb, -6.0, 0.05);
    // The whole first phrase sits at −18.8 dBFS RMS, its shorter opening about 1.3 dB louder; the
    // second at about −20.3 dBFS; the third peaks at most 3.5 dB above its RMS where it is loudest.
    if (which == 2)
        ASSERT_LT (crestOfLoudestStretch (phrase, rate), 3.5);
    else
        ASSERT_NEAR (dB (rmsOf (phrase)), which == 1 ? -20.3 : phraseSeconds >= 20.0 ? -18.8 : -17.5, 0.5);

    const auto reference = renderPreset (rate, "hard_autotune", phrase);
    ASSERT_TRUE (reference.finite);

    auto files = juce::File (KESTRUNEL_PRESETS_DIR).findChildFiles (juce::File::findFiles, false, "*.json");
    files.sort();
    ASSERT_EQ (files.size(), 66);

    std::ostringstream table;
    table << std::fixed << std::setprecision (1) << "\n" << rate / 1000.0 << " kHz, phrase " << which + 1 << ", slice "
          << slice + 1 << " of " << documentSlices << ", "
          << phraseSeconds << " s (peak " << inputPeakDb << " dBFS, RMS " << dB (rmsOf (phrase)) << " dBFS); Hard Tune RMS "
          << reference.rmsDb << " dBFS\n" << std::left << std::setw (26) << "preset" << std::right << std::setw (9)
          << "peak" << std::setw (9) << "RMS" << std::setw (9) << "vs HT" << "\n";
    const int from = files.size() * slice / documentSlices, to = files.size() * (slice + 1) / documentSlices;
    for (int i = from; i < to; ++i)
    {
        const auto uid = files[i].getFileNameWithoutExtension();
        SCOPED_TRACE (uid);
        const auto f = renderPreset (rate, uid, phrase);
        const double relative = f.rmsDb - reference.rmsDb;
        table << std::left << std::setw (26) << uid << std::right << std::setw (9) << f.peakDb << std::setw (9) << f.rmsDb
              << std::setw (9) << relative << "\n";

        EXPECT_TRUE (f.finite);
        EXPECT_LE (f.peakDb, inputPeakDb + 6.0);
        EXPECT_GE (relative, -6.0);
        EXPECT_LE (relative, 6.0);
    }
    std::cout << table.str() << std::flush;
}

INSTANTIATE_TEST_SUITE_P (HostRatesAndPhrases, EveryBuiltInSound,
                          ::testing::Combine (::testing::Values (44100.0, 96000.0), ::testing::Values (0, 1),
                                              ::testing::Range (0, documentSlices)),
                          EveryBuiltInSound::name);
// The near-sine voice at one rate: its peaks reach the engine's chain the same way at every rate,
// and each pass over every document costs a sanitizer build minutes.
INSTANTIATE_TEST_SUITE_P (NearSineVoice, EveryBuiltInSound,
                          ::testing::Combine (::testing::Values (44100.0), ::testing::Values (2),
                                              ::testing::Range (0, documentSlices)),
                          EveryBuiltInSound::name);

//==============================================================================
// A fresh instance sings its sound with that sound's own knob values from the first block, and a
// project restored right after the preparation sings the restored sound from its first block:
// rendered at once, without giving the plug-in's message thread a moment, each renders the same
// bits as an instance that was given one (which is how every other test here runs it).
TEST (SoundFromTheFirstBlock, IsTheSameWhenTheHostRendersAtOnce)
{
    constexpr double rate = 48000.0;
    const auto phrase = sungPhrase (rate, 1.5);

    struct Case
    {
        const char* what;
        const char* restoredPreset; // null: the fresh instance's own sound
    };
    const Case cases[] = { { "a fresh instance", nullptr }, { "a project restored right after the preparation", "chop_sixteenths" } };
    std::vector<float> fresh;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<float> outputs[2];
        for (const bool givenAMoment : { false, true })
        {
            juce::String error;
            auto plugin = createInstance (rate, blockSize, error);
            ASSERT_NE (plugin, nullptr) << error;
            plugin->prepareToPlay (rate, blockSize);
            if (givenAMoment)
                settleMessages (200);
            if (c.restoredPreset != nullptr)
            {
                restoreComponentState (*plugin, factoryPresetChunk (c.restoredPreset));
                if (givenAMoment)
                    settleMessages (200);
            }
            outputs[givenAMoment ? 1 : 0] = render (*plugin, phrase);
            plugin->releaseResources();
        }
        EXPECT_GT (rmsOf (outputs[1], (size_t) (0.5 * rate)), 0.01);
        EXPECT_TRUE (outputs[0] == outputs[1]) << "the message thread's timing changed the sound";
        if (c.restoredPreset == nullptr)
            fresh = outputs[1];
        else
            EXPECT_FALSE (outputs[1] == fresh) << "the restored sound is the fresh instance's";
    }
}

//==============================================================================
namespace
{
struct HostileSignal
{
    const char* name;
    std::vector<float> samples;
};

std::vector<HostileSignal> hostileSignals (double rate)
{
    const int n = (int) (0.6 * rate);
    std::vector<HostileSignal> signals;
    signals.push_back ({ "silence", std::vector<float> ((size_t) n, 0.0f) });
    signals.push_back ({ "DC", std::vector<float> ((size_t) n, 0.9f) });

    std::vector<float> square ((size_t) n), noise ((size_t) n), sine ((size_t) n);
    juce::Random random (77);
    for (int i = 0; i < n; ++i)
    {
        square[(size_t) i] = std::fmod (i * 220.0 / rate, 1.0) < 0.5 ? 1.0f : -1.0f;
        noise[(size_t) i] = random.nextFloat() * 2.0f - 1.0f;
        sine[(size_t) i] = 0.9f * (float) std::sin (2.0 * M_PI * 0.45 * i);
    }
    signals.push_back ({ "full-scale square", square });
    signals.push_back ({ "full-scale noise", noise });
    signals.push_back ({ "sine at 0.45 x rate", sine });

    auto voice = sungPhrase (rate, 0.6 * 2.0);
    voice.resize ((size_t) n);
    auto clipped = voice;
    for (auto& s : clipped)
        s = juce::jlimit (-1.0f, 1.0f, 8.0f * s);
    signals.push_back ({ "clipped voice", clipped });

    auto broken = voice;
    for (size_t i = 100; i < broken.size(); i += 997)
        broken[i] = (i / 997) % 3 == 0 ? NAN : ((i / 997) % 3 == 1 ? INFINITY : -INFINITY);
    signals.push_back ({ "voice with NaN and infinite samples", broken });
    return signals;
}

double finitePeak (const std::vector<float>& x)
{
    double peak = 0.0;
    for (float s : x)
        if (std::isfinite (s))
            peak = std::max (peak, (double) std::abs (s));
    return peak;
}
} // namespace

class HostileSignals : public ::testing::TestWithParam<double>
{
};

// Whatever a host feeds the default sound, at every host rate: the output is finite and never
// more than 6 dB above the input's peak (silence stays silent).
TEST_P (HostileSignals, OutputIsFiniteAndNeverMoreThan6dBAboveTheInput)
{
    const double rate = GetParam();
    auto plugin = preparedInstance (rate);
    ASSERT_NE (plugin, nullptr);
    for (const auto& signal : hostileSignals (rate))
    {
        SCOPED_TRACE (signal.name);
        // Each signal starts from a fresh engine, as after a transport restart.
        plugin->releaseResources();
        plugin->prepareToPlay (rate, blockSize);
        const auto out = render (*plugin, signal.samples);
        bool finite = true;
        for (float s : out)
            finite = finite && std::isfinite (s);
        EXPECT_TRUE (finite);
        const double inputPeak = finitePeak (signal.samples);
        EXPECT_LE (peakOf (out), 2.0 * inputPeak + 1.0e-6) << "input peak " << inputPeak;
    }
    plugin->releaseResources();
}

INSTANTIATE_TEST_SUITE_P (HostRates, HostileSignals,
                          ::testing::Values (22050.0, 24000.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0));

//==============================================================================
class LatencyWhateverTheBlocks : public ::testing::TestWithParam<double>
{
};

// The voice comes out exactly the reported latency behind the input, whatever sizes the host's
// blocks have and however they follow each other: the same prepared size throughout, one block
// cut short (as at a loop point or an automation change), sizes that vary every block, blocks
// longer than the engine takes in one go that are no multiple of its longest run, and a block
// size whose engine block at 88.2 to 192 kHz is a whole number of hops. The lag is measured on
// the no_effect sound by cross-correlation in windows after the short block.
TEST_P (LatencyWhateverTheBlocks, OutputLagIsTheReportedLatencyThroughout)
{
    const double rate = GetParam();
    const int factor = rate > 100000.0 ? 4 : (rate > 50000.0 ? 2 : 1);
    const auto shortAt = (size_t) (0.2 * rate);
    std::vector<int> oneShort ((size_t) (shortAt / 512), 512);
    oneShort.push_back (100);
    oneShort.push_back (512);
    std::vector<int> varying;
    std::mt19937 random (31);
    for (size_t total = 0; total < (size_t) (2.0 * rate); total += (size_t) varying.back())
        varying.push_back (1 + (int) (random() % 512));

    const struct
    {
        const char* name;
        int prepared;
        std::vector<int> sizes;
    } cases[] = {
        { "fixed 512", 512, { 512 } },
        { "one short block", 512, oneShort },
        { "random sizes", 512, varying },
        { "16641", 16641, { 16641 } },
        { "fixed 1020", 1020, { 1020 } },
    };

    // The voice settles in the engine over the first 0.2 s; from then on every window counts.
    const double windows[][2] = { { 0.3, 0.6 }, { 0.6, 0.9 }, { 0.9, 1.2 } };
    const auto phrase = sungPhrase (rate, 1.4);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        auto plugin = createInstance (rate, c.prepared, error);
        ASSERT_NE (plugin, nullptr) << error;
        const int latency = prepareAndReadLatency (*plugin, rate, c.prepared);
        ASSERT_GT (latency, 0);
        restoreComponentState (*plugin, factoryPresetChunk ("no_effect"));
        settleMessages (20);

        const auto out = renderInBlocks (*plugin, phrase, c.sizes);
        // Far enough to see a lag of the latency plus the engine's longest hop (1024 samples at
        // the engine rate).
        const int maxLag = latency + 1200 * factor;
        for (const auto& w : windows)
        {
            const int lag = KestrunelTest::bestLag (phrase, out, (size_t) (w[0] * rate), (size_t) (w[1] * rate), maxLag, factor);
            std::cout << rate / 1000.0 << " kHz, " << c.name << ", " << w[0] << "-" << w[1] << " s: lag " << lag
                      << ", reported " << latency << std::endl;
            // The sound's own filters lean its best match a few engine samples early (3 at
            // 48 kHz, 5 to 7 host samples at 96 kHz); a lost or extra hop is hundreds.
            EXPECT_NEAR (lag, latency, 4 * factor) << "window " << w[0] << " s";
        }
        plugin->releaseResources();
    }
}

INSTANTIATE_TEST_SUITE_P (HostRates, LatencyWhateverTheBlocks,
                          ::testing::Values (22050.0, 24000.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0));

// Three samples at the largest finite float once overflowed the anti-alias filter at 88.2 to
// 192 kHz and the output stayed silent for good. At every rate, after a burst of them in the
// middle of a phrase, the voice is back within one engine frame after the latency, at the level
// the same phrase has without the burst.
TEST_P (HostileSignals, VoiceRecoversWithinAFrameAfterFloatMaxima)
{
    const double rate = GetParam();
    const auto phrase = sungPhrase (rate, 1.2);
    auto burst = phrase;
    const auto at = (size_t) (0.5 * rate);
    for (size_t i = at; i < at + 3; ++i)
        burst[i] = std::numeric_limits<float>::max();

    std::vector<float> outputs[2];
    int latency = 0;
    for (int run = 0; run < 2; ++run)
    {
        juce::String error;
        auto plugin = createInstance (rate, blockSize, error);
        ASSERT_NE (plugin, nullptr) << error;
        latency = prepareAndReadLatency (*plugin, rate, blockSize);
        outputs[run] = render (*plugin, run == 0 ? phrase : burst);
        plugin->releaseResources();
    }
    for (float s : outputs[1])
        ASSERT_TRUE (std::isfinite (s));

    // An engine frame lasts 1024 samples at 44.1 kHz, a little less at the other engine rates.
    const auto recovered = at + 3 + (size_t) latency + (size_t) (1024.0 / 44100.0 * rate);
    for (const double seconds : { 0.05, 0.3 })
    {
        const auto to = recovered + (size_t) (seconds * rate);
        const auto window = [&] (const std::vector<float>& x) { return std::vector<float> (x.begin() + (long) recovered, x.begin() + (long) to); };
        const double clean = dB (rmsOf (window (outputs[0]))), after = dB (rmsOf (window (outputs[1])));
        EXPECT_GT (clean, -40.0);
        EXPECT_NEAR (after, clean, 3.0) << seconds << " s after recovering";
    }
}
