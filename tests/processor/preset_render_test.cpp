// The built-in presets as a user hears them: each embedded document is loaded into a processor
// prepared at 48 kHz the way the browser loads it, and a synthetic sung voice is played through
// it. What comes out is measured with a test-side pitch tracker (YIN) and long Hann-windowed DFTs,
// against pitches known from the signal itself and from music theory, never from the engine.
#include "processor_test_support.h"
#include "alloc_counter.h"
#include "pitch_reference.h"
#include "voice_signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

using namespace Kestrunel;
using namespace KestrunelTest;
using namespace pitch_reference;
using namespace voice_signals;

namespace
{
constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kKeyC = 0;
constexpr int kScaleMajor = 0;

/** What a processor played for one preset. */
struct Rendered
{
    juce::String failure; // why the preset did not load, empty when it did
    std::vector<float> left, right, mono;
    int latency = 0;
    std::uint64_t allocations = 0; // made by the audio thread's blocks
    bool finite = true;
};

/** Loads info into a new processor prepared at 48 kHz with the key of C major, then plays input
    (on both input channels) through it block by block, as a host would. */
Rendered render (const PresetInfo& info, const std::vector<float>& input)
{
    Rendered r;
    KestrunelProcessor p;
    p.prepareToPlay ((double) kRate, kBlock);
    runPostedMessages();
    p.getParameterRefs().setKey (kKeyC);
    p.getParameterRefs().setScale (kScaleMajor);

    const auto check = p.loadPreset (info);
    if (check.status != 0)
    {
        r.failure = "refused: status " + juce::String (check.status) + " " + check.message;
        return r;
    }
    if (! settle (p))
    {
        r.failure = "the preset loader did not finish";
        return r;
    }
    if (p.getLoadFailure().isNotEmpty() || p.getCurrentPreset().id != info.id)
    {
        r.failure = "not built: " + p.getLoadFailure();
        return r;
    }

    const size_t blocks = input.size() / kBlock;
    r.left.assign (blocks * kBlock, 0.0f);
    r.right.assign (blocks * kBlock, 0.0f);
    juce::AudioBuffer<float> buffer (2, kBlock);
    juce::MidiBuffer midi;
    {
        AllocationCounter::Scope scope;
        for (size_t b = 0; b < blocks; ++b)
        {
            const float* in = input.data() + b * kBlock;
            buffer.copyFrom (0, 0, in, kBlock);
            buffer.copyFrom (1, 0, in, kBlock);
            p.processBlock (buffer, midi);
            std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + kBlock, r.left.begin() + (long) (b * kBlock));
            std::copy (buffer.getReadPointer (1), buffer.getReadPointer (1) + kBlock, r.right.begin() + (long) (b * kBlock));
        }
        r.allocations = scope.allocations();
    }
    r.latency = p.getLatencySamples();
    r.mono.resize (r.left.size());
    for (size_t i = 0; i < r.left.size(); ++i)
    {
        r.finite = r.finite && std::isfinite (r.left[i]) && std::isfinite (r.right[i]);
        r.mono[i] = 0.5f * (r.left[i] + r.right[i]);
    }
    return r;
}

const PresetInfo* findPreset (const juce::Array<PresetInfo>& list, const juce::String& id)
{
    for (const auto& info : list)
        if (info.id == id)
            return &info;
    return nullptr;
}

/** The preset a user loads for an embedded document: a starter, a factory preset, or, for a
    document that exists only as an effect's target, an effect reference to it. */
PresetInfo presetForDocument (const juce::String& uid)
{
    for (const auto& info : makeStarterPresets())
        if (info.data == factoryPresetJson (uid))
            return info;
    if (const auto* info = findPreset (factoryPresets(), "factory/" + uid))
        return *info;

    PresetInfo reference;
    reference.id = "community/effect-" + uid;
    reference.name = "Effect " + uid;
    reference.source = PresetSource::community;
    reference.data = "{\"name\": \"Effect " + uid + "\", \"effect_uid\": \"" + uid + "\"}";
    return reference;
}

