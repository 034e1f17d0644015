// Clip repair and the voice-source trackers: the declipper against the unclipped original, the
// voiced-band estimate on voices with a known harmonic cut-off, glottal-closure marks on LF pulse
// trains with known closure instants, and the excitation signal.
#include "alloc_counter.h"
#include "analyzer.h"
#include "audio_kit.h"
#include "declipper.h"
#include "excitation_builder.h"
#include "engine_test_support.h"
#include "pitch_detection.h"
#include "pitch_mark_tracker.h"
#include "setup_builder.h"
#include "vocoder_utils.h"
#include "voice_signals.h"
#include "lf_shape.h"
#include "voiced_band_estimator.h"
#include "glottal_synth_params.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <cmath>
#include <vector>

using namespace engine_test;
using namespace voice_signals;

namespace
{
/** An analyzer on its own with its pitch detection and phase vocoder. */
struct Analyzer
{
    VocoderConfig* config;
    PitchDetection* pd = nullptr;
    FrameAnalyzer* fa = nullptr;

    explicit Analyzer (int32_t rate) : config (buildConfig (rate, 1024))
    {
        vocoder_fft_prepare();
        pd = pitch_detection_new (config);
        fa = frame_analyzer_new (config, nullptr, pd);
    }
    ~Analyzer()
    {
        frame_analyzer_free (fa);
        pitch_detection_destroy (pd);
        setup_builder_free_config (config);
    }
    Analyzer (const Analyzer&) = delete;
    Analyzer& operator= (const Analyzer&) = delete;

    /** Runs x hop by hop; calls seen (analysis, end of the long frame in x) after every frame. */
    template <typename F>
    void run (const std::vector<float>& x, F&& seen)
    {
        const int32_t l = config->longFrameSize, n = config->frameSize, hop = config->hop;
        std::vector<float> frame ((size_t) n);
        ScopedFlushToZero ftz;
        for (size_t end = (size_t) l; end <= x.size(); end += (size_t) hop)
        {
            const float* longFrame = x.data() + end - (size_t) l;
            std::copy (longFrame + (l - n), longFrame + l, frame.begin());
            FrameAnalysis* a = frame_analyzer_process (fa, longFrame, frame.data(), vocoder_utils_rms_db (frame.data(), n));
            seen (a, end);
        }
    }
};

/** A voice whose harmonics of f0 (all at one level, random phases) stop at cutoff Hz, over white
    noise whose level per bin lies about 30 dB below a harmonic's: below the cut-off the harmonics
    stand out, above it there is only noise. */
std::vector<float> voiceWithCutoff (double f0, double cutoff, int32_t rate, size_t n)
{
    std::vector<float> x = whiteNoise (n, 7, -20.0 - 20.0 * std::log10 (1.0 / 0.6));
    const double a = 0.1;
    uint32_t state = 99;
    for (int32_t k = 1; k * f0 < cutoff; ++k)
    {
        state = state * 1664525u + 1013904223u;
        const double phase = 2.0 * M_PI * (double) (state >> 8) / 16777216.0;
        for (size_t i = 0; i < n; ++i)
            x[i] += (float) (a * std::sin (2.0 * M_PI * k * f0 * (double) i / rate + phase));
    }
    double peak = 0.0;
    for (float v : x)
        peak = std::max (peak, (double) std::fabs (v));
    for (float& v : x)
        v = (float) (v * 0.5 / peak);
    return x;
}
std::vector<float> clipped (std::vector<float> x, float level)
{
    for (float& v : x)
        v = std::max (-level, std::min (level, v));
    return x;
}

double errorEnergy (const float* a, const float* b, size_t n)
{
    double e = 0.0;
    for (size_t i = 0; i < n; ++i)
        e += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
    return e;
}

void scaleToPeak (std::vector<float>& x, double peak)
{
    double p = 0.0;
    for (float v : x)
        p = std::max (p, (double) std::fabs (v));
    for (float& v : x)
        v = (float) (v * peak / p);
}
/** An LF pulse train at f0 (peak about 0.5) and the sample positions of its closure instants. */
std::vector<float> lfTrain (double rd, double f0, int32_t rate, size_t n, std::vector<double>& closures)
{
    const LfShape lf (rd);
    const double period = rate / f0;
    std::vector<float> x (n);
    for (size_t i = 0; i < n; ++i)
    {
        const double cycles = (double) i / period;
        x[i] = (float) (0.5 * lf.at (cycles - std::floor (cycles)));
    }
    closures.clear();
    for (double c = lf.te * period; c < (double) n; c += period)
        closures.push_back (c);
    return x;
}
} // namespace

