#pragma once
// Runs a signal through a whole engine one hop at a time and records what the frame analyzer
// decided for every frame.

#include "analyzer.h"
#include "engine_test_support.h"
#include "pitch_detection.h"
#include "vocoder.h"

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
} // namespace analysis_runner
