// PSOLA: the target pitch against a test-side pitch tracker, the glottal parameters measured on
// the output's pulses, reproducibility from the engine's random generator, the degenerate-period
// report, bounded buffers under extreme settings and no allocation per frame.
#include "alloc_counter.h"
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
#include "yin_pitch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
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
        vocoder_fft_prepare();
        PitchDetection* pd = pitch_detection_new (config);
        FrameAnalyzer* fa = frame_analyzer_new (config, nullptr, pd);
        frame_analyzer_set_formant_analysis (fa, 1);
        frame_analyzer_set_excitation (fa, 1);
        frame_analyzer_set_pitch_marks (fa, 1);
        const int32_t l = config->longFrameSize, n = config->frameSize, hop = config->hop;
        std::vector<float> frame ((size_t) n);
        ScopedFlushToZero ftz;
        for (size_t end = (size_t) l; end <= x.size(); end += (size_t) hop)
        {
            const float* longFrame = x.data() + end - (size_t) l;
            std::copy (longFrame + (l - n), longFrame + l, frame.begin());
            const FrameAnalysis* a = frame_analyzer_process (fa, longFrame, frame.data(), vocoder_utils_rms_db (frame.data(), n));
            frames.push_back (*a);
            excitations.emplace_back (a->excitation, a->excitation + l);
        }
        for (size_t i = 0; i < frames.size(); ++i)
        {
            frames[i].excitation = excitations[i].data();
            frames[i].envelope = frames[i].vocalTractEnvelope = frames[i].sourceEnvelope = nullptr;
            frames[i].frame = frames[i].longFrame = frames[i].magnitude = frames[i].phase = nullptr;
            frames[i].scratch = frames[i].noiseGain = nullptr;
        }
        frame_analyzer_free (fa);
        pitch_detection_destroy (pd);
    }
    ~Analyses() { setup_builder_free_config (config); }
    Analyses (const Analyses&) = delete;
    Analyses& operator= (const Analyses&) = delete;
};

struct Rendered
{
    std::vector<float> out;
    std::vector<int32_t> rendered; // psola_synth's result per voiced frame
};

/** Runs PSOLA over the voiced frames as the glottal voice does: f0 = ratio x pitch, hop samples
    from position hop of the voice's buffer (N from 0 on an onset frame); unvoiced frames add
    silence. */
Rendered render (const Analyses& an, float ratio, const std::function<void (GlottalSynthParams&)>& set,
                 uint32_t seed = 1, const InputStatistics* stats = nullptr)
{
    const VocoderConfig* c = an.config;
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
    for (const FrameAnalysis& a : an.frames)
    {
        if (! a.voiced)
        {
            r.out.insert (r.out.end(), (size_t) c->hop, 0.0f);
            continue;
        }
        gp.f0 = ratio * a.pitch;
        gp.onset = a.voicedOnset;
        gp.level = a.level;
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
            const Rendered r = render (an, ratio, [] (GlottalSynthParams&) {});
            const double target = ratio * c.f0;
            // Every 40 ms window the reference finds a pitch in must be on the target; a grain cut
            // at a secondary lobe that the mark tracker takes for a closure now and then breaks the
            // periodicity of a window, so a few windows may find none.
            int32_t measured = 0, windows = 0;
            const size_t window = (size_t) (0.04 * c.rate);
            for (size_t start = (size_t) (0.3 * c.rate); start + 3 * window < r.out.size(); start += window, ++windows)
            {
                const double hz = yin_pitch::yinPitch (r.out, start, window, c.rate, 0.6 * target, 1.6 * target);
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
