#include "alloc_counter.h"
#include "analysis_runner.h"
#include "audio_kit.h"
#include "engine_test_support.h"
#include "pitch_detection.h"
#include "voice_signals.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <vector>

using analysis_runner::Engine;
using analysis_runner::FrameRecord;

namespace
{
const int32_t kHostRates[] = { 22050, 24000, 32000, 44100, 48000 };

std::vector<float> steadyVowel (double hz, int32_t rate, double seconds, double levelDb = -20.0)
{
    const size_t n = (size_t) (seconds * rate);
    return voice_signals::sungVowel (std::vector<double> (n, hz), rate, voice_signals::vowelA(), levelDb);
}
} // namespace

TEST (PitchDetection, HarmonicTonesWithinFiveCentsAtEveryHostRate)
{
    const double pitches[] = { 80, 98, 131, 165, 220, 262, 330, 440, 523, 660, 784, 880, 1000 };
    for (int32_t rate : kHostRates)
        for (double hz : pitches)
        {
            Engine e (rate);
            ASSERT_NE (e.v, nullptr);
            const std::vector<FrameRecord> frames = e.run (steadyVowel (hz, rate, 0.4));
            double worst = 0.0;
            int32_t counted = 0;
            for (size_t i = 4; i < frames.size(); ++i) // past the frames that still hold silence
            {
                const double c = frames[i].candidate > 0 ? voice_signals::cents (frames[i].candidate, hz) : 1e9;
                worst = std::max (worst, std::fabs (c));
                ++counted;
            }
            EXPECT_GT (counted, 0);
            EXPECT_LT (worst, 5.0) << rate << " Hz rate, " << hz << " Hz tone";
        }
}