TEST (PitchMarks, MarksFallOnTheClosuresOfLfPulseTrains)
{
    struct Case
    {
        int32_t rate;
        double rd, f0;
    };
    const Case cases[] = { { 44100, 1.0, 150.0 }, { 48000, 0.6, 220.0 }, { 22050, 1.6, 110.0 }, { 32000, 2.2, 300.0 } };
    for (const Case& c : cases)
    {
        Analyzer a (c.rate);
        frame_analyzer_set_pitch_marks (a.fa, 1);
        std::vector<double> closures;
        const std::vector<float> x = lfTrain (c.rd, c.f0, c.rate, (size_t) (1.0 * c.rate), closures);
        const int32_t l = a.config->longFrameSize;
        const double period = c.rate / c.f0;
        std::vector<double> offsets;
        int32_t voiced = 0;
        a.run (x, [&] (FrameAnalysis* r, size_t end) {
            if (! r->voiced)
                return;
            ++voiced;
            ASSERT_LE (r->firstMark, r->lastMark);
            ASSERT_GE (r->firstMark, 0);
            ASSERT_LE (r->lastMark, FRAME_ANALYSIS_MAX_MARKS - 1);
            // One mark per period over the whole long frame.
            EXPECT_GE (r->lastMark - r->firstMark + 1, (int32_t) (l / period) - 1) << c.rate;
            for (int32_t k = r->firstMark; k <= r->lastMark; ++k)
            {
                if (k > r->firstMark)
                    EXPECT_NEAR (r->marks[k] - r->marks[k - 1], period, 2.0) << c.rate;
                const double at = (double) end - l + r->marks[k];
                double nearest = 1e9;
                for (double cl : closures)
                    if (std::fabs (at - cl) < std::fabs (nearest))
                        nearest = at - cl;
                offsets.push_back (nearest);
            }
        });
        ASSERT_GT (voiced, 40) << c.rate;
        std::sort (offsets.begin(), offsets.end());
        // Within 0.2 ms of the closure instants, and the same from period to period.
        EXPECT_LE (std::max (-offsets.front(), offsets.back()), 0.0002 * c.rate) << c.rate << " Rd " << c.rd;
        EXPECT_LE (offsets.back() - offsets.front(), 2.0) << c.rate << " Rd " << c.rd;
    }
}

TEST (PitchMarks, ContinuedMarksMoveWithTheFramesAndAJumpSearchesAfresh)
{
    // Continued frames keep the earlier marks, one hop earlier; the time since the last full search
    // grows by a hop per frame (past 0.25 s here, where the centre weight holds at its cap); an
    // onset or a pitch jump starts a full search with the anchor at index 64.
    const int32_t rate = 44100;
    Analyzer a (rate);
    const int32_t l = a.config->longFrameSize, hop = a.config->hop;
    std::vector<double> closures;
    const std::vector<float> x = lfTrain (1.0, 180.0, rate, (size_t) rate, closures);
    FrameAnalysis* r = a.fa->analysis;
    PitchMarkTracker* t = a.fa->markTracker;
    r->pitch = 180.0f;
    std::vector<float> previous;
    for (int32_t k = 0; k < 40; ++k)
    {
        r->voiced = 1;
        r->voicedOnset = k == 0;
        r->pitchJump = k == 30;
        pitch_mark_track (t, x.data() + k * hop, r);
        ASSERT_EQ (r->voiced, 1) << k;
        if (k == 0 || k == 30)
        {
            EXPECT_EQ (t->timeSinceSearch, 0.0f) << k;
            EXPECT_LE (r->firstMark, PITCH_MARK_ANCHOR);
            EXPECT_GE (r->lastMark, PITCH_MARK_ANCHOR);
        }
        else
        {
            EXPECT_NEAR (t->timeSinceSearch, (float) ((k < 30 ? k : k - 30) * hop) / rate, 1e-4f) << k;
            // Every earlier mark still inside the frame reappears one hop earlier.
            for (float p : previous)
                if (p - (float) hop >= 0.0f)
                {
                    bool found = false;
                    for (int32_t i = r->firstMark; i <= r->lastMark; ++i)
                        found = found || r->marks[i] == p - (float) hop;
                    EXPECT_TRUE (found) << k << " mark " << p;
                }
        }
        previous.assign (r->marks + r->firstMark, r->marks + r->lastMark + 1);
        ASSERT_LT (previous.back(), (float) l);
    }
}

