// PSOLA: the target pitch against a test-side pitch tracker, the glottal parameters measured on
// the output's pulses, reproducibility from the engine's random generator, the degenerate-period
// report, bounded buffers under extreme settings and no allocation per frame.
#include "alloc_counter.h"
#include "analysis_runner.h"
#include "analyzer.h"
#include "audio_kit.h"
#include "engine_test_support.h"
#include "glottal_synth_params.h"
#include "input_statistics.h"
#include "pitch_detection.h"
#include "psola_synth.h"
#include "setup_builder.h"
#include "vocoder_random.h"
#include "vocoder_utils.h"
#include "voice_signals.h"
#include "pitch_reference.h"
#include "lf_shape.h"
#include "vocoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

using namespace engine_test;
using namespace voice_signals;

namespace
{
/** The analyses of a signal as PSOLA sees them: the analyzer with the formant analysis, the
    excitation and the marks on, one copy of the analysis per frame. */
struct Analyses
{
    VocoderConfig* config;
    std::vector<FrameAnalysis> frames;
    std::vector<std::vector<float>> excitations;

    Analyses (int32_t rate, const std::vector<float>& x) : config (buildConfig (rate, 1024))
    {
        analysis_runner::Analyzer analyzer (rate);
        frame_analyzer_set_formant_analysis (analyzer.fa, 1);
        frame_analyzer_set_excitation (analyzer.fa, 1);
        frame_analyzer_set_pitch_marks (analyzer.fa, 1);
        const int32_t l = config->longFrameSize;
        analyzer.run (x, [&] (const FrameAnalysis* a, size_t) {
            frames.push_back (*a);
            excitations.emplace_back (a->excitation, a->excitation + l);
        });
        for (size_t i = 0; i < frames.size(); ++i)
        {
            frames[i].excitation = excitations[i].data();
            frames[i].envelope = frames[i].vocalTractEnvelope = frames[i].sourceEnvelope = nullptr;
            frames[i].frame = frames[i].longFrame = frames[i].magnitude = frames[i].phase = nullptr;
            frames[i].scratch = frames[i].noiseGain = nullptr;
        }
    }
    ~Analyses() { setup_builder_free_config (config); }
    Analyses (const Analyses&) = delete;
    Analyses& operator= (const Analyses&) = delete;
};

/** Hand-made analyses of an LF pulse train at f0 (peak 0.5): the excitation is the train itself
    and the marks sit exactly on its closures. */
struct PulseAnalyses
{
    VocoderConfig* config;
    std::vector<FrameAnalysis> frames;
    std::vector<std::vector<float>> excitations;

    PulseAnalyses (int32_t rate, double f0, double seconds) : config (buildConfig (rate, 1024))
    {
        const LfShape lf (1.0);
        const double period = rate / f0;
        const int32_t l = config->longFrameSize, n = config->frameSize, hop = config->hop;
        std::vector<float> x ((size_t) (seconds * rate));
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double cycles = (double) i / period;
            x[i] = (float) (0.5 * lf.at (cycles - std::floor (cycles)));
        }
        for (size_t end = (size_t) l; end <= x.size(); end += (size_t) hop)
        {
            FrameAnalysis a {};
            a.voiced = 1;
            a.voicedOnset = frames.empty() ? 1 : 0;
            a.pitch = (float) f0;
            a.level = -20.0f;
            const double from = (double) (end - (size_t) l);
            int32_t k = 1;
            for (double c = lf.te * period; c < (double) end && k < FRAME_ANALYSIS_MAX_MARKS; c += period)
                if (c >= from)
                    a.marks[k++] = (float) std::round (c - from);
            a.firstMark = 1;
            a.lastMark = k - 1;
            a.frameMinimum = *std::min_element (x.begin() + (long) end - n, x.begin() + (long) end);
            frames.push_back (a);
            excitations.emplace_back (x.begin() + (long) from, x.begin() + (long) end);
        }
        for (size_t i = 0; i < frames.size(); ++i)
            frames[i].excitation = excitations[i].data();
    }
    ~PulseAnalyses() { setup_builder_free_config (config); }
    PulseAnalyses (const PulseAnalyses&) = delete;
    PulseAnalyses& operator= (const PulseAnalyses&) = delete;
};

