// The glottal voices inside the engine: a group of them sings the corrected pitch (checked with the
// test-side YIN), every source and synthesis type runs clean at every host rate without
// allocating, the LFO follows the tempo, the sources behave per frame, and every source type and FM
// architecture round-trips through the preset reader and writer.
#include "alloc_counter.h"
#include "analyzer.h"
#include "audio_flow.h"
#include "audio_kit.h"
#include "engine_render.h"
#include "engine_test_support.h"
#include "glottal_fixture.h"
#include "fm_synth.h"
#include "glottal_synth.h"
#include "lf_pulse.h"
#include "pitch_correction.h"
#include "pitch_reference.h"
#include "preset_io.h"
#include "preset_test_support.h"
#include "setup_builder.h"
#include "synthesis.h"
#include "voice_signals.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <vector>

using namespace engine_test;
using namespace pitch_reference;
using engine_render::EngineOutput;
using engine_render::runEngine;

namespace
{
// Notes held off the scale by the given cents, each entered with a small scoop.
std::vector<double> offScaleLine (const std::vector<std::pair<int, double>>& notes, double seconds, int32_t rate)
{
    const size_t per = (size_t) (seconds * rate);
    std::vector<double> f (per * notes.size());
    for (size_t k = 0; k < notes.size(); ++k)
        for (size_t i = 0; i < per; ++i)
        {
            const double t = (double) i / rate;
            const double c = notes[k].second + (t < 0.06 ? -60.0 * (1.0 - t / 0.06) : 0.0);
            f[k * per + i] = 440.0 * std::pow (2.0, (notes[k].first - 69 + c / 100.0) / 12.0);
        }
    return f;
}

// Gives voice i the glottal source type (synthesis type 4) and the preset flags the reader would set.
void makeGlottal (VoicePreset* p, int32_t i, int32_t glottalType, int32_t group = 0)
{
    VoiceParams* v = p->voices[i];
    v->synthesisType = 4;
    v->resynthesisGroup = group;
    v->synth->glottalSynthType = glottalType;
    p->hasSynthesisType4 = 1;
    if (glottalType == 0 || glottalType == 9)
        p->hasGlottalPulseVoice = 1;
    if (group == 1)
        p->group2Used = 1;
    else
        p->group1Used = 1;
}

// A plain FM voice: op1 at f0 modulated by op2 at f0 (index 0.6), architecture a.
void makeFm (VoicePreset* p, int32_t i, int32_t architecture, int32_t group = 0)
{
    makeGlottal (p, i, 12, group);
    GlottalSynthParams* s = p->voices[i]->synth;
    s->fmArchType = architecture;
    for (int32_t k = 0; k < 5; ++k)
    {
        s->operators[k].tuningType = FM_TUNING_F0_MULTIPLE;
        s->operators[k].f0Mul = (float) (k + 1);
        s->operators[k].modIndex = 0.6f;
        s->operators[k].feedbackIndex = 0.3f;
        s->operators[k].ampOutDb = -6.0f;
    }
}

} // namespace