TEST (PitchMarks, SignalWithoutNegativeLobesTurnsTheFrameUnvoiced)
{
    // A voiced frame whose mark signal holds no negative lobe: the full search finds nothing.
    Analyzer a (44100);
    const int32_t l = a.config->longFrameSize;
    FrameAnalysis* r = a.fa->analysis;
    r->voiced = 1;
    r->voicedOnset = 1;
    r->pitch = 200.0f;
    std::vector<float> positive ((size_t) l, 0.25f), silent ((size_t) l, 0.0f);
    for (const std::vector<float>* signal : { &positive, &silent })
    {
        r->voiced = 1;
        pitch_mark_track (a.fa->markTracker, signal->data(), r);
        EXPECT_EQ (r->voiced, 0);
        EXPECT_EQ (r->pitch, 200.0f);
        EXPECT_EQ (r->voicedOnset, 1);
    }
}

TEST (Excitation, SungVowelStaysVoicedWithMarksOnePeriodApart)
{
    // With the formant analysis, the excitation and the marks on (a glottal PSOLA or LF voice) the
    // whitened signal is still periodic at the sung pitch.
    for (int32_t rate : { 44100, 48000, 22050 })
    {
        const double f0 = 196.0, period = rate / f0;
        const std::vector<float> x = sungVowel (std::vector<double> ((size_t) rate, f0), rate, vowelO());
        Analyzer plain (rate), traced (rate);
        frame_analyzer_set_formant_analysis (traced.fa, 1);
        frame_analyzer_set_excitation (traced.fa, 1);
        frame_analyzer_set_pitch_marks (traced.fa, 1);
        int32_t voicedPlain = 0, voicedTraced = 0, spacings = 0, onPeriod = 0;
        double energy = 0.0;
        plain.run (x, [&] (FrameAnalysis* r, size_t) { voicedPlain += r->voiced; });
        traced.run (x, [&] (FrameAnalysis* r, size_t) {
            if (! r->voiced)
                return;
            ++voicedTraced;
            for (int32_t i = 0; i < traced.config->longFrameSize; ++i)
            {
                ASSERT_TRUE (std::isfinite (r->excitation[i]));
                energy += (double) r->excitation[i] * r->excitation[i];
            }
            for (int32_t k = r->firstMark + 1; k <= r->lastMark; ++k, ++spacings)
                onPeriod += std::fabs (r->marks[k] - r->marks[k - 1] - period) <= 3.0;
        });
        EXPECT_GT (voicedPlain, 60) << rate;
        EXPECT_GE (voicedTraced, voicedPlain - 2) << rate;
        EXPECT_GT (energy, 0.0) << rate;
        EXPECT_GT (spacings, 100) << rate;
        EXPECT_GE (onPeriod, (int32_t) (0.9 * spacings)) << rate;
    }
}

TEST (Excitation, UnvoicedFramesOverlapAddBackToTheInput)
{
    // Hann frames a hop apart sum to one; the newest stretch, under the newest window only, is
    // divided by it. So the read gives back the input, ending 3 N / 8 into the newest frame's
    // second half (the analyzer's offset of -M/16).
    for (int32_t rate : { 22050, 44100, 48000 })
    {
        VocoderConfig* config = buildConfig (rate, 1024);
        const int32_t n = config->frameSize, hop = config->hop, l = config->longFrameSize, m = config->fftSize;
        ExcitationBuilder* b = excitation_builder_new (config);
        const std::vector<float> x = sine (231.0, rate, (size_t) (n + 40 * hop), 0.4);
        std::vector<float> out ((size_t) l);
        for (int32_t k = 0; k * hop + n <= (int32_t) x.size(); ++k)
        {
            excitation_builder_add_unvoiced (b, x.data() + k * hop);
            if (k < 6) // the ring holds whole overlaps from the third frame on
                continue;
            excitation_builder_read (b, out.data(), l, -m / 16);
            const int32_t last = k * hop + n - n / 8; // one past the newest sample read
            for (int32_t i = 0; i < l; ++i)
                ASSERT_NEAR (out[(size_t) i], x[(size_t) (last - l + i)], 2e-5f) << rate << " frame " << k << " at " << i;
        }
        excitation_builder_free (b);
        setup_builder_free_config (config);
    }
}