/** The uids of every embedded preset document. */
std::vector<std::string> documentUids()
{
    std::vector<std::string> uids;
    for (const auto& [fileName, text] : embeddedJsonResources())
        if (fileName != "factory_catalog.json")
            uids.push_back (fileName.dropLastCharacters (5).toStdString());
    return uids;
}

/** The pitch of a C-major scale degree (0 = C4) counted in steps of the scale, up or down. */
double cMajorStepMidi (int degreeFromC4)
{
    static const int steps[7] = { 0, 2, 4, 5, 7, 9, 11 };
    const int octave = (int) std::floor (degreeFromC4 / 7.0);
    const int within = degreeFromC4 - 7 * octave;
    return 60.0 + 12.0 * octave + steps[within];
}

/** The C-major degree (C4 = 0) of a MIDI note of the scale. */
int cMajorDegreeOf (int midi)
{
    for (int d = -21; d <= 21; ++d)
        if ((int) cMajorStepMidi (d) == midi)
            return d;
    return 1000;
}

/** YIN pitches in MIDI over the steady part of each note of a line: from 0.2 s into the note to
    80 ms before its end, shifted by the delay through the processor. The tracker listens from
    fMin (above the lowest note, to keep it quick under the sanitizers) to 1 kHz. */
std::vector<std::vector<double>> steadyPitches (const std::vector<float>& out, size_t notes, double noteSeconds,
                                                size_t delay, double fMin = 150.0)
{
    const std::vector<float> y = lowPass (out, kRate, 2500.0);
    const size_t per = (size_t) (noteSeconds * kRate), window = (size_t) (0.025 * kRate), hop = (size_t) (0.005 * kRate);
    std::vector<std::vector<double>> pitches (notes);
    for (size_t k = 0; k < notes; ++k)
        for (size_t s = k * per + (size_t) (0.2 * kRate) + delay; s + window < (k + 1) * per - (size_t) (0.08 * kRate) + delay;
             s += hop)
        {
            const double hz = yinPitch (y, s, window, kRate, fMin, 1000.0);
            if (hz > 0)
                pitches[k].push_back (midiOf (hz));
        }
    return pitches;
}

std::vector<double> flatten (const std::vector<std::vector<double>>& v)
{
    std::vector<double> all;
    for (const auto& part : v)
        all.insert (all.end(), part.begin(), part.end());
    return all;
}

/** The starter with the given key in the starter table's order. */
const PresetInfo& starter (int index) { return makeStarterPresets().getReference (index); }

// A line over notes of C major, each sung 10 to 45 cents off its note.
const std::vector<Note> kLine = { { 60, 25 }, { 62, -30 }, { 64, 45 }, { 65, -15 }, { 67, 10 }, { 69, -40 }, { 67, 35 }, { 64, -20 } };
constexpr double kNoteSeconds = 0.6;

std::vector<float> sungInput (const std::vector<Note>& line, double noteSeconds, double vibratoCents)
{
    // A little extra at the end carries the last note through the processor's delay.
    auto f = sungLine (line, noteSeconds, kRate, vibratoCents);
    f.insert (f.end(), (size_t) (0.25 * kRate), f.back());
    return sungVowel (f, kRate, vowelA(), -18.0);
}
} // namespace

//==============================================================================
class EmbeddedDocumentRender : public ::testing::TestWithParam<std::string>
{
};

