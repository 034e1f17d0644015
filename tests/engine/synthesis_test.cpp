// The engine sings: resynthesis through the block flow, checked with a test-side pitch tracker
// (YIN), long-window spectra and time-domain references.
#include "alloc_counter.h"
#include "analysis_runner.h"
#include "analyzer.h"
#include "audio_kit.h"
#include "engine_render.h"
#include "engine_test_support.h"
#include "pitch_correction.h"
#include "pitch_reference.h"
#include "noise_lanes.h"
#include "resampling_voice.h"
#include "synthesis.h"
#include "voice_signals.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace engine_test;
using namespace voice_signals;
using namespace pitch_reference;
using engine_render::EngineOutput;
using engine_render::runEngine;

namespace
{
const std::vector<Note> kLine = { { 60, 25 }, { 62, -30 }, { 64, 45 }, { 65, -15 }, { 67, 10 }, { 69, -40 }, { 67, 35 }, { 64, -20 } };
constexpr double kNoteSeconds = 0.6;

// Deviation of the output from C major over the steady middle of every note.
std::vector<double> steadyDeviations (const std::vector<float>& out, int32_t rate, size_t notes, double noteSeconds,
                                      bool fromScale, const std::vector<double>* inputPitch = nullptr)
{
    const std::vector<float> y = lowPass (out, rate, 2500.0);
    const size_t per = (size_t) (noteSeconds * rate), window = (size_t) (0.025 * rate), hop = (size_t) (0.005 * rate);
    const size_t delay = (size_t) (0.06 * rate);
    std::vector<double> dev;
    for (size_t k = 0; k < notes; ++k)
        for (size_t s = k * per + (size_t) (0.2 * rate) + delay; s + window < (k + 1) * per - (size_t) (0.08 * rate) + delay;
             s += hop)
        {
            const double hz = yinPitch (y, s, window, rate, 70.0, 1000.0);
            if (hz <= 0)
                continue;
            if (fromScale)
                dev.push_back (std::fabs (centsFromCMajor (hz)));
            else
                dev.push_back (std::fabs (cents (hz, (*inputPitch)[s - delay + window / 2])));
        }
    return dev;
}
} // namespace

// A single voice at Strength 1 puts the sung line on the notes of C major: scoops, vibrato and the
// 10 to 45 cent offsets are gone from the steady part of every note.
TEST (Synthesis, SingleVoiceCorrectsASungLineOntoTheScale)
{
    const int32_t rate = 44100;
    for (const int32_t type : { 0, 1, 2 })
    {
        SCOPED_TRACE (type);
        const std::vector<double> f = sungLine (kLine, kNoteSeconds, rate, 25.0);
        const std::vector<float> x = sungVowel (f, rate, vowelA(), -18.0);
        const EngineOutput run = runEngine (x, rate, 512, [type] (VoicePreset* p) { p->voices[0]->synthesisType = type; });
        ASSERT_FALSE (run.mono.empty());
        const std::vector<double> dev = steadyDeviations (run.mono, rate, kLine.size(), kNoteSeconds, true);
        ASSERT_GT (dev.size(), 400u);
        EXPECT_LE (percentile (dev, 0.5), 3.0);
        EXPECT_LE (percentile (dev, 0.9), 10.0);
    }
    // The input itself is far off the scale: the figures above are the correction's work.
    const std::vector<float> x = sungVowel (sungLine (kLine, kNoteSeconds, rate, 25.0), rate, vowelA(), -18.0);
    const std::vector<double> raw = steadyDeviations (x, rate, kLine.size(), kNoteSeconds, true);
    EXPECT_GT (percentile (raw, 0.5), 15.0);
}

// Type 3 plays the frame's own spectrum: the output keeps the singer's uncorrected pitch.
TEST (Synthesis, NoiseOnlyVoiceKeepsTheInputPitch)
{
    const int32_t rate = 44100;
    const std::vector<double> f = sungLine (kLine, kNoteSeconds, rate, 0.0);
    const std::vector<float> x = sungVowel (f, rate, vowelA(), -18.0);
    const EngineOutput run = runEngine (x, rate, 512, [] (VoicePreset* p) { p->voices[0]->synthesisType = 3; });
    ASSERT_FALSE (run.mono.empty());
    // The engine's delay is unknown to the tracker window; compare with the input's pitch.
    const std::vector<double> dev = steadyDeviations (run.mono, rate, kLine.size(), kNoteSeconds, false, &f);
    ASSERT_GT (dev.size(), 400u);
    EXPECT_LE (percentile (dev, 0.5), 5.0);
}