TEST (AnalyzerFlags, PresetVoicesSetTheFlagsTheyNeed)
{
    // The excitation needs the vocal-tract envelope of the formant analysis; a pulse source named
    // by a voice that is not a glottal voice asks for neither (without the envelope the excitation
    // would stay zero and the mark search in it would turn every frame unvoiced).
    struct Voice
    {
        int32_t synthesisType, glottalSynthType;
    };
    struct Case
    {
        std::vector<Voice> voices;
        int32_t formant, excitation, marks;
    };
    const Case cases[] = {
        { { { 0, -1 } }, 0, 0, 0 },
        { { { 0, 9 } }, 0, 0, 0 },
        { { { 2, 0 } }, 0, 0, 1 },
        { { { 4, 9 } }, 1, 1, 1 },
        { { { 4, 0 }, { 0, 9 } }, 1, 1, 1 },
        { { { 4, 12 }, { 1, 0 } }, 1, 0, 0 },
        { { { 4, 11 }, { 2, 9 } }, 1, 1, 1 }, // a glottal voice playing the excitation itself needs it
        { { { 4, 11 } }, 1, 1, 0 },
    };
    for (const Case& c : cases)
    {
        ScopedEngine e (44100, 512);
        ASSERT_NE (e.v, nullptr);
        VoicePreset* p = vocoder_get_voice_preset (e.v);
        p->numVoices = (int32_t) c.voices.size();
        p->hasSynthesisType2 = p->hasSynthesisType4 = p->hasGlottalPulseVoice = 0;
        for (size_t i = 0; i < c.voices.size(); ++i)
        {
            p->voices[i]->synthesisType = c.voices[i].synthesisType;
            p->voices[i]->synth->glottalSynthType = c.voices[i].glottalSynthType;
            p->hasSynthesisType2 |= c.voices[i].synthesisType == 2;
            p->hasSynthesisType4 |= c.voices[i].synthesisType == 4;
            p->hasGlottalPulseVoice |= c.voices[i].glottalSynthType == 0 || c.voices[i].glottalSynthType == 9;
        }
        const int32_t flagBefore = p->hasGlottalPulseVoice;
        zarmik_preset_loader_apply_frame_analyzer (e.v, p);
        const FrameAnalyzer* fa = vocoder_get_frame_analyzer (e.v);
        EXPECT_EQ (fa->formantAnalysis, c.formant);
        EXPECT_EQ (fa->excitation, c.excitation);
        EXPECT_EQ (fa->pitchMarks, c.marks);
        EXPECT_EQ (p->hasGlottalPulseVoice, flagBefore); // the preset's own flag is kept as read
    }
}

TEST (Declipper, ClippedSineIsRepairedCloserToTheOriginal)
{
    // Sines driven 2 to 6 dB past full scale, one frame of 1.5 N samples with the last N repaired.
    struct Case
    {
        int32_t rate;
        double hz, peak;
    };
    const Case cases[] = { { 44100, 220.0, 1.3 }, { 48000, 330.0, 1.6 }, { 22050, 150.0, 1.25 }, { 32000, 440.0, 2.0 } };
    for (const Case& c : cases)
    {
        VocoderConfig* config = buildConfig (c.rate, 1024);
        const int32_t l = config->longFrameSize, n = config->frameSize;
        setup_builder_free_config (config);
        const std::vector<float> original = sine (c.hz, c.rate, (size_t) l, c.peak);
        const std::vector<float> input = clipped (original, 0.99f);
        std::vector<float> out (input.end() - n, input.end());
        const float score = frame_declip (input.data(), l, out.data(), n, (float) (c.rate / c.hz));
        EXPECT_GE (score, 0.5f);
        const double before = errorEnergy (input.data() + (l - n), original.data() + (l - n), (size_t) n);
        const double after = errorEnergy (out.data(), original.data() + (l - n), (size_t) n);
        EXPECT_LT (after, 0.5 * before) << c.rate << " Hz " << c.hz << ": " << after << " vs " << before;
    }
}

TEST (Declipper, ClippedSungVowelIsRepairedInTheAnalyzer)
{
    for (int32_t rate : { 44100, 48000, 24000 })
    {
        const size_t len = (size_t) (1.0 * rate);
        std::vector<float> original = sungVowel (pitchTrack (len, rate, [] (double t) { return 196.0 * (1.0 + 0.01 * std::sin (2.0 * M_PI * 5.0 * t)); }), rate, vowelA());
        scaleToPeak (original, 1.5);
        const std::vector<float> input = clipped (original, 0.99f);
        Analyzer a (rate);
        const int32_t n = a.config->frameSize;
        double before = 0.0, after = 0.0;
        int32_t repaired = 0;
        a.run (input, [&] (FrameAnalysis* r, size_t end) {
            const float* o = original.data() + end - (size_t) n;
            if (! (r->clipScore >= 0.5f))
                return;
            ++repaired;
            before += errorEnergy (input.data() + end - (size_t) n, o, (size_t) n);
            after += errorEnergy (r->frame, o, (size_t) n);
        });
        EXPECT_GT (repaired, 10) << rate;
        EXPECT_LT (after, 0.5 * before) << rate << ": " << after << " vs " << before;
    }
}