struct Rendered
{
    std::vector<float> out;
    std::vector<int32_t> rendered; // psola_synth's result per voiced frame
};

/** Runs PSOLA over the voiced frames as the glottal voice does: f0 = ratio x pitch, hop samples
    from position hop of the voice's buffer (N from 0 on an onset frame); unvoiced frames add
    silence. */
Rendered render (const VocoderConfig* c, const std::vector<FrameAnalysis>& frames, float ratio,
                 const std::function<void (GlottalSynthParams&)>& set, uint32_t seed = 1,
                 const InputStatistics* stats = nullptr)
{
    VocoderRandom random;
    vocoder_random_seed (&random, seed);
    PsolaSynth* s = psola_synth_new (c, &random);
    psola_synth_set_input_statistics (s, stats);
    GlottalSynthParams gp;
    glottal_synth_params_init (&gp, 3);
    gp.glottalSynthType = 9;
    gp.subharmonicAmp = 1.0f;
    gp.subharmonicOrder = 2;
    gp.filteredDiffMul = 1.0f;
    set (gp);
    Rendered r;
    ScopedFlushToZero ftz;
    for (const FrameAnalysis& a : frames)
    {
        if (! a.voiced)
        {
            r.out.insert (r.out.end(), (size_t) c->hop, 0.0f);
            continue;
        }
        gp.f0 = ratio * a.pitch;
        gp.onset = a.voicedOnset;
        gp.level = a.level + gp.gainOffset;
        r.rendered.push_back (psola_synth (s, &gp, &a));
        const float* o = s->output[3];
        if (a.voicedOnset)
            r.out.insert (r.out.end(), o, o + c->frameSize);
        else
            r.out.insert (r.out.end(), o + c->hop, o + 2 * c->hop);
    }
    psola_synth_free (s);
    return r;
}

std::vector<float> steadyVowel (int32_t rate, double f0, double seconds)
{
    return sungVowel (std::vector<double> ((size_t) (seconds * rate), f0), rate, vowelA());
}

/** The positions and depths of the output's pulses: the deepest sample in each stretch of one
    period, walking from one pulse to the next. */
struct Pulses
{
    std::vector<double> at, depth;
};

Pulses pulses (const std::vector<float>& y, size_t from, size_t to, double period)
{
    Pulses p;
    size_t i = from;
    while (i + (size_t) (1.5 * period) < to)
    {
        // The deepest sample within half a period either side of the next expected pulse.
        const size_t lo = p.at.empty() ? i : (size_t) (p.at.back() + 0.5 * period);
        const size_t hi = p.at.empty() ? i + (size_t) period : (size_t) (p.at.back() + 1.5 * period);
        if (hi >= to)
            break;
        size_t best = lo;
        for (size_t k = lo; k < hi; ++k)
            if (y[k] < y[best])
                best = k;
        p.at.push_back ((double) best);
        p.depth.push_back (-(double) y[best]);
        i = best;
    }
    return p;
}

double mean (const std::vector<double>& v)
{
    return std::accumulate (v.begin(), v.end(), 0.0) / (double) v.size();
}

double deviation (const std::vector<double>& v)
{
    const double m = mean (v);
    double s = 0.0;
    for (double x : v)
        s += (x - m) * (x - m);
    return std::sqrt (s / (double) v.size());
}

std::vector<double> intervals (const std::vector<double>& at)
{
    std::vector<double> d;
    for (size_t i = 1; i < at.size(); ++i)
        d.push_back (at[i] - at[i - 1]);
    return d;
}
} // namespace