// A group of glottal voices (LF pulses, FM voices, PSOLA, together) on a sung line held 20 to 45 cents off
// C major: the output sits within 5 cents of the corrected notes over the steady part of every note.
TEST (GlottalVoices, GroupSingsTheCorrectedPitch)
{
    const int32_t rate = 44100;
    const double seconds = 0.6;
    const std::vector<std::pair<int, double>> notes = { { 57, 30 }, { 60, -25 }, { 62, 45 }, { 64, -20 }, { 55, 35 } };
    const std::vector<float> x = voice_signals::sungVowel (offScaleLine (notes, seconds, rate), rate, voice_signals::vowelA(), -18.0);
    struct Case { const char* name; std::function<void (VoicePreset*)> configure; };
    const std::vector<Case> cases = {
        { "two LF voices", [] (VoicePreset* p) { p->numVoices = 2; makeGlottal (p, 0, 0); makeGlottal (p, 1, 0); p->voices[1]->voiceAdjustmentDb = -6.0f; } },
        { "FM voice", [] (VoicePreset* p) { p->numVoices = 1; makeFm (p, 0, 0); } },
        { "LF and FM voices", [] (VoicePreset* p) { p->numVoices = 3; makeGlottal (p, 0, 0); makeFm (p, 1, 0); makeFm (p, 2, 6); } },
        { "PSOLA voice", [] (VoicePreset* p) { p->numVoices = 1; makeGlottal (p, 0, 9); } },
        { "LF, FM and PSOLA voices", [] (VoicePreset* p) { p->numVoices = 3; makeGlottal (p, 0, 0); makeFm (p, 1, 5); makeGlottal (p, 2, 9); } },
    };
    const std::vector<double> raw = [&] {
        std::vector<double> d;
        for (size_t k = 0; k < notes.size(); ++k)
            d.push_back (std::fabs (notes[k].second));
        return d;
    }();
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        const EngineOutput run = runEngine (x, rate, 512, [&c] (VoicePreset* p) {
            c.configure (p);
            for (int32_t i = 0; i < p->numVoices; ++i)
                p->voices[i]->skipNoise = 1;
        });
        ASSERT_FALSE (run.mono.empty());
        const std::vector<float> y = lowPass (run.mono, rate, 2500.0);
        const size_t per = (size_t) (seconds * rate), window = (size_t) (0.025 * rate), hop = (size_t) (0.005 * rate);
        const size_t delay = (size_t) (0.06 * rate);
        std::vector<double> dev;
        for (size_t k = 0; k < notes.size(); ++k)
            for (size_t s = k * per + (size_t) (0.2 * rate) + delay; s + window < (k + 1) * per - (size_t) (0.08 * rate) + delay; s += hop)
            {
                const double hz = pitch_reference::yinPitch (y, s, window, rate, 70.0, 1000.0);
                if (hz > 0)
                    dev.push_back (std::fabs (centsFromCMajor (hz)));
            }
        ASSERT_GT (dev.size(), 200u);
        EXPECT_LE (percentile (dev, 0.5), 2.0);
        EXPECT_LE (percentile (dev, 0.9), 5.0);
    }
    // The input itself lies 20 to 45 cents off the scale.
    EXPECT_GE (*std::min_element (raw.begin(), raw.end()), 20.0);
}

namespace
{
// A glottal synthesis with a hand-made frame, one voice's control values and its ring.
struct VoiceFixture : GlottalFixture
{
    GlottalSynthParams params {};

    explicit VoiceFixture (int32_t rate) : GlottalFixture (rate)
    {
        frame.rd = 1.0f;
        frame.pitch = 200.0f;
        frame.partialCount = 1;
        frame.partials[0].amplitude = lf_pulse_level_db (1.0f); // a unit-peak train
        glottal_synth_params_init (&params, 0);
    }

    /** Renders one frame as the synthesis stage does (twice on an onset) and returns the samples
        it appended to the ring. */
    std::vector<float> frameOf (int32_t type, float f0, bool onset)
    {
        params.glottalSynthType = type;
        params.f0 = f0;
        params.rd = frame.rd;
        params.onset = onset;
        frame.voicedOnset = onset;
        glottal_synth_render_voice (synth, &params, &frame);
        int32_t appended = onset ? n() : hop();
        if (onset)
        {
            params.onset = 0;
            frame.voicedOnset = 0;
            glottal_synth_render_voice (synth, &params, &frame);
            appended += hop();
        }
        std::vector<float> out ((size_t) appended);
        glottal_synth_read_voice (&synth->rings[0], out.data(), appended, 0);
        return out;
    }
};

double amplitudeAt (const std::vector<float>& x, size_t start, size_t n, double hz, int32_t rate)
{
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += (double) x[start + i] * std::polar (1.0, -2.0 * M_PI * hz * (double) i / rate);
    return 2.0 * std::abs (sum) / (double) n;
}
} // namespace

// On a voiced onset the LF train's first closure falls on the excitation's minimum, within one
// period; the ring then receives N + hop samples.
TEST (GlottalVoices, LfOnsetAlignsTheClosureWithTheExcitationMinimum)
{
    ScopedFlushToZero ftz;
    for (int32_t minimumAt : { 37, 300, 511, 900 })
    {
        SCOPED_TRACE (minimumAt);
        VoiceFixture f (48000);
        std::fill (f.excitation.begin(), f.excitation.end(), 0.0f);
        f.excitation[(size_t) minimumAt] = -1.0f;
        const float f0 = 200.0f; // 240 samples a period
        const std::vector<float> y = f.frameOf (0, f0, true);
        ASSERT_EQ (y.size(), (size_t) (f.n() + f.hop()));
        size_t first = 0;
        for (size_t i = 0; i < 240; ++i)
            if (y[i] < y[first])
                first = i;
        const int32_t e = minimumAt % 240;
        EXPECT_LE (std::abs ((int32_t) first - e), 1) << first;
        // The train plays at a fixed level, whatever the singer's first partial.
        const float peak = std::pow (10.0f, (GLOTTAL_SOURCE_LEVEL_DB - lf_pulse_level_db (1.0f)) / 20.0f);
        EXPECT_NEAR (y[first] / peak, -1.0f, 0.02f);
    }
}