// Harmony voices land on the scale intervals above or below the corrected note, the resampling
// voice (type 2) as well, an octave down included: its peaks take the noise reduction's gain of
// the input bins they were resampled from, so the harmonics between the input's are not taken
// for noise.
TEST (Synthesis, HarmonyVoicesLandOnScaleIntervals)
{
    const int32_t rate = 44100;
    struct Case { int type; int inputMidi; double offsetCents; int steps; int expectedMidi; };
    for (const Case& c : { Case { 0, 60, 20, 2, 64 }, Case { 0, 62, 20, 2, 65 }, Case { 0, 60, 20, -2, 57 },
                           Case { 0, 64, 20, 7, 76 }, Case { 2, 57, 0, -7, 45 }, Case { 2, 57, 20, -7, 45 },
                           Case { 2, 57, 20, -3, 52 }, Case { 2, 57, 20, 7, 69 } })
    {
        SCOPED_TRACE (c.type * 10000 + c.inputMidi * 100 + c.steps);
        const std::vector<double> f = sungLine ({ { c.inputMidi, c.offsetCents } }, 1.2, rate, 0.0);
        const std::vector<float> x = sungVowel (f, rate, vowelO(), -18.0);
        const EngineOutput run = runEngine (x, rate, 512, [&c] (VoicePreset* p) {
            VoiceParams* v = p->voices[0];
            v->synthesisType = c.type;
            v->skipNoise = 1;
            for (int32_t& h : v->harmony)
                h = c.steps;
            p->presetScaleLength = 7;
        });
        ASSERT_FALSE (run.mono.empty());
        const std::vector<float> y = lowPass (run.mono, rate, 3000.0);
        std::vector<double> notes;
        for (size_t s = (size_t) (0.4 * rate); s + 2000 < (size_t) (1.15 * rate); s += 441)
        {
            const double hz = yinPitch (y, s, 1100, rate, 50.0, 1200.0);
            if (hz > 0)
                notes.push_back (midiOf (hz));
        }
        ASSERT_GT (notes.size(), 20u);
        EXPECT_NEAR (percentile (notes, 0.5), (double) c.expectedMidi, 0.1);
    }
}

namespace
{
// Every voice slot in use with extreme but valid settings: all four sounding types in both
// groups, wide harmony, deep vibrato, formant shifts, moving equaliser and pan maps, stretched
// and fixed-ratio partials and shifted noise.
void extremeVoices (VoicePreset* p)
{
    p->numVoices = 8;
    p->presetScaleLength = 7;
    p->grooveTiming = 1.0f;
    const int32_t types[8] = { 0, 1, 2, 3, 0, 1, 2, 0 };
    for (int32_t i = 0; i < 8; ++i)
    {
        VoiceParams* v = p->voices[i];
        v->synthesisType = types[i];
        v->resynthesisGroup = i % 2;
        v->maxSinusoids = 128;
        v->voiceAdjustmentDb = 6.0f;
        v->unvoicedGainDb = 12.0f;
        v->hiPassNoiseGainDb = 12.0f;
        for (int32_t k = 0; k < 12; ++k)
            v->harmony[k] = (i % 2 ? 1 : -1) * (8 * 7 - k);
        v->vibratoStrategy = 1 + i % 2;
        v->vibratoAmplitude = 12.0f;
        v->vibratoFrequency = 20.0f;
        v->vibratoAttackSec = 0.1f;
        v->formantStrategy = 1;
        v->formantPivot = 200.0f;
        v->formantMul = i % 2 ? 4.0f : 0.25f;
        v->formantConstant = i % 2 ? 3000.0f : -3000.0f;
        v->frequencyStrategy = i % 3;
        v->stretchCoefficient = 1.5f;
        v->noiseShiftAmount = i % 2 ? 5000.0f : -5000.0f;
        for (int32_t k = 0; k < 16; ++k)
            v->sequencer[k] = (float) ((k + i) % 3) * 0.5f; // above 1 each unit adds 16 dB
        v->spectralEqType = i % 4;
        v->eqSpeed = 500.0f;
        v->eqAmount = 1000.0f;
        for (int32_t k = 0; k <= 60; ++k)
            v->eq[k] = (k % 2) ? 24.0f : -24.0f;
        v->panningType = i % 5;
        v->panLfoSpeed = i % 2 ? -5000.0f : 5000.0f;
        v->panLfoAmount = 1000.0f;
        for (int32_t k = 0; k <= 60; ++k)
            v->panData[k] = (float) (k % 2);
        for (int32_t k = 0; k < 33; ++k)
            v->harmonicEq[k] = 24.0f;
    }
}

std::vector<float> stressInput (int32_t rate, size_t n)
{
    const std::vector<double> f = pitchTrack (n, rate, [] (double t) { return 90.0 * std::pow (2.0, 3.0 * std::fabs (std::sin (3.0 * t))); });
    std::vector<float> x = sungVowel (f, rate, vowelI(), -6.0);
    const std::vector<float> hiss = whiteNoise (n, 7u, -20.0);
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / rate;
        if (std::fmod (t, 0.25) > 0.18)
            x[i] = hiss[i];
        if (std::fmod (t, 0.5) > 0.47)
            x[i] = i % 2 ? 0.99f : -0.99f; // clipped bursts
        if (t > 0.6 && t < 0.7)
            x[i] = 0.0f;
    }
    return x;
}
} // namespace