TEST (Psola, TargetPitchAtHalfOneAndTwiceTheInput)
{
    struct Case
    {
        int32_t rate;
        double f0;
    };
    for (const Case& c : { Case { 44100, 196.0 }, Case { 48000, 233.0 }, Case { 32000, 165.0 } })
    {
        const Analyses an (c.rate, steadyVowel (c.rate, c.f0, 1.2));
        for (float ratio : { 0.5f, 1.0f, 2.0f })
        {
            const Rendered r = render (an.config, an.frames, ratio, [] (GlottalSynthParams&) {});
            const double target = ratio * c.f0;
            // Every 40 ms window the reference finds a pitch in must be on the target; a grain cut
            // at a secondary lobe that the mark tracker takes for a closure now and then breaks the
            // periodicity of a window, so a few windows may find none.
            int32_t measured = 0, windows = 0;
            const size_t window = (size_t) (0.04 * c.rate);
            for (size_t start = (size_t) (0.3 * c.rate); start + 3 * window < r.out.size(); start += window, ++windows)
            {
                const double hz = pitch_reference::yinPitch (r.out, start, window, c.rate, 0.6 * target, 1.6 * target);
                if (hz == 0.0)
                    continue;
                EXPECT_NEAR (cents (hz, target), 0.0, 5.0) << c.rate << " ratio " << ratio << " at " << start;
                ++measured;
            }
            EXPECT_GE (measured, (int32_t) (0.8 * windows)) << c.rate << " ratio " << ratio;
            EXPECT_GT (measured, 10) << c.rate << " ratio " << ratio;
        }
    }
}

namespace
{
struct PulseTrain
{
    Pulses p;
    double period;
};

/** PSOLA on the LF train at 150 Hz and 44100 Hz, ratio 1; the output's pulses after 0.2 s. */
PulseTrain pulseTrain (const std::function<void (GlottalSynthParams&)>& set, uint32_t seed = 1,
                       const InputStatistics* stats = nullptr)
{
    static const PulseAnalyses an (44100, 150.0, 1.5);
    const Rendered r = render (an.config, an.frames, 1.0f, set, seed, stats);
    const double period = 44100.0 / 150.0;
    return { pulses (r.out, (size_t) (0.2 * 44100), r.out.size() - (size_t) (2 * period), period), period };
}

double relativeDeviation (const std::vector<double>& v)
{
    return deviation (v) / mean (v);
}
} // namespace

TEST (Psola, JitterSpreadsThePulseSpacingByItsAmount)
{
    // Each step is T + (r - 0.5) J T with r uniform, so every spacing lies within T (1 +- J / 2);
    // a step that would cross the frame's end is replaced by T from the next frame's start, so
    // the spread is somewhat below that of the draws (J T / sqrt (12)).
    double previous = -1.0;
    for (float jitter : { 0.0f, 0.2f, 0.6f })
    {
        const PulseTrain t = pulseTrain ([jitter] (GlottalSynthParams& g) { g.glottalJitter = jitter; });
        const std::vector<double> d = intervals (t.p.at);
        ASSERT_GT (d.size(), 100u);
        // (The pulse finder takes the deepest sample of each stretch, so now and then it passes
        // over a pulse that a close neighbour's tail makes shallower.)
        size_t inside = 0;
        for (double x : d)
            inside += x >= t.period * (1.0 - 0.5 * jitter) - 1.5 && x <= t.period * (1.0 + 0.5 * jitter) + 1.5;
        EXPECT_GE ((double) inside, 0.97 * (double) d.size()) << jitter;
        const double spread = deviation (d), draws = jitter * t.period / std::sqrt (12.0);
        if (jitter == 0.0f)
            EXPECT_LT (spread, 0.6);
        else
        {
            EXPECT_GT (spread, 0.4 * draws) << jitter;
            EXPECT_LT (spread, 1.1 * draws) << jitter;
        }
        EXPECT_GT (spread, previous);
        previous = spread;
    }
}