// Every embedded document validates, loads at 48 kHz through the processor the way a user loads
// it, and sings a voice into finite, non-silent output without the audio thread allocating.
TEST_P (EmbeddedDocumentRender, ValidatesLoadsAndSings)
{
    const juce::String uid (GetParam());
    const auto document = factoryPresetJson (uid);
    const auto check = validatePreset (document);
    ASSERT_EQ (check.status, 0) << check.message;

    // A phrase begins after a breath: a tenth of a second of silence, then three notes. (The
    // engine sets up some voices, such as the FM voices' routing, on frames without voicing.)
    const auto info = presetForDocument (uid);
    const std::vector<Note> line = { { 57, 20 }, { 62, -25 }, { 67, 15 } };
    const size_t breath = (size_t) (0.1 * kRate);
    auto input = sungInput (line, 0.6, 20.0);
    input.insert (input.begin(), breath, 0.0f);
    const auto out = render (info, input);
    ASSERT_TRUE (out.failure.isEmpty()) << out.failure;
    EXPECT_TRUE (out.finite);
    EXPECT_EQ (out.allocations, 0u);

    // The sung part, after the processor's delay, is well above silence on both sides.
    const size_t from = breath + (size_t) out.latency + (size_t) (0.3 * kRate), n = (size_t) (1.4 * kRate);
    ASSERT_LE (from + n, out.left.size());
    EXPECT_GT (rmsDb (out.left, from, n), -60.0) << "left";
    EXPECT_GT (rmsDb (out.right, from, n), -60.0) << "right";
}

INSTANTIATE_TEST_SUITE_P (EveryEmbeddedDocument, EmbeddedDocumentRender, ::testing::ValuesIn (documentUids()),
                          [] (const ::testing::TestParamInfo<std::string>& param) { return param.param; });

TEST (EmbeddedDocumentRender, ThereAreSixtySixDocumentsEachReachableAsAUserLoadsIt)
{
    const auto uids = documentUids();
    EXPECT_EQ (uids.size(), 66u);
    std::set<juce::String> ids;
    int references = 0;
    for (const auto& uid : uids)
    {
        const auto info = presetForDocument (uid);
        ids.insert (info.id);
        if (info.source == PresetSource::community)
        {
            ++references;
            EXPECT_EQ (validatePreset (expandEffectReference (info.data)).status, 0) << uid;
        }
    }
    EXPECT_EQ (ids.size(), 66u);
    EXPECT_EQ (references, 4);
}

//==============================================================================
// Hard Tune puts a line sung 10 to 45 cents off C major, with scoops and vibrato, on the notes.
TEST (StarterSound, HardTuneLandsOnTheNotesOfTheScale)
{
    ASSERT_EQ (starter (0).name, "Hard Tune");
    const auto input = sungInput (kLine, kNoteSeconds, 25.0);
    const auto out = render (starter (0), input);
    ASSERT_TRUE (out.failure.isEmpty()) << out.failure;

    std::vector<double> deviation;
    for (double m : flatten (steadyPitches (out.mono, kLine.size(), kNoteSeconds, (size_t) out.latency)))
        deviation.push_back (std::fabs (centsFromCMajor (hzOf (m))));
    ASSERT_GT (deviation.size(), 400u);
    const double median = percentile (deviation, 0.5), p90 = percentile (deviation, 0.9);
    EXPECT_LE (median, 3.0);
    EXPECT_LE (p90, 10.0);
    RecordProperty ("median_cents", juce::String (median, 2).toStdString());
    RecordProperty ("p90_cents", juce::String (p90, 2).toStdString());

    // The sung line itself is far off the scale: the figures above are the correction's.
    std::vector<double> raw;
    for (double m : flatten (steadyPitches (input, kLine.size(), kNoteSeconds, 0)))
        raw.push_back (std::fabs (centsFromCMajor (hzOf (m))));
    EXPECT_GT (percentile (raw, 0.5), 15.0);
}

namespace
{
/** Signed cents of each steady pitch from a reference note, per note of the line. */
std::vector<std::vector<double>> centsFrom (const std::vector<std::vector<double>>& pitches, const std::vector<Note>& line,
                                            int semitonesFromNote)
{
    std::vector<std::vector<double>> cents (pitches.size());
    for (size_t k = 0; k < pitches.size(); ++k)
        for (double m : pitches[k])
            cents[k].push_back (100.0 * (m - (line[k].midi + semitonesFromNote)));
    return cents;
}

std::vector<double> absolute (std::vector<double> v)
{
    for (double& x : v)
        x = std::fabs (x);
    return v;
}

/** Least-squares slope of y on x. */
double slope (const std::vector<double>& x, const std::vector<double>& y)
{
    double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        mx += x[i] / (double) x.size();
        my += y[i] / (double) y.size();
    }
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxy / sxx;
}