// Every host rate and block sizes from 32 to 2048 with every voice slot pushed to its limits:
// the output stays finite and bounded, and no block allocates once the engine runs.
TEST (Synthesis, ExtremeVoicesAtEveryRateAndBlockSize)
{
    ScopedFlushToZero ftz;
    for (int32_t rate : analysis_runner::kHostRates)
        for (int32_t block : { 32, 100, 256, 2048 })
        {
            SCOPED_TRACE (rate * 10000 + block);
            ScopedEngine e (rate, block);
            ASSERT_NE (e.v, nullptr);
            VoicePreset* preset = vocoder_get_voice_preset (e.v);
            extremeVoices (preset);
            zarmik_preset_loader_apply (e.v, preset);
            vocoder_set_correction_strength (e.v, 1.0f);
            vocoder_set_free_running (e.v, 1);
            std::vector<float> in = stressInput (rate, (size_t) rate);
            std::vector<float> l ((size_t) block), r ((size_t) block);
            const size_t blocks = in.size() / (size_t) block;
            uint64_t allocations = 0;
            float peak = 0.0f;
            bool finite = true;
            for (size_t b = 0; b < blocks; ++b)
            {
                if (b == blocks / 3)
                {
                    AllocationCounter::Scope scope;
                    for (; b < blocks; ++b)
                    {
                        vocoder_process (e.v, in.data() + b * (size_t) block, l.data(), r.data(), block);
                        for (int32_t i = 0; i < block; ++i)
                        {
                            finite = finite && std::isfinite (l[(size_t) i]) && std::isfinite (r[(size_t) i]);
                            peak = std::max (peak, std::max (std::fabs (l[(size_t) i]), std::fabs (r[(size_t) i])));
                        }
                    }
                    allocations = scope.allocations();
                    break;
                }
                vocoder_process (e.v, in.data() + b * (size_t) block, l.data(), r.data(), block);
            }
            EXPECT_EQ (allocations, 0u);
            EXPECT_TRUE (finite);
            vocoder_log_drain();
        }
}