TEST (Psola, ShimmerSubharmonicsAndFryShapeThePulseLevels)
{
    {
        // Without shimmer every pulse dips to one fixed depth (the vocal-tract filter after the
        // voice brings the singer's level), whatever the train's own closure depth; with shimmer S
        // each is scaled by 1 + r S, r uniform: relative deviation S / sqrt (12) / (1 + S / 2).
        const PulseTrain plain = pulseTrain ([] (GlottalSynthParams&) {});
        EXPECT_LT (relativeDeviation (plain.p.depth), 0.02);
        const double depth = mean (plain.p.depth);
        EXPECT_NEAR (depth, 1.5, 0.15);
        const PulseTrain shimmer = pulseTrain ([] (GlottalSynthParams& g) { g.glottalShimmer = 1.0f; });
        const double expected = 1.0 / std::sqrt (12.0) / 1.5;
        EXPECT_NEAR (relativeDeviation (shimmer.p.depth), expected, 0.25 * expected);
        EXPECT_LE (*std::max_element (shimmer.p.depth.begin(), shimmer.p.depth.end()), 2.0 * depth * 1.05);
    }
    {
        // Order 2 with 0.5: every second grain at half the level.
        const PulseTrain t = pulseTrain ([] (GlottalSynthParams& g) {
            g.subharmonicOrder = 2;
            g.subharmonicAmp = 0.5f;
        });
        ASSERT_GT (t.p.depth.size(), 100u);
        for (size_t i = 1; i < t.p.depth.size(); ++i)
        {
            const double ratio = t.p.depth[i] / t.p.depth[i - 1];
            EXPECT_TRUE (std::fabs (ratio - 2.0) < 0.1 || std::fabs (ratio - 0.5) < 0.025) << i << ": " << ratio;
        }
    }
    {
        // Vocal fry: one grain in int (f0 / R) keeps its level, the rest lose the fry amount.
        // Without statistics R = max (35, (level + 40) / 2 + 35) = 45 Hz at -20 dB: every third
        // grain. With statistics (mean pitch 150 Hz, mean level -30 dB) at -60 dB,
        // R = 0.075 f0 + 25 + 0 - 30 = 6.25 Hz: every 24th. At -120 dB R would be negative and is
        // held at 1 Hz: every 150th. A rate above f0 would make the spacing 0; it is held at one
        // grain, so no grain loses level.
        InputStatistics* stats = input_statistics_new (nullptr, 0);
        input_statistics_reset (stats);
        input_statistics_set_mode (stats, 2);
        struct Case
        {
            float gainOffset;
            const InputStatistics* stats;
            int32_t every;
        };
        for (const Case& c : { Case { 0.0f, nullptr, 3 }, Case { -40.0f, stats, 24 }, Case { -100.0f, stats, 150 },
                               Case { 200.0f, nullptr, 1 } })
        {
            const PulseTrain t = pulseTrain (
                [&c] (GlottalSynthParams& g) {
                    g.vocalFryAmount = 0.6f;
                    g.gainOffset = c.gainOffset;
                },
                1, c.stats);
            const double loud = *std::max_element (t.p.depth.begin(), t.p.depth.end());
            int32_t full = 0;
            for (double d : t.p.depth)
            {
                const bool isFull = d > 0.8 * loud;
                EXPECT_TRUE (isFull || std::fabs (d / loud - 0.4) < 0.03) << c.every << ": " << d / loud;
                full += isFull;
            }
            const double expected = (double) t.p.depth.size() / c.every;
            EXPECT_NEAR (full, expected, 1.0 + 0.1 * expected) << c.every;
        }
        input_statistics_free (stats);
    }
}

TEST (Psola, TremorMovesThePeriodWithinItsDepth)
{
    // Deviations are drawn within +-depth semitones and glide from segment to segment.
    const PulseTrain flat = pulseTrain ([] (GlottalSynthParams&) {});
    const PulseTrain tremor = pulseTrain ([] (GlottalSynthParams& g) {
        g.tremorDepthSemitones = 2.0f;
        g.tremorMaxFreqHz = 6.0f;
    });
    const std::vector<double> d = intervals (tremor.p.at);
    ASSERT_GT (d.size(), 100u);
    const double low = tremor.period / std::pow (2.0, 2.0 / 12.0), high = tremor.period * std::pow (2.0, 2.0 / 12.0);
    for (double x : d)
    {
        EXPECT_GE (x, low - 2.0);
        EXPECT_LE (x, high + 2.0);
    }
    EXPECT_GT (*std::max_element (d.begin(), d.end()) - *std::min_element (d.begin(), d.end()), 0.05 * tremor.period);
    EXPECT_LT (deviation (intervals (flat.p.at)), 0.6);
}