// Type 13 is a 400 Hz tone at 0.1, continuous across frames; types 8, 10 and values outside the
// table are silent, yet each frame still advances the voice's ring.
TEST (GlottalVoices, TestToneAndSilentSources)
{
    ScopedFlushToZero ftz;
    const int32_t rate = 44100;
    VoiceFixture f (rate);
    std::vector<float> tone = f.frameOf (13, 200.0f, true);
    for (int32_t k = 0; k < 80; ++k)
    {
        const std::vector<float> more = f.frameOf (13, 200.0f, false);
        tone.insert (tone.end(), more.begin(), more.end());
    }
    const size_t n = 32 * (size_t) rate / 400 * 10; // whole periods
    ASSERT_LT (n, tone.size());
    EXPECT_NEAR (amplitudeAt (tone, 0, n, 400.0, rate), 0.1, 1e-3);
    // Continuous: the sample-to-sample step never exceeds the tone's own.
    const float step = (float) (0.1 * 2.0 * M_PI * 400.0 / rate) * 1.01f;
    for (size_t i = 1; i < tone.size(); ++i)
        ASSERT_LE (std::fabs (tone[i] - tone[i - 1]), step) << i;
    for (int32_t type : { 8, 10, -1, 14, 99 })
    {
        SCOPED_TRACE (type);
        f.frameOf (13, 200.0f, false);
        const int32_t before = f.synth->rings[0].writePosition;
        const std::vector<float> y = f.frameOf (type, 200.0f, false);
        EXPECT_EQ (f.synth->rings[0].writePosition, (before + f.hop()) % f.synth->rings[0].size);
        for (float v : y)
            ASSERT_EQ (v, 0.0f);
    }
    // A pitch that is not positive and finite leaves an LF voice silent.
    for (float f0 : { 0.0f, -100.0f, NAN, INFINITY })
    {
        const std::vector<float> y = f.frameOf (0, f0, false);
        for (float v : y)
            ASSERT_EQ (v, 0.0f) << f0;
    }
    // The excitation source plays the frame's excitation from position hop.
    for (size_t i = 0; i < f.excitation.size(); ++i)
        f.excitation[i] = 0.001f * (float) i;
    const std::vector<float> y = f.frameOf (11, 200.0f, false);
    for (int32_t i = 0; i < f.hop(); ++i)
        ASSERT_EQ (y[(size_t) i], f.excitation[(size_t) (f.hop() + i)]);
}

// Each glottal source alone in a preset sings: the LF pulse, the FM voice, PSOLA, the excitation
// and the test tone all reach the output of a sung vowel at a sensible level, at the corrected
// pitch where they follow one (the excitation keeps the singer's own).
TEST (GlottalVoices, EverySourceSoundsOnItsOwn)
{
    const int32_t rate = 44100;
    const std::vector<double> f0 ((size_t) (1.5 * rate), 440.0 * std::pow (2.0, (60.3 - 69.0) / 12.0)); // C4 + 30 cents
    const std::vector<float> x = voice_signals::sungVowel (f0, rate, voice_signals::vowelO(), -18.0);
    struct Case { int32_t type; double expectedMidi; };
    for (const Case& c : { Case { 0, 60.0 }, Case { 12, 60.0 }, Case { 9, 60.0 }, Case { 11, 60.3 }, Case { 13, 0.0 } })
    {
        SCOPED_TRACE (c.type);
        const EngineOutput run = runEngine (x, rate, 512, [&c] (VoicePreset* p) {
            p->numVoices = 1;
            if (c.type == 12)
                makeFm (p, 0, 0);
            else
                makeGlottal (p, 0, c.type);
            p->voices[0]->skipNoise = 1;
        });
        ASSERT_FALSE (run.mono.empty());
        double energy = 0.0;
        for (size_t i = (size_t) (0.5 * rate); i < (size_t) (1.4 * rate); ++i)
            energy += (double) run.mono[i] * run.mono[i];
        const double db = 10.0 * std::log10 (energy / (0.9 * rate) + 1e-30);
        EXPECT_GT (db, -45.0);
        EXPECT_LT (db, -6.0);
        const std::vector<float> y = lowPass (run.mono, rate, 2500.0);
        std::vector<double> midi;
        for (size_t s = (size_t) (0.5 * rate); s + 2000 < (size_t) (1.4 * rate); s += 441)
        {
            const double hz = pitch_reference::yinPitch (y, s, 1100, rate, 70.0, 1200.0);
            if (hz > 0)
                midi.push_back (midiOf (hz));
        }
        ASSERT_GT (midi.size(), 50u);
        const double want = c.type == 13 ? midiOf (400.0) : c.expectedMidi;
        EXPECT_NEAR (percentile (midi, 0.5), want, 0.05);
    }
}