// A voice of the default preset sings and allocates nothing per block.
TEST (Synthesis, DefaultVoiceSingsWithoutAllocating)
{
    ScopedFlushToZero ftz;
    ScopedEngine e (48000, 64);
    ASSERT_NE (e.v, nullptr);
    const std::vector<float> x = sungVowel (pitchTrack (48000, 48000, [] (double) { return 220.0; }), 48000, vowelA(), -18.0);
    std::vector<float> in = x, l (64), r (64);
    double energy = 0;
    uint64_t allocations = 1;
    {
        for (size_t b = 0; b < 300; ++b)
            vocoder_process (e.v, in.data() + b * 64, l.data(), r.data(), 64);
        AllocationCounter::Scope scope;
        for (size_t b = 300; b < 700; ++b)
        {
            vocoder_process (e.v, in.data() + b * 64, l.data(), r.data(), 64);
            for (float s : l)
                energy += (double) s * s;
        }
        allocations = scope.allocations();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_GT (energy / (400.0 * 64.0), 1e-5);
}

// Pan type 2 runs its phase downward by panStep; a negative step runs it upward, and the phase
// stays in [0, 60) either way, so the wrap never grows.
TEST (Synthesis, PanPhaseWrapsInBothDirections)
{
    ScopedEngine e (44100, 512);
    ASSERT_NE (e.v, nullptr);
    Synthesis* s = e.v->synthesis;
    VoicePreset* preset = vocoder_get_voice_preset (e.v);
    for (float speed : { 3000.0f, -3000.0f, -1.0e7f })
    {
        SCOPED_TRACE (speed);
        VoiceParams* v = preset->voices[0];
        v->panningType = 2;
        v->panLfoSpeed = speed;
        v->panState[0] = 0.0f;
        synthesis_apply_preset (s, preset);
        const double step = (double) v->panStep;
        double expected = 0.0;
        for (int32_t frame = 0; frame < 20000; ++frame)
        {
            synthesis_begin_frame (s);
            expected = std::fmod (expected - step, 60.0);
            if (expected < 0)
                expected += 60.0;
            ASSERT_GE (v->panState[0], 0.0f);
            ASSERT_LT (v->panState[0], 60.0f);
            ASSERT_EQ (v->panState[1], v->panState[0]);
        }
        EXPECT_NEAR (v->panState[0], expected, 0.05 + 1e-6 * std::fabs (step) * 20000);
    }
}

namespace
{
// A hand-made analysis record for driving one resampling voice.
struct AnalysisRecord
{
    FrameAnalysis a {};
    std::vector<float> envelope, frame, noiseGain;
    AnalysisRecord (const VocoderConfig* c)
        : envelope ((size_t) c->frameSize, -40.0f), frame ((size_t) c->frameSize), noiseGain ((size_t) c->frameSize, 0.0f)
    {
        vocoder_fft_prepare(); // the engine prepares the transforms; these tests build no engine
        a.envelope = envelope.data();
        a.frame = frame.data();
        a.noiseGain = noiseGain.data();
        a.voiced = 1;
        a.pitch = 200.0f;
        a.level = -20.0f;
        for (size_t k = 0; k < envelope.size(); ++k)
            envelope[k] = -30.0f - 0.05f * (float) k;
    }
    void fill (int32_t rate, int32_t frameIndex, int32_t hop)
    {
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = 0.3f * std::sin (2.0f * (float) M_PI * 200.0f * (float) (frameIndex * hop + (int32_t) i) / (float) rate);
    }
};
} // namespace

// A ratio above 1 stretches the envelope over the first N/2 / ratio entries only; the entries
// stay inside the envelope's N/2 and hold the envelope read at i / ratio.
TEST (ResamplingVoice, StretchedEnvelopeStaysInsideItsBins)
{
    VocoderConfig* c = buildConfig (44100, 512);
    ASSERT_NE (c, nullptr);
    ResamplingVoice* rv = resampling_voice_new (c);
    ASSERT_NE (rv, nullptr);
    AnalysisRecord rec (c);
    for (float ratio : { 4.0f, 1.0f, 0.5f })
    {
        SCOPED_TRACE (ratio);
        for (int32_t f = 0; f < 6; ++f)
        {
            rec.fill (44100, f, c->hop);
            rec.a.voicedOnset = 0;
            resampling_voice_process (rv, &rec.a, 200.0f * ratio, 0.0f);
        }
        const int32_t bins = c->frameSize / 2;
        for (int32_t i = 0; i < bins && (float) i / ratio < (float) (bins - 2); ++i)
        {
            const float x = (float) i / ratio;
            const int32_t k = (int32_t) x;
            const float expected = rec.envelope[(size_t) k] + (rec.envelope[(size_t) k + 1] - rec.envelope[(size_t) k]) * (x - (float) k);
            ASSERT_NEAR (rv->stretched[i], expected, 1e-4f) << i;
        }
        for (int32_t i = 0; i < c->frameSize; ++i)
            ASSERT_TRUE (std::isfinite (rv->frame[i]));
        EXPECT_EQ (rv->frame[0], 0.0f);
        EXPECT_EQ (rv->frame[c->frameSize - 1], 0.0f);
    }
    resampling_voice_free (rv);
    setup_builder_free_config (c);
}

// A frame that would carry a non-finite sample is silenced, the voice starts afresh and the
// event is reported once; the next sound frame plays again.
TEST (ResamplingVoice, NonFiniteFrameIsSilencedAndTheVoiceReset)
{
    LogCapture log;
    VocoderConfig* c = buildConfig (44100, 512);
    ASSERT_NE (c, nullptr);
    ResamplingVoice* rv = resampling_voice_new (c);
    AnalysisRecord rec (c);
    for (int32_t f = 0; f < 4; ++f)
    {
        rec.fill (44100, f, c->hop);
        resampling_voice_process (rv, &rec.a, 300.0f, 0.0f);
    }
    std::fill (rec.noiseGain.begin(), rec.noiseGain.end(), INFINITY);
    for (int32_t f = 4; f < 7; ++f)
    {
        rec.fill (44100, f, c->hop);
        resampling_voice_process (rv, &rec.a, 300.0f, 0.0f);
        for (int32_t i = 0; i < c->frameSize; ++i)
            ASSERT_EQ (rv->frame[i], 0.0f) << f << " " << i;
        EXPECT_EQ (rv->drift, 0.0f);
        EXPECT_EQ (rv->inputWrite, 0);
    }
    std::fill (rec.noiseGain.begin(), rec.noiseGain.end(), 0.0f);
    double energy = 0;
    for (int32_t f = 7; f < 12; ++f)
    {
        rec.fill (44100, f, c->hop);
        resampling_voice_process (rv, &rec.a, 300.0f, 0.0f);
    }
    for (int32_t i = 0; i < c->frameSize; ++i)
    {
        ASSERT_TRUE (std::isfinite (rv->frame[i]));
        energy += (double) rv->frame[i] * rv->frame[i];
    }
    EXPECT_GT (energy, 1e-3);
    vocoder_log_drain();
    int32_t reports = 0;
    for (const std::string& line : log.lines())
        reports += line.find ("non-finite frame") != std::string::npos;
    EXPECT_EQ (reports, 1);
    resampling_voice_free (rv);
    setup_builder_free_config (c);
}

namespace
{
void nanRenderer (void*, const AudioFlowFrame* frame, int32_t, float* left, float* right)
{
    for (int32_t i = 0; i < frame->config->frameSize; ++i)
    {
        left[i] = i % 3 ? NAN : INFINITY;
        right[i] = i % 2 ? -INFINITY : 0.25f;
    }
}
} // namespace

// Whatever a stage writes, only finite samples leave the engine.
TEST (Synthesis, EngineOutputIsAlwaysFinite)
{
    ScopedEngine e (44100, 256);
    ASSERT_NE (e.v, nullptr);
    audio_flow_set_group_renderer (vocoder_get_audio_flow (e.v), 0, &nanRenderer, nullptr);
    std::vector<float> in = noise (256, 3u), l (256), r (256);
    bool finite = true, someNonZero = false;
    for (int32_t b = 0; b < 40; ++b)
    {
        std::vector<float> x = in;
        vocoder_process (e.v, x.data(), l.data(), r.data(), 256);
        for (int32_t i = 0; i < 256; ++i)
        {
            finite = finite && std::isfinite (l[(size_t) i]) && std::isfinite (r[(size_t) i]);
            someNonZero = someNonZero || r[(size_t) i] != 0.0f;
        }
    }
    EXPECT_TRUE (finite);
    EXPECT_TRUE (someNonZero);
}


// A type-0 voice sung on its note reproduces the input's harmonics: every harmonic of the voiced
// band below 4 kHz within 60 dB of the strongest leaves at the input's level less the centre pan's
// 3.01 dB, on either side. (Above the voiced limit the frame's own spectrum joins the partials.)
TEST (Synthesis, VoiceOnItsNoteKeepsEveryHarmonicsLevel)
{
    const int32_t rate = 44100;
    const double f0 = 220.0; // A3, a note of C major
    const size_t n = (size_t) (1.5 * rate);
    const std::vector<float> x = sungVowel (pitchTrack (n, rate, [f0] (double) { return f0; }), rate, vowelA(), -18.0);
    const EngineOutput run = runEngine (x, rate, 512, [] (VoicePreset*) {});
    ASSERT_FALSE (run.left.empty());
    const size_t window = 16384, start = (size_t) (0.8 * rate);
    const double strongest = levelNear (x, start, window, rate, f0 * 3);
    int32_t checked = 0;
    ASSERT_GT (run.voicedLimit, 1000.0f);
    for (int32_t k = 1; f0 * k < std::min (4000.0, (double) run.voicedLimit); ++k)
    {
        const double in = levelNear (x, start, window, rate, f0 * k);
        if (in < strongest - 60.0)
            continue;
        ++checked;
        EXPECT_NEAR (levelNear (run.left, start, window, rate, f0 * k) + 3.0103, in, 0.5) << "harmonic " << k;
        EXPECT_NEAR (levelNear (run.right, start, window, rate, f0 * k) + 3.0103, in, 0.5) << "harmonic " << k;
    }
    EXPECT_GE (checked, 6);
}

namespace
{
// An engine's synthesis stage and a hand-made voiced analysis with a sloping envelope.
struct ShapingBench
{
    ScopedEngine e { 44100, 512 };
    Synthesis* s = nullptr;
    VoiceParams* voice = nullptr;
    FrameAnalysis a {};
    std::vector<float> envelope;
    int32_t n = 0;
    ShapingBench()
    {
        s = e.v->synthesis;
        voice = vocoder_get_voice_preset (e.v)->voices[0];
        n = e.v->config->frameSize;
        envelope.resize ((size_t) n);
        for (int32_t k = 0; k < n; ++k)
            envelope[(size_t) k] = -20.0f - 0.1f * (float) k;
        a.envelope = envelope.data();
        a.voiced = 1;
        a.pitch = 200.0f;
    }
    float envelopeAtHz (float hz) const { return envelope[(size_t) std::lround (hz * (float) n / 44100.0f)]; }
};
} // namespace

TEST (SynthesisShaping, PartialsAboveTheVoicedLimitAreLoweredInTurn)
{
    ShapingBench b;
    b.a.voicedLimit = 1000.0f;
    const float hz[4] = { 400.0f, 1200.0f, 1600.0f, 2000.0f };
    b.a.partialCount = 4;
    for (int32_t i = 0; i < 4; ++i)
        b.a.partials[i] = { hz[i], -30.0f, hz[i] / 200.0f, 0.0f };
    const int32_t count = synthesis_prepare_analysed_partials (b.s, b.voice, &b.a, 1.0f);
    ASSERT_EQ (count, 4);
    const float expected[4] = { -30.0f, -32.0f, -34.0f, -36.0f };
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_NEAR (b.s->partials[i][1], expected[i], 1e-4f) << i;
}

TEST (SynthesisShaping, TransposedPartialKeepsItsDistanceFromTheEnvelope)
{
    ShapingBench b;
    b.a.voicedLimit = 5000.0f;
    b.a.partialCount = 1;
    b.a.partials[0] = { 220.0f, -35.0f, 1.0f, 0.0f };
    b.a.pitch = 220.0f;
    ASSERT_EQ (synthesis_prepare_analysed_partials (b.s, b.voice, &b.a, 1.5f), 1);
    EXPECT_NEAR (b.s->partials[0][0], 330.0f, 1e-3f);
    EXPECT_NEAR (b.s->partials[0][1], -35.0f + b.envelopeAtHz (330.0f) - b.envelopeAtHz (220.0f), 1e-4f);
    EXPECT_NEAR (b.s->partials[0][2], 0.5f, 1e-6f); // the pan position replaced the harmonic number
}

TEST (SynthesisShaping, GeneratedHarmonicsStopAtTheirLimits)
{
    ShapingBench b;
    b.voice->synthesisType = 1;
    b.voice->maxSinusoids = 128;
    int32_t count = synthesis_generate_harmonics (b.s, b.voice, &b.a);
    EXPECT_LE (count, 126);
    count = synthesis_shape_frequencies (b.s, b.voice, 1.0f, 200.0f, 3000.0f, count);
    EXPECT_EQ (count, 55); // 15 + 40 times the pitch: 11000 Hz
    EXPECT_LE (b.s->partials[count - 1][0], 11000.0f);
    for (int32_t i = 0; i < count; ++i)
        EXPECT_NEAR (b.s->partials[i][0], 200.0f * (float) (i + 1), 1e-2f);
}

TEST (SynthesisShaping, GrooveDelaysTheSecondAndFourthSixteenth)
{
    ShapingBench b;
    vocoder_get_voice_preset (b.e.v)->grooveTiming = 0.4f;
    struct Case { int32_t beat, hundredths, step; };
    for (const Case& c : { Case { 0, 0, 0 }, Case { 0, 29, 0 }, Case { 0, 30, 1 }, Case { 0, 50, 2 }, Case { 0, 79, 2 },
                           Case { 0, 80, 3 }, Case { 1, 0, 4 }, Case { 5, 99, 7 } })
    {
        synthesis_set_beat (b.s, c.beat, c.hundredths);
        EXPECT_EQ (b.s->sequencerStep, c.step) << c.beat << "." << c.hundredths;
    }
}

TEST (SynthesisShaping, HarmonyRescalesToTheScaleLength)
{
    ShapingBench b;
    VoicePreset* p = vocoder_get_voice_preset (b.e.v);
    p->presetScaleLength = 7;
    b.voice->harmony[0] = 2;
    b.voice->harmony[1] = -3;
    synthesis_set_scale_length (b.s, 5);
    EXPECT_EQ (b.voice->harmonyScaled[0], 1);
    EXPECT_EQ (b.voice->harmonyScaled[1], -2);
    synthesis_set_scale_length (b.s, 7);
    EXPECT_EQ (b.voice->harmonyScaled[0], 2);
    EXPECT_EQ (b.voice->harmonyScaled[1], -3);
}

// A type-0 voice a whole octave above or below the singer keeps the singer's formants: every
// harmonic it sings below 4 kHz sits on the input's envelope, less the centre pan's 3.01 dB. The
// input is built harmonic by harmonic on a known envelope, a gentle tilt with four formant bumps
// broad enough for the harmonics to sample them. Below the input's own pitch the input has no
// envelope to keep, so the octave below is compared from there up.
TEST (Synthesis, OctaveShiftedVoiceKeepsTheInputsEnvelope)
{
    const int32_t rate = 44100;
    const double f0 = 196.0; // G3, a note of C major
    const size_t n = (size_t) (1.5 * rate);
    struct Bump { double hz, db, width; };
    const Bump bumps[] = { { 650, 12, 350 }, { 1500, 10, 400 }, { 2600, 9, 450 }, { 3600, 6, 500 } };
    auto envelopeDb = [&] (double hz) {
        double db = -30.0 - 4.0 * std::log2 (hz / 200.0);
        for (const Bump& b : bumps)
            db += b.db / (1.0 + (hz - b.hz) * (hz - b.hz) / (b.width * b.width));
        return db;
    };
    std::vector<float> x (n);
    for (int32_t k = 1; f0 * k < 0.45 * rate; ++k)
    {
        const double a = std::pow (10.0, envelopeDb (f0 * k) / 20.0), w = 2.0 * M_PI * f0 * k / rate, phase = 0.7 * k * k;
        for (size_t i = 0; i < n; ++i)
            x[i] += (float) (a * std::sin (w * (double) i + phase));
    }
    const size_t window = 16384, start = (size_t) (0.8 * rate);
    for (int32_t k = 1; k < 8; ++k) // the reference agrees with the input itself
        EXPECT_NEAR (levelNear (x, start, window, rate, f0 * k), envelopeDb (f0 * k), 0.1) << "input harmonic " << k;

    struct Case { int32_t steps; double ratio; };
    for (const Case& c : { Case { 7, 2.0 }, Case { -7, 0.5 } })
    {
        SCOPED_TRACE (c.ratio);
        const int32_t steps = c.steps;
        const EngineOutput run = runEngine (x, rate, 512, [steps] (VoicePreset* p) {
            VoiceParams* v = p->voices[0];
            v->skipNoise = 1;
            for (int32_t& h : v->harmony)
                h = steps;
            p->presetScaleLength = 7;
        });
        ASSERT_FALSE (run.left.empty());
        int32_t checked = 0;
        for (int32_t k = 1; f0 * c.ratio * k < 4000.0; ++k)
        {
            const double hz = f0 * c.ratio * k;
            if (hz < f0)
                continue;
            EXPECT_NEAR (levelNear (run.left, start, window, rate, hz) + 3.0103, envelopeDb (hz), 1.5) << hz << " Hz";
            EXPECT_NEAR (levelNear (run.right, start, window, rate, hz) + 3.0103, envelopeDb (hz), 1.5) << hz << " Hz";
            ++checked;
        }
        EXPECT_GE (checked, 9);
    }
}

// The resampling voice keeps up with ratios far from 1: fed a steady voice at 110 to 880 Hz and
// asked for half, twice and four times its pitch, the stream it reads out sings the asked pitch
// within 10 cents in 95 % of its 25 ms windows (splices included).
TEST (ResamplingVoice, LargeRatiosStayOnPitch)
{
    const int32_t rate = 48000;
    VocoderConfig* c = buildConfig (rate, 512);
    ASSERT_NE (c, nullptr);
    const int32_t n = c->frameSize, hop = c->hop;
    for (double f0 : { 110.0, 220.0, 440.0, 880.0 })
        for (double ratio : { 0.5, 2.0, 4.0 })
        {
            SCOPED_TRACE (testing::Message() << f0 << " Hz at ratio " << ratio);
            ResamplingVoice* rv = resampling_voice_new (c);
            ASSERT_NE (rv, nullptr);
            AnalysisRecord rec (c);
            rec.a.pitch = (float) f0;
            // Three harmonics, so that four times the pitch stays well below half the rate.
            const size_t frames = (size_t) (1.2 * rate) / (size_t) hop;
            std::vector<float> signal (frames * (size_t) hop + (size_t) n);
            for (size_t i = 0; i < signal.size(); ++i)
            {
                const double t = (double) i / rate;
                signal[i] = (float) (0.3 * std::sin (2 * M_PI * f0 * t) + 0.15 * std::sin (2 * M_PI * 2 * f0 * t)
                                     + 0.075 * std::sin (2 * M_PI * 3 * f0 * t));
            }
            std::vector<float> stream;
            for (size_t f = 0; f < frames; ++f)
            {
                std::copy_n (signal.begin() + (long) (f * (size_t) hop), n, rec.frame.begin());
                rec.a.voicedOnset = f == 0 ? 1 : 0;
                resampling_voice_process (rv, &rec.a, (float) (ratio * f0), 0.0f);
                // The hop the voice read out this frame, before its envelope correction.
                for (int32_t k = 0; k < hop; ++k)
                {
                    int32_t q = (rv->outputWrite - hop + k) % rv->outputLength;
                    q += q < 0 ? rv->outputLength : 0;
                    stream.push_back (rv->output[q]);
                }
            }
            resampling_voice_free (rv);

            const double target = ratio * f0;
            const size_t window = (size_t) (0.025 * rate), step = (size_t) (0.005 * rate);
            size_t good = 0, total = 0;
            for (size_t s = (size_t) (0.1 * rate); s + window + (size_t) (rate / 40.0) < stream.size(); s += step)
            {
                const double hz = yinPitch (stream, s, window, rate, target / 1.7, std::min (target * 1.7, rate / 2.5));
                ++total;
                good += hz > 0 && std::fabs (cents (hz, target)) <= 10.0;
            }
            ASSERT_GT (total, 100u);
            EXPECT_GE ((double) good / (double) total, 0.95) << good << " of " << total;
        }
    setup_builder_free_config (c);
}

// The noise bins eight at a time against the same bin worked out one by one from the library's
// own lookups: the dB table's gain, the sine table's lerp at the phase (one turn up where
// negative, the table's start where not a usable position).
TEST (NoiseLanes, EightBinsAsOneByOneOrNoneAtAll)
{
    if (! noise_lanes_available)
        GTEST_SKIP() << "this processor has no eight-lane gathers";
    vocoder_utils_init_db_table (-120.0f, 0.0f); // the range synthesis fills it with
    NoiseLanes lanes {};
    ASSERT_NE (lanes.dbTable = vocoder_utils_db_table (&lanes.dbLow, &lanes.dbHigh, &lanes.dbPointsPerDb), nullptr);
    const SineTable* sine = vocoder_utils_shared_sine_table();
    lanes.cosine = sine->cosine;
    lanes.sine = sine->sine;
    lanes.pointsPerRadian = sine->pointsPerRadian;
    lanes.size = sine->size;
    lanes.left = 0.8f;
    lanes.right = 0.35f;

    struct Case
    {
        const char* what;
        int32_t shift;
        float base;
        float odd;      // one bin's magnitude (dB) or, with oddPhase, its phase
        bool oddPhase;
        bool done;      // taken eight at a time, or left to the one-by-one loop
    };
    const float pi = 3.14159265f;
    const Case cases[] = {
        { "plain bins", 0, -20.0f, -40.0f, false, true },
        { "shifted up", 5, -20.0f, -12.5f, false, true },
        { "shifted down", -3, -6.0f, -70.0f, false, true },
        { "a gain just inside the table's top", 0, -20.0f, 18.9f, false, true },
        { "a gain in the table's last dB", 0, -20.0f, 19.5f, false, false },
        { "a gain at the table's foot", 0, -20.0f, -100.0f, false, false },
        { "a gain that is not a number", 0, -20.0f, NAN, false, false },
        { "a phase just short of a turn", 0, -20.0f, -1.0e-9f, true, false },
        { "a phase at minus pi", 0, -20.0f, -pi, true, true },
        { "a phase that is not a number", 0, -20.0f, NAN, true, true },
        { "an infinite phase", 0, -20.0f, INFINITY, true, true },
        { "a phase of several turns", 0, -20.0f, 40.0f, true, false },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<float> magnitude (32), phase (32);
        for (size_t k = 0; k < magnitude.size(); ++k)
        {
            magnitude[k] = -60.0f + 7.3f * (float) (k % 9);
            phase[k] = -3.1f + 0.77f * (float) k - (k % 2 == 0 ? 0.0f : 2.0f * pi * (float) (k % 3));
            while (phase[k] > pi)
                phase[k] -= 2.0f * pi;
        }
        const int32_t first = 12;
        (c.oddPhase ? phase : magnitude)[first + 3] = c.odd;
        std::vector<std::vector<float>> spectra (4, std::vector<float> (40, 0.0f));
        for (size_t s = 0; s < 4; ++s)
            for (size_t t = 0; t < spectra[s].size(); ++t)
                spectra[s][t] = 0.01f * (float) (t + 3 * s);
        std::vector<std::vector<float>> expected = spectra;
        lanes.magnitude = magnitude.data();
        lanes.phase = phase.data();
        lanes.base = c.base;
        lanes.shift = c.shift;
        for (size_t s = 0; s < 4; ++s)
            lanes.spectra[s] = spectra[s].data();

        ASSERT_EQ (noise_lanes_eight_bins (&lanes, first), c.done);
        if (c.done)
            for (int32_t k = first; k < first + 8; ++k)
            {
                const float amplitude = vocoder_utils_db_to_gain_fast (magnitude[(size_t) k] + c.base);
                const float phi = phase[(size_t) k];
                float pos = (phi < 0.0f ? phi + 6.283185307179586f : phi) * sine->pointsPerRadian;
                if (! (pos >= 0.0f) || ! std::isfinite (pos))
                    pos = 0.0f;
                const float co = vocoder_utils_interpolate (sine->cosine, pos);
                const float si = vocoder_utils_interpolate (sine->sine, pos);
                const size_t t = (size_t) (k + c.shift);
                expected[0][t] += amplitude * co * lanes.left;
                expected[1][t] += amplitude * si * lanes.left;
                expected[2][t] += amplitude * co * lanes.right;
                expected[3][t] += amplitude * si * lanes.right;
            }
        for (size_t s = 0; s < 4; ++s)
            for (size_t t = 0; t < spectra[s].size(); ++t)
                ASSERT_EQ (spectra[s][t], expected[s][t]) << "spectrum " << s << " bin " << t;
    }
}