TEST (Psola, RandomnessComesFromTheEnginesGenerator)
{
    auto set = [] (GlottalSynthParams& g) {
        g.glottalJitter = 0.5f;
        g.glottalShimmer = 0.5f;
        g.numAmpRandoms = 3;
        g.maxRandAmpMul = 0.3f;
        g.tremorDepthSemitones = 1.0f;
        g.tremorMaxFreqHz = 5.0f;
    };
    const PulseAnalyses an (44100, 150.0, 0.6);
    const Rendered a = render (an.config, an.frames, 1.0f, set, 1);
    const Rendered b = render (an.config, an.frames, 1.0f, set, 1);
    const Rendered c = render (an.config, an.frames, 1.0f, set, 2);
    EXPECT_EQ (a.out, b.out);
    EXPECT_NE (a.out, c.out);

    // An engine's generator: two engines draw the same table.
    ScopedEngine e1 (44100, 512), e2 (44100, 512);
    PsolaSynth* s1 = psola_synth_new (e1.v->config, vocoder_get_random (e1.v));
    PsolaSynth* s2 = psola_synth_new (e2.v->config, vocoder_get_random (e2.v));
    for (int32_t i = 0; i < PSOLA_RANDOM_TABLE; ++i)
    {
        ASSERT_EQ (s1->randomTable[i], s2->randomTable[i]);
        ASSERT_GE (s1->randomTable[i], 0.0f);
        ASSERT_LE (s1->randomTable[i], 1.0f);
    }
    psola_synth_free (s1);
    psola_synth_free (s2);
}

TEST (Psola, DegeneratePeriodsSkipTheFrameAndReportOncePerEngine)
{
    const PulseAnalyses an (44100, 150.0, 0.2);
    struct Case
    {
        const char* name;
        float pitch, f0;
        bool rendered;
    };
    // 0.5 L = 0.75 N = 768 samples: 57.4 Hz at 44100 Hz.
    const Case cases[] = {
        { "target 0 Hz", 150.0f, 0.0f, false },        { "negative target", 150.0f, -100.0f, false },
        { "input pitch 0 Hz", 0.0f, 150.0f, false },    { "both periods past 0.75 N", 50.0f, 55.0f, false },
        { "low input, target inside", 50.0f, 150.0f, true }, { "target not a number", 150.0f, NAN, false },
        { "ordinary", 150.0f, 150.0f, true },
        { "target period beyond every buffer", 150.0f, 1e-20f, true },
    };
    LogCapture log;
    VocoderRandom random;
    vocoder_random_seed (&random, 1);
    PsolaSynth* s = psola_synth_new (an.config, &random);
    GlottalSynthParams gp;
    glottal_synth_params_init (&gp, 0);
    gp.glottalSynthType = 9;
    FrameAnalysis a = an.frames[3];
    a.voicedOnset = 0;
    for (const Case& c : cases)
    {
        std::vector<float> before (s->output[0], s->output[0] + 3 * an.config->frameSize);
        const float lastBefore = s->lastGrainPos[0];
        a.pitch = c.pitch;
        gp.f0 = c.f0;
        EXPECT_EQ (psola_synth (s, &gp, &a), c.rendered ? 1 : 0) << c.name;
        if (! c.rendered)
        {
            EXPECT_EQ (std::vector<float> (s->output[0], s->output[0] + 3 * an.config->frameSize), before) << c.name;
            EXPECT_EQ (s->lastGrainPos[0], lastBefore) << c.name;
        }
    }
    vocoder_log_drain();
    int32_t reports = 0;
    for (const std::string& line : log.lines())
        reports += line.find ("psola_synth: degenerate period (af->fund=150.000000 gsp->f0=0.000000") != std::string::npos;
    EXPECT_EQ (reports, 1);
    EXPECT_EQ (log.lines().size(), 1u);

    // Another engine's PSOLA reports its own first one.
    PsolaSynth* other = psola_synth_new (an.config, nullptr);
    gp.f0 = 0.0f;
    a.pitch = 150.0f;
    psola_synth (other, &gp, &a);
    psola_synth (other, &gp, &a);
    vocoder_log_drain();
    EXPECT_EQ (log.lines().size(), 2u);
    psola_synth_free (other);
    psola_synth_free (s);
}

