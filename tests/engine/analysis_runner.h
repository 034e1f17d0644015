#pragma once
// Runs a signal through a whole engine one hop at a time and records what the frame analyzer
// decided for every frame.

#include "analyzer.h"
#include "audio_kit.h"
#include "engine_test_support.h"
#include "pitch_detection.h"
#include "setup_builder.h"
#include "vocoder.h"
#include "vocoder_utils.h"

#include <algorithm>

#include <vector>

namespace analysis_runner
{
/** The rates hosts run the engine at. */
constexpr int32_t kHostRates[] = { 22050, 24000, 32000, 44100, 48000 };

struct FrameRecord
{
    size_t end;           // samples of the signal consumed when the frame was cut
    float candidate;      // detected pitch, Hz, or -1
    int32_t voiced;
    float probability;
    float pitch;
    int32_t onset;
    int32_t jump;
    float clarity;
    VoicingFeatures features;
};

struct Engine : engine_test::ScopedEngine
{
    explicit Engine (int32_t rate) : engine_test::ScopedEngine (rate, 1024) {}

    FrameAnalyzer* analyzer() { return vocoder_get_frame_analyzer (v); }

    /** Feeds x one hop at a time; one record per frame cut. */
    std::vector<FrameRecord> run (const std::vector<float>& x)
    {
        std::vector<FrameRecord> frames;
        std::vector<float> block ((size_t) hop), l ((size_t) hop), r ((size_t) hop);
        engine_test::ScopedFlushToZero ftz;
        for (size_t p = 0; p + (size_t) hop <= x.size(); p += (size_t) hop)
        {
            std::copy (x.begin() + (long) p, x.begin() + (long) p + hop, block.begin());
            vocoder_process (v, block.data(), l.data(), r.data(), hop);
            const FrameAnalysis* a = v->audioFlow->analysis;
            if (a == nullptr)
                continue;
            const FrameAnalyzer* fa = analyzer();
            frames.push_back ({ p + (size_t) hop, fa->pitchCandidate, a->voiced, a->voicingProbability, a->pitch,
                                a->voicedOnset, a->pitchJump, a->clarity, fa->features });
        }
        return frames;
    }
};

/** A frame analyzer on its own with its pitch detection, for frame-level checks. */
struct Analyzer
{
    VocoderConfig* config;
    PitchDetection* pd = nullptr;
    FrameAnalyzer* fa = nullptr;

    explicit Analyzer (int32_t rate) : config (engine_test::buildConfig (rate, 1024))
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

    /** Analyses the long frame x (its last N samples are the frame). */
    FrameAnalysis* process (const std::vector<float>& x, float levelDb = -20.0f)
    {
        std::vector<float> frame (x.end() - config->frameSize, x.end());
        return frame_analyzer_process (fa, x.data(), frame.data(), levelDb);
    }

    /** Runs x hop by hop; calls seen (analysis, end of the long frame in x) after every frame. */
    template <typename F>
    void run (const std::vector<float>& x, F&& seen)
    {
        const int32_t l = config->longFrameSize, n = config->frameSize, hop = config->hop;
        std::vector<float> frame ((size_t) n);
        engine_test::ScopedFlushToZero ftz;
        for (size_t end = (size_t) l; end <= x.size(); end += (size_t) hop)
        {
            const float* longFrame = x.data() + end - (size_t) l;
            std::copy (longFrame + (l - n), longFrame + l, frame.begin());
            FrameAnalysis* a = frame_analyzer_process (fa, longFrame, frame.data(), vocoder_utils_rms_db (frame.data(), n));
            seen (a, end);
        }
    }
};
} // namespace analysis_runner