/** How far a pitch moves within a note: the distance between its 10th and 90th percentiles. */
double spread (const std::vector<double>& v) { return percentile (v, 0.9) - percentile (v, 0.1); }

void record (const char* name, double value)
{
    ::testing::Test::RecordProperty (name, juce::String (value, 2).toStdString());
}
} // namespace

// Natural Tune moves each note most of the way to the scale but keeps some of the singer: part of
// every note's offset and part of the vibrato stay in the output.
TEST (StarterSound, NaturalTunePullsTowardTheNotesAndKeepsPartOfTheMovement)
{
    ASSERT_EQ (starter (1).name, "Natural Tune");
    const auto input = sungInput (kLine, kNoteSeconds, 25.0);
    const auto out = render (starter (1), input);
    ASSERT_TRUE (out.failure.isEmpty()) << out.failure;

    const auto sung = centsFrom (steadyPitches (input, kLine.size(), kNoteSeconds, 0), kLine, 0);
    const auto heard = centsFrom (steadyPitches (out.mono, kLine.size(), kNoteSeconds, (size_t) out.latency), kLine, 0);
    std::vector<double> offsets, kept, sungSpread, heardSpread;
    for (size_t k = 0; k < kLine.size(); ++k)
    {
        ASSERT_GT (heard[k].size(), 40u) << "note " << k;
        offsets.push_back (kLine[k].offsetCents);
        kept.push_back (percentile (heard[k], 0.5));
        sungSpread.push_back (spread (sung[k]));
        heardSpread.push_back (spread (heard[k]));
        // Every note ends up nearer its note than it was sung, on the side it was sung.
        EXPECT_LT (std::fabs (kept.back()), 0.6 * std::fabs (kLine[k].offsetCents)) << "note " << k;
    }
    const double offsetKept = slope (offsets, kept);
    const double vibratoKept = percentile (heardSpread, 0.5) / percentile (sungSpread, 0.5);
    record ("offset_kept", offsetKept);
    record ("vibrato_kept", vibratoKept);
    record ("median_cents", percentile (absolute (flatten (heard)), 0.5));
    EXPECT_GT (offsetKept, 0.08);
    EXPECT_LT (offsetKept, 0.6);
    EXPECT_GT (vibratoKept, 0.08);
    EXPECT_LT (vibratoKept, 0.8);
    EXPECT_LT (percentile (absolute (flatten (heard)), 0.5), 0.6 * percentile (absolute (flatten (sung)), 0.5));
}

// Clean corrects nothing: in C major, each note keeps the offset it was sung with, and a sung
// vibrato comes out as wide as it went in.
TEST (StarterSound, CleanCorrectsNothing)
{
    ASSERT_EQ (starter (4).name, "Clean");
    double worst = 0.0;
    for (const double vibrato : { 0.0, 25.0 })
    {
        SCOPED_TRACE (vibrato);
        const auto input = sungInput (kLine, kNoteSeconds, vibrato);
        const auto out = render (starter (4), input);
        ASSERT_TRUE (out.failure.isEmpty()) << out.failure;

        const auto sung = centsFrom (steadyPitches (input, kLine.size(), kNoteSeconds, 0), kLine, 0);
        const auto heard = centsFrom (steadyPitches (out.mono, kLine.size(), kNoteSeconds, (size_t) out.latency), kLine, 0);
        for (size_t k = 0; k < kLine.size(); ++k)
        {
            ASSERT_GT (heard[k].size(), 40u) << "note " << k;
            if (vibrato == 0.0)
            {
                // Where a vibrato's phase would tilt a short median, a steady note reads exactly.
                worst = std::max (worst, std::fabs (percentile (heard[k], 0.5) - kLine[k].offsetCents));
                EXPECT_NEAR (percentile (heard[k], 0.5), kLine[k].offsetCents, 5.0) << "note " << k;
            }
            else
            {
                EXPECT_NEAR (spread (heard[k]), spread (sung[k]), 0.25 * spread (sung[k])) << "note " << k;
            }
        }
    }
    record ("worst_note_cents", worst);
}