TEST (Declipper, EdgeCases)
{
    const int32_t l = 1536, n = 1024, k0 = l - n;
    // A loud periodic signal of 90 samples' period, inside +-0.8 so that nothing is taken for clipping.
    auto periodic = [] (int32_t count) {
        std::vector<float> x ((size_t) count);
        for (int32_t i = 0; i < count; ++i)
            x[(size_t) i] = (float) (0.9 * (std::sin (2.0 * M_PI * i / 90.0) + 0.15 * std::sin (6.0 * M_PI * i / 90.0)));
        return x;
    };
    struct Case
    {
        const char* name;
        int32_t length;
        int32_t runStart, runEnd; // held at 0.99 over [runStart, runEnd); none when equal
        float period;
        bool expectUnchanged;     // out is the input's last n samples
        bool expectOriginal;      // out is the unclipped signal
    };
    const Case cases[] = {
        { "quiet frame", l, 0, 0, 90.0f, true, false },
        { "run to the end of a voiced frame", l, 1400, l, 90.0f, false, true },
        { "run to the end of a voiced frame, fill reaching before the output", l, k0 + 100, l, 90.0f, false, true },
        { "run to the end of an unvoiced frame", l, 1400, l, 0.0f, true, false },
        { "run from the first sample", n, 0, 30, 90.0f, true, false },
    };
    for (const Case& c : cases)
    {
        std::vector<float> original = periodic (c.length);
        if (std::string (c.name) == "quiet frame")
            for (float& v : original)
                v *= 0.55f;
        std::vector<float> input = original;
        for (int32_t i = c.runStart; i < c.runEnd; ++i)
            input[(size_t) i] = 0.99f;
        std::vector<float> out (input.end() - n, input.end());
        frame_declip (input.data(), c.length, out.data(), n, c.period);
        const int32_t offset = c.length - n;
        if (c.expectUnchanged)
            for (int32_t q = 0; q < n; ++q)
                ASSERT_EQ (out[(size_t) q], input[(size_t) (offset + q)]) << c.name << " at " << q;
        if (c.expectOriginal)
            for (int32_t q = 0; q < n; ++q)
                ASSERT_NEAR (out[(size_t) q], original[(size_t) (offset + q)], 1e-4f) << c.name << " at " << q;
    }
    EXPECT_EQ (frame_clip_score (std::vector<float> (100, 0.3f).data(), 100), 0.0f);
}

TEST (VoicedBand, EstimateFollowsTheHarmonicCutoff)
{
    // The estimate settles (one tenth of each new frame's candidate) within a harmonic or so below
    // the cut-off; it is never below 8.5 harmonics (at least 800 Hz), so a cut-off lower than that
    // reads as that floor.
    struct Case
    {
        int32_t rate;
        double f0, cutoff;
    };
    const Case cases[] = {
        { 44100, 150.0, 2500.0 }, { 44100, 150.0, 4000.0 }, { 44100, 200.0, 6000.0 }, { 48000, 220.0, 3500.0 },
        { 22050, 180.0, 3000.0 }, { 32000, 120.0, 5000.0 }, { 24000, 250.0, 1000.0 },
    };
    for (const Case& c : cases)
    {
        Analyzer a (c.rate);
        const std::vector<float> x = voiceWithCutoff (c.f0, c.cutoff, c.rate, (size_t) (2.5 * c.rate));
        std::vector<float> limits;
        a.run (x, [&] (FrameAnalysis* r, size_t) {
            if (r->voiced)
                limits.push_back (r->voicedLimit);
        });
        ASSERT_GT (limits.size(), 60u) << c.rate << " " << c.cutoff;
        const double expected = std::max (c.cutoff, std::min (std::max (8.5 * c.f0, 800.0), 8000.0));
        EXPECT_NEAR (limits.back(), expected - 0.5 * c.f0, 1.2 * c.f0) << c.rate << " Hz, cut-off " << c.cutoff;
    }
}