// Every synthesis type and every glottal source, in both groups, at every rate the engine accepts:
// finite output, and no allocation in any block.
TEST (GlottalVoices, EveryTypeAtEveryRateRunsCleanWithoutAllocating)
{
    ScopedFlushToZero ftz;
    const std::vector<std::function<void (VoicePreset*)>> presets = {
        [] (VoicePreset* p) {
            p->numVoices = 8;
            for (int32_t i = 0; i < 4; ++i)
            {
                p->voices[i]->synthesisType = i;
                p->voices[i]->resynthesisGroup = i % 2;
            }
            p->hasSynthesisType2 = 1;
            makeGlottal (p, 4, 0, 0);
            p->voices[4]->synth->glottalJitter = 0.1f;
            p->voices[4]->synth->glottalShimmer = 0.5f;
            p->voices[4]->synth->rdWiggle = 0.4f;
            makeFm (p, 5, 4, 1);
            makeGlottal (p, 6, 9, 1);
            makeGlottal (p, 7, 11, 0);
            p->group1->vtfAlterationAlgo = 0;
            p->group1->formantExponential = 2.0f;
            p->group1->highFreqSmoothing = 800.0f;
            p->group2->vtfAlterationAlgo = 3;
        },
        [] (VoicePreset* p) {
            p->numVoices = 8;
            makeGlottal (p, 0, 8);
            makeGlottal (p, 1, 10, 1);
            makeGlottal (p, 2, 13);
            makeFm (p, 3, 5, 1);
            makeFm (p, 4, 6);
            makeGlottal (p, 5, 1, 1);
            makeFm (p, 6, 2);
            makeFm (p, 7, 3, 1);
            p->voices[7]->lfoType = 0;
            p->voices[7]->lfoFreq = 2.0f;
            p->voices[7]->synth->operators[3].lfoMulFb = 0.5f;
            p->group1->vtfAlterationAlgo = 1;
            p->group2->vtfAlterationAlgo = 2;
        },
        [] (VoicePreset* p) {
            p->numVoices = 6;
            makeGlottal (p, 0, -1);
            makeGlottal (p, 1, 7);
            makeFm (p, 2, 0);
            makeFm (p, 3, 1, 1);
            makeGlottal (p, 4, 0, 1);
            makeGlottal (p, 5, 99);
            p->group1->vtfMultiplier = 1.5f;
        },
    };
    for (int32_t r = 0; r < SETUP_BUILDER_RATE_COUNT; ++r)
    {
        const int32_t rate = setup_builder_rate_table[r].sampleRate;
        // Three sung notes with silences between them (voiced onsets), then a noise burst.
        const size_t noteLength = (size_t) (0.12 * rate), gap = (size_t) (0.05 * rate);
        std::vector<float> x;
        for (int32_t note : { 57, 64, 52 })
        {
            const std::vector<double> f0 (noteLength, 440.0 * std::pow (2.0, (note - 69) / 12.0));
            const std::vector<float> v = voice_signals::sungVowel (f0, rate, voice_signals::vowelO(), -12.0);
            x.insert (x.end(), v.begin(), v.end());
            x.insert (x.end(), gap, 0.0f);
        }
        const std::vector<float> burst = noise (gap, 7, 0.3f);
        x.insert (x.end(), burst.begin(), burst.end());
        for (size_t k = 0; k < presets.size(); ++k)
        {
            SCOPED_TRACE (std::to_string (rate) + " Hz, preset " + std::to_string (k));
            const int32_t block = 256;
            ScopedEngine e (rate, block);
            ASSERT_NE (e.v, nullptr);
            VoicePreset* preset = vocoder_get_voice_preset (e.v);
            presets[k] (preset);
            zarmik_preset_loader_apply (e.v, preset);
            std::vector<float> in (x), left (x.size()), right (x.size());
            size_t allocations = 0;
            {
                AllocationCounter::Scope scope;
                for (size_t p = 0; p + (size_t) block <= in.size(); p += (size_t) block)
                    vocoder_process (e.v, in.data() + p, left.data() + p, right.data() + p, block);
                allocations = scope.allocations();
            }
            EXPECT_EQ (allocations, 0u);
            float peak = 0.0f;
            for (size_t i = 0; i < left.size(); ++i)
            {
                ASSERT_TRUE (std::isfinite (left[i]) && std::isfinite (right[i])) << i;
                peak = std::max (peak, std::max (std::fabs (left[i]), std::fabs (right[i])));
            }
            EXPECT_GT (peak, 0.0f);
        }
    }
}