// Super Vocoder's single voice sings its harmony row, seven scale steps down: an octave below the
// note of C major that the singer is nearest, whatever offset and vibrato the singer brings.
TEST (StarterSound, SuperVocoderFollowsItsHarmonyRow)
{
    ASSERT_EQ (starter (3).name, "Super Vocoder");
    const auto input = sungInput (kLine, kNoteSeconds, 25.0);
    const auto out = render (starter (3), input);
    ASSERT_TRUE (out.failure.isEmpty()) << out.failure;

    const auto heard = centsFrom (steadyPitches (out.mono, kLine.size(), kNoteSeconds, (size_t) out.latency, 90.0), kLine, -12);
    for (size_t k = 0; k < kLine.size(); ++k)
    {
        ASSERT_GT (heard[k].size(), 40u) << "note " << k;
        EXPECT_NEAR (percentile (heard[k], 0.5), 0.0, 10.0) << "note " << k;
    }
    const auto all = absolute (flatten (heard));
    record ("median_cents", percentile (all, 0.5));
    record ("p90_cents", percentile (all, 0.9));
    EXPECT_LE (percentile (all, 0.5), 5.0);
    EXPECT_LE (percentile (all, 0.9), 15.0);
}

namespace
{
/** The document with only its voice at index, as a user preset. */
PresetInfo withOnlyVoice (const PresetInfo& info, int index)
{
    auto root = juce::JSON::parse (info.data);
    auto* object = root.getDynamicObject();
    juce::Array<juce::var> voices;
    voices.add (root["voices"][index]);
    object->setProperty ("voices", voices);
    object->setProperty ("numVoices", 1);
    PresetInfo solo;
    solo.id = "mine/" + info.name + " voice " + juce::String (index + 1);
    solo.name = solo.id.fromFirstOccurrenceOf ("/", false, false);
    solo.source = PresetSource::mine;
    solo.data = juce::JSON::toString (root, true);
    return solo;
}

/** A note held for the given seconds, sung offsetCents off with no vibrato. */
std::vector<float> heldNote (const Note& note, double seconds) { return sungInput ({ note }, seconds, 0.0); }
} // namespace