TEST (Psola, ExtremeSettingsStayInsideTheBuffersAtEveryHostRate)
{
    // Every glottal value at the ends of its valid range, targets two octaves either side, marks
    // on and past the excitation's ends; the sanitizer build checks every access, and no frame
    // allocates.
    auto extreme = [] (int32_t variant) {
        return [variant] (GlottalSynthParams& g) {
            const float sign = variant % 2 == 0 ? 1.0f : -1.0f;
            g.glottalJitter = 1.0f;
            g.glottalShimmer = 10.0f;
            g.numAmpRandoms = 256;
            g.maxRandAmpMul = 10.0f;
            g.gciAmpMul = 10.0f * sign;
            g.gciSpeedChange = 1.0f * sign;
            g.glottalMovAvgNum = 255;
            g.filteredDiffMul = 100.0f * sign;
            g.iirShapeCoef = 1.0f * sign;
            g.shapedNoiseMaxMul = 10.0f;
            g.shapedNoiseMinMul = 10.0f;
            g.secondaryGciAmp = 10.0f * sign;
            g.subharmonicOrder = variant < 2 ? 64 : 2;
            g.subharmonicAmp = 10.0f;
            // Tremor off, at its widest and fastest, and a wide slow one that lengthens the period.
            g.tremorDepthSemitones = variant == 1 ? 48.0f : variant == 2 ? 12.0f : 0.0f;
            g.tremorMaxFreqHz = variant == 1 ? 1000.0f : 30.0f;
            g.vocalFryAmount = variant < 2 ? 1.0f : 0.0f;
        };
    };
    LogCapture quiet; // the degenerate periods of the widest tremor are reported
    int32_t renderedFrames = 0;
    for (int32_t rate : { 22050, 24000, 32000, 44100, 48000 })
    {
        for (double f0 : { 60.0, 150.0, 900.0 })
        {
            PulseAnalyses an (rate, f0, 0.25);
            const int32_t l = an.config->longFrameSize;
            // Marks past both ends of the excitation in every third frame; no valid mark at all
            // (silent grains, whose minimum is 0) in every fifth.
            for (size_t i = 2; i < an.frames.size(); i += 3)
            {
                FrameAnalysis& a = an.frames[i];
                a.marks[a.firstMark] = -300.0f;
                a.marks[a.lastMark] = (float) (l + 400);
            }
            for (size_t i = 4; i < an.frames.size(); i += 5)
            {
                an.frames[i].firstMark = 100;
                an.frames[i].lastMark = 90;
            }
            for (int32_t variant = 0; variant < 4; ++variant)
                for (float ratio : { 0.25f, 1.0f, 4.0f })
                {
                    VocoderRandom random;
                    vocoder_random_seed (&random, 1);
                    PsolaSynth* s = psola_synth_new (an.config, &random);
                    GlottalSynthParams gp;
                    glottal_synth_params_init (&gp, 7);
                    gp.glottalSynthType = 9;
                    extreme (variant) (gp);
                    bool finite = true;
                    uint64_t allocations = 0;
                    {
                        ScopedFlushToZero ftz;
                        AllocationCounter::Scope scope;
                        vocoder_log_begin_realtime(); // as on the audio thread: reports are queued
                        for (const FrameAnalysis& a : an.frames)
                        {
                            gp.f0 = ratio * a.pitch;
                            gp.onset = a.voicedOnset;
                            gp.level = a.level;
                            renderedFrames += psola_synth (s, &gp, &a);
                            for (int32_t i = 0; i < 3 * an.config->frameSize; ++i)
                                finite = finite && std::isfinite (s->output[7][i]);
                        }
                        vocoder_log_end_realtime();
                        allocations = scope.allocations();
                    }
                    EXPECT_TRUE (finite) << rate << " f0 " << f0 << " variant " << variant << " ratio " << ratio;
                    EXPECT_EQ (allocations, 0u) << rate;
                    psola_synth_free (s);
                }
        }
    }
    EXPECT_GT (renderedFrames, 1000);
}