// The FM voices' LFO runs on the engine's beat clock: its phase advances at lfoFreq cycles per beat
// at the tempo the host sets.
TEST (GlottalVoices, BeatLfoFollowsTheTempo)
{
    ScopedFlushToZero ftz;
    const int32_t rate = 48000, block = 480;
    for (float bpm : { 90.0f, 140.0f })
    {
        SCOPED_TRACE (bpm);
        ScopedEngine e (rate, block);
        ASSERT_NE (e.v, nullptr);
        vocoder_set_tempo (e.v, bpm);
        vocoder_set_free_running (e.v, 1);
        VoicePreset* preset = vocoder_get_voice_preset (e.v);
        makeFm (preset, 0, 0);
        preset->voices[0]->lfoType = 0;
        preset->voices[0]->lfoFreq = 0.25f;
        zarmik_preset_loader_apply (e.v, preset);
        const FmSynth* fm = e.v->synthesis->glottal->fm[0];
        std::vector<float> in ((size_t) block, 0.0f), l ((size_t) block), r ((size_t) block);
        // Unwrapped LFO phase against time, one reading per block (10 ms).
        std::vector<double> phase, time;
        double unwrapped = 0.0, last = -1.0;
        for (int32_t b = 0; b < 500; ++b)
        {
            vocoder_process (e.v, in.data(), l.data(), r.data(), block);
            const double p = fm->lfo.phase;
            if (last >= 0.0)
                unwrapped += p - last + (p < last - 0.5 ? 1.0 : 0.0);
            last = p;
            phase.push_back (unwrapped);
            time.push_back ((b + 1) * (double) block / rate);
        }
        // Least-squares slope: cycles per second = lfoFreq x beats per second (the beat clock
        // counts whole samples per hundredth of a beat, so it may run a fraction of a percent fast).
        double mt = 0, mp = 0;
        for (size_t i = 0; i < phase.size(); ++i)
        {
            mt += time[i];
            mp += phase[i];
        }
        mt /= (double) phase.size();
        mp /= (double) phase.size();
        double sxy = 0, sxx = 0;
        for (size_t i = 0; i < phase.size(); ++i)
        {
            sxy += (time[i] - mt) * (phase[i] - mp);
            sxx += (time[i] - mt) * (time[i] - mt);
        }
        EXPECT_NEAR (sxy / sxx, 0.25 * bpm / 60.0, 0.01 * 0.25 * bpm / 60.0);
        EXPECT_NEAR (fm->lfo.output, std::cos (2.0 * M_PI * fm->lfo.phase), 2e-3);
    }
}