// Big Chorus stacks seven voices on the sung note, each moved by the scale steps its harmony row
// gives for the note's degree of C major.
//
// Each voice on its own sings its interval: YIN, listening within a tritone of the expected pitch,
// finds that pitch, and the voice carries odd harmonics of it (a voice an octave higher would
// have none) but nothing halfway between its harmonics (where an octave lower would). Voices transposed far down keep the vowel's formants, so their fundamental can be
// weak beside their third harmonic; the restricted tracker and the odd-harmonic check do not
// depend on it.
//
// All seven together put a spectral peak at every fundamental of the chord, while the notes of the
// scale outside the chord that no voice's harmonics reach stay far below the chord.
TEST (StarterSound, BigChorusAddsTheVoicesOfItsHarmonyRows)
{
    const auto& chorus = starter (2);
    ASSERT_EQ (chorus.name, "Big Chorus");
    const auto rows = juce::JSON::parse (chorus.data)["voices"];
    ASSERT_EQ (rows.size(), 7);

    const double seconds = 1.4;
    const auto steadyPart = [] (const Rendered& r)
    {
        return std::pair<size_t, size_t> { (size_t) r.latency + (size_t) (0.4 * kRate), (size_t) (0.85 * kRate) };
    };
    for (const Note& note : { Note { 64, 20 }, Note { 67, -15 } })
    {
        SCOPED_TRACE (note.midi);
        const int degree = cMajorDegreeOf (note.midi);
        const int withinOctave = ((degree % 7) + 7) % 7;
        const auto input = heldNote (note, seconds);

        std::vector<double> chord;
        for (int v = 0; v < rows.size(); ++v)
        {
            const int steps = rows[v]["harmony"][withinOctave];
            const double expected = cMajorStepMidi (degree + steps);
            chord.push_back (expected);

            const auto solo = render (withOnlyVoice (chorus, v), input);
            ASSERT_TRUE (solo.failure.isEmpty()) << solo.failure;
            const auto [start, n] = steadyPart (solo);
            ASSERT_LE (start + n, solo.mono.size());
            const std::vector<float> y = lowPass (solo.mono, kRate, 2500.0);
            std::vector<double> pitches;
            for (size_t s = start; s + 1200 < start + n; s += 240)
                if (const double hz = yinPitch (y, s, 1200, kRate, hzOf (expected - 6.0), hzOf (expected + 6.0)); hz > 0)
                    pitches.push_back (midiOf (hz));
            ASSERT_GT (pitches.size(), 100u) << "voice " << v;
            EXPECT_NEAR (100.0 * (percentile (pitches, 0.5) - expected), 0.0, 10.0) << "voice " << v << " steps " << steps;

            // Odd harmonics stand clear of the spectrum halfway between harmonics, where a voice an
            // octave lower would have its partials.
            double strongestOdd = -1e9, between = -1e9;
            for (int h = 0; h < 8; ++h)
            {
                if (h % 2 == 0)
                    strongestOdd = std::max (strongestOdd, levelNear (solo.mono, start, n, kRate, (h + 1) * hzOf (expected)));
                between = std::max (between, levelNear (solo.mono, start, n, kRate, (h + 0.5) * hzOf (expected)));
            }
            EXPECT_GT (strongestOdd, between + 20.0) << "voice " << v;
        }

        const auto out = render (chorus, input);
        ASSERT_TRUE (out.failure.isEmpty()) << out.failure;
        const auto [start, n] = steadyPart (out);
        ASSERT_LE (start + n, out.mono.size());
        // A peak's height over the spectrum 40 cents (at least 6 Hz) to either side.
        const auto prominence = [&out, start = start, n = n] (double midi)
        {
            const double hz = hzOf (midi), side = std::max (hz * (std::pow (2.0, 0.4 / 12.0) - 1.0), 6.0);
            const double floor = std::max (dftAmplitude (out.mono, start, n, kRate, hz - side),
                                           dftAmplitude (out.mono, start, n, kRate, hz + side));
            return levelNear (out.mono, start, n, kRate, hz) - 20.0 * std::log10 (floor + 1e-12);
        };
        double weakestPeak = 1e9, loudestVoice = -1e9;
        for (size_t v = 0; v < chord.size(); ++v)
        {
            const double p = prominence (chord[v]);
            weakestPeak = std::min (weakestPeak, p);
            loudestVoice = std::max (loudestVoice, levelNear (out.mono, start, n, kRate, hzOf (chord[v])));
            EXPECT_GT (p, 15.0) << "voice " << v;
        }

        const auto nearAHarmonic = [&chord] (double midi)
        {
            for (double m : chord)
                for (int h = 1; h <= 12; ++h)
                    if (std::fabs (midi - (m + 12.0 * std::log2 ((double) h))) < 0.4)
                        return true;
            return false;
        };
        int probes = 0;
        double loudestOther = -1e9;
        for (int d = -14; d <= 14; ++d)
        {
            const double m = cMajorStepMidi (d);
            if (m < chord.back() || m > chord.front() || nearAHarmonic (m))
                continue;
            ++probes;
            loudestOther = std::max (loudestOther, levelNear (out.mono, start, n, kRate, hzOf (m)));
        }
        EXPECT_GE (probes, 4);
        EXPECT_LT (loudestOther, loudestVoice - 15.0);
        record (note.midi == 64 ? "e4_weakest_peak_db" : "g4_weakest_peak_db", weakestPeak);
        record (note.midi == 64 ? "e4_other_below_db" : "g4_other_below_db", loudestVoice - loudestOther);
    }
}