TEST (Psola, AnalysisWithEveryTrackerAllocatesNothingPerBlock)
{
    for (int32_t rate : { 22050, 44100, 48000, 96000 })
    {
        ScopedEngine e (rate, 512);
        ASSERT_NE (e.v, nullptr);
        FrameAnalyzer* fa = vocoder_get_frame_analyzer (e.v);
        frame_analyzer_set_formant_analysis (fa, 1);
        frame_analyzer_set_excitation (fa, 1);
        frame_analyzer_set_pitch_marks (fa, 1);
        std::vector<float> x = steadyVowel (rate, 180.0, 0.4);
        for (float& v : x)
            v = std::max (-0.99f, std::min (0.99f, 4.0f * v)); // clipped as well
        const std::vector<float> quiet = whiteNoise ((size_t) (0.2 * rate), 3, -40.0);
        x.insert (x.end(), quiet.begin(), quiet.end());
        std::vector<float> block (512), left (512), right (512);
        ScopedFlushToZero ftz;
        uint64_t allocations = 0, frees = 0;
        {
            AllocationCounter::Scope scope;
            for (size_t p = 0; p + 512 <= x.size(); p += 512)
            {
                std::copy (x.begin() + (long) p, x.begin() + (long) p + 512, block.begin());
                vocoder_process (e.v, block.data(), left.data(), right.data(), 512);
            }
            allocations = scope.allocations();
            frees = scope.frees();
        }
        EXPECT_EQ (allocations, 0u) << rate;
        EXPECT_EQ (frees, 0u) << rate;
    }
}

TEST (Psola, TremorLengthenedPeriodAboveAShortTargetStaysInsideTheBuffer)
{
    // A grain is written from round (h - P) over round (2 P) samples. With a target period P far
    // shorter than the input's and a tremor that lengthens the grain spacing T, the last grain of
    // a frame can start late enough to end past the 3 N buffer while h - Tin still looks early;
    // that grain must not be placed (the sanitizer build sees any write past the buffer).
    VocoderConfig* config = buildConfig (44100, 1024);
    const int32_t n = config->frameSize, l = config->longFrameSize, hop = config->hop;
    std::vector<float> excitation ((size_t) l);
    for (int32_t i = 0; i < l; ++i)
        excitation[(size_t) i] = (float) (0.3 * std::sin (2.0 * M_PI * i / 200.0) - 0.2);
    FrameAnalysis a {};
    a.voiced = 1;
    a.pitch = 44100.0f / 2048.0f;  // Tin = 2048
    a.excitation = excitation.data();
    a.frameMinimum = -0.5f;
    a.firstMark = 10;
    a.lastMark = 14;
    for (int32_t k = 10; k <= 14; ++k)
        a.marks[k] = (float) (150 + 300 * (k - 10));
    VocoderRandom random;
    vocoder_random_seed (&random, 1);
    PsolaSynth* s = psola_synth_new (config, &random);
    GlottalSynthParams gp;
    glottal_synth_params_init (&gp, 0);
    gp.glottalSynthType = 9;
    gp.f0 = 44100.0f / 757.0f;     // P = 757, just inside 0.75 N
    gp.tremorDepthSemitones = 1.0f; // the tremor holds a deviation of -4.6 Hz: T = about 1.3 N
    gp.tremorSegmentLength = 1e9f;
    gp.tremorDeviation = gp.previousTremorDeviation = -4.6f;
    s->lastGrainPos[0] = 1.5f * (float) n - 10.0f; // the next grain starts at about N + T - 10
    EXPECT_EQ (psola_synth (s, &gp, &a), 1);
    const float t = s->lastGrainPos[0] + (float) hop - 1.5f * (float) n + 10.0f; // unchanged: no grain fitted
    EXPECT_NEAR (t, (float) hop, 1.0f);
    for (int32_t i = 0; i < 3 * n; ++i)
        ASSERT_TRUE (std::isfinite (s->output[0][i]));
    psola_synth_free (s);
    setup_builder_free_config (config);
}