// Every glottal source type and every FM architecture survives reading and writing: a written
// preset read into a fresh engine writes the same document again, with the values it was given.
TEST (GlottalVoices, PresetsOfEverySourceAndArchitectureRoundTrip)
{
    struct Case { int32_t type; int32_t architecture; };
    std::vector<Case> cases;
    for (int32_t type : { -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13 })
        cases.push_back ({ type, -1 });
    for (int32_t a = 0; a < 7; ++a)
        cases.push_back ({ 12, a });
    for (const Case& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.type) + " / " + std::to_string (c.architecture));
        preset_test::Json doc = preset_test::fixture();
        cJSON* voice = cJSON_GetArrayItem (cJSON_GetObjectItem (doc.get(), "voices"), 1);
        ASSERT_NE (voice, nullptr);
        cJSON_DeleteItemFromObject (voice, "glottalSynthType");
        cJSON_DeleteItemFromObject (voice, "glottalSynthParams");
        if (c.type != -1)
            cJSON_AddNumberToObject (voice, "glottalSynthType", c.type);
        cJSON* glottal = cJSON_AddObjectToObject (voice, "glottalSynthParams");
        cJSON_AddNumberToObject (glottal, "glottalJitter", 0.125);
        cJSON_AddNumberToObject (glottal, "glottalShimmer", 0.25);
        cJSON_AddNumberToObject (glottal, "rdWiggle", 0.5);
        cJSON_AddNumberToObject (glottal, "subharmonicOrder", 3);
        cJSON_AddNumberToObject (glottal, "vocalFryAmount", 0.75);
        if (c.type == 12)
        {
            cJSON* fm = cJSON_AddObjectToObject (glottal, "fmVoiceParams");
            cJSON_AddNumberToObject (fm, "fmArchType", c.architecture);
            cJSON* ops = cJSON_AddArrayToObject (fm, "operators");
            for (int32_t k = 1; k <= 5; ++k)
            {
                cJSON* o = cJSON_CreateObject();
                cJSON_AddNumberToObject (o, "operatorNumber", k);
                cJSON_AddNumberToObject (o, "tuningType", 1);
                cJSON_AddNumberToObject (o, "f0Mul", 0.5 * k);
                cJSON_AddNumberToObject (o, "modIndex", 1.5 + k);
                cJSON_AddNumberToObject (o, "feedbackIndex", 0.125 * k);
                cJSON_AddNumberToObject (o, "ampOutDb", -3.0 * k);
                cJSON_AddNumberToObject (o, "lfoMulModIndex", 0.25);
                cJSON_AddItemToArray (ops, o);
            }
        }
        ScopedEngine a (44100, 512), b (44100, 512);
        ASSERT_TRUE (preset_io_load_preset (a.v, doc.get()));
        const std::string first = preset_test::write (a.v);
        ASSERT_FALSE (first.empty());
        ASSERT_TRUE (preset_test::load (b.v, first));
        EXPECT_EQ (preset_test::write (b.v), first);

        const GlottalSynthParams* s = vocoder_get_voice_preset (b.v)->voices[1]->synth;
        const int32_t wantType = c.type >= 2 && c.type <= 7 ? 12 : c.type; // legacy FM types
        EXPECT_EQ (s->glottalSynthType, wantType);
        if (c.type == 0 || c.type == 9)
        {
            EXPECT_EQ (s->glottalJitter, 0.125f);
            EXPECT_EQ (s->glottalShimmer, 0.25f);
            EXPECT_EQ (s->rdWiggle, 0.5f);
            EXPECT_EQ (s->subharmonicOrder, 3);
            EXPECT_EQ (s->vocalFryAmount, 0.75f);
        }
        if (c.type == 12)
        {
            // The routing of each architecture (-1 idle, 0 sounds, k modulates operator k): a
            // sounding operator keeps its level, a modulator its index; idle ones are not written.
            static const int32_t kRouting[7][5] = { { 0, 1, -1, -1, -1 }, { 0, 1, -1, -1, -1 }, { -1, -1, -1, 0, -1 },
                                                    { -1, -1, -1, 0, 0 }, { 0, 0, 2, 3, 1 }, { 0, 1, 0, 3, 0 },
                                                    { 0, 0, 0, 0, 0 } };
            EXPECT_EQ (s->fmArchType, c.architecture);
            for (int32_t k = 0; k < 5; ++k)
            {
                const int32_t target = kRouting[c.architecture][k];
                EXPECT_EQ (s->operators[k].target, target) << k;
                if (target < 0)
                    continue;
                EXPECT_EQ (s->operators[k].f0Mul, 0.5f * (float) (k + 1)) << k;
                if (target == 0)
                    EXPECT_EQ (s->operators[k].ampOutDb, -3.0f * (float) (k + 1)) << k;
                else
                    EXPECT_EQ (s->operators[k].modIndex, 1.5f + (float) (k + 1)) << k;
                if (k >= 3)
                    EXPECT_EQ (s->operators[k].feedbackIndex, 0.125f * (float) (k + 1)) << k;
            }
        }
    }
}
