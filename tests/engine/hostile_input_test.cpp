// Signals a hostile host may send, through a whole engine with its default preset at several
// rates: the output stays finite and never goes more than 6 dB above the input's peak.
#include "engine_test_support.h"
#include "preset_level_render.h"
#include "vocoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
struct Signal
{
    std::string name;
    std::vector<float> samples;
    double peak; // of the samples a sane input carries (what the engine is held to)
};

std::vector<Signal> hostileSignals (int32_t rate)
{
    const size_t n = (size_t) rate * 2;
    std::vector<Signal> signals;
    signals.push_back ({ "silence", std::vector<float> (n, 0.0f), 0.0 });
    signals.push_back ({ "dc", std::vector<float> (n, 1.0f), 1.0 });
    std::vector<float> x (n);
    for (size_t i = 0; i < n; ++i)
        x[i] = std::fmod ((double) i * 220.0 / rate, 1.0) < 0.5 ? 1.0f : -1.0f;
    signals.push_back ({ "square 220 Hz", x, 1.0 });
    uint32_t state = 7u;
    for (float& s : x)
    {
        state = state * 1664525u + 1013904223u;
        s = (float) (int32_t) state / 2147483648.0f;
    }
    signals.push_back ({ "full-scale noise", x, 1.0 });
    for (size_t i = 0; i < n; ++i)
        x[i] = 0.9f * (float) std::sin (2.0 * M_PI * 0.45 * (double) i);
    signals.push_back ({ "sine at 0.45 of the rate", x, 0.9 });

    // A sung phrase, clipped hard, and the same phrase with a few enormous and invalid samples.
    std::vector<float> voice = preset_level::sungPhrase (rate);
    voice.resize (n, 0.0f);
    for (size_t i = 0; i < n; ++i)
        x[i] = std::fmax (-1.0f, std::fmin (1.0f, 4.0f * voice[i]));
    signals.push_back ({ "clipped voice", x, 1.0 });
    x = voice;
    const float bad[] = { 1e30f, -1e30f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity() };
    for (size_t k = 0; k < 40; ++k)
        x[(size_t) rate / 4 + k * 997] = bad[k % 5];
    signals.push_back ({ "voice with huge and invalid samples", x, 0.5 });
    return signals;
}
} // namespace

TEST (HostileInput, OutputStaysFiniteAndWithinSixDecibelsOfTheInputPeak)
{
    for (int32_t rate : { 44100, 48000, 96000 })
        for (const Signal& signal : hostileSignals (rate))
        {
            SCOPED_TRACE (signal.name + " at " + std::to_string (rate) + " Hz");
            engine_test::ScopedFlushToZero ftz;
            engine_test::ScopedEngine e (rate, 512);
            ASSERT_NE (e.v, nullptr);
            std::vector<float> in = signal.samples, l (in.size()), r (in.size());
            for (size_t p = 0; p + 512 <= in.size(); p += 512)
                vocoder_process (e.v, in.data() + p, l.data() + p, r.data() + p, 512);
            double peak = 0.0;
            bool finite = true;
            for (size_t i = 0; i < l.size(); ++i)
            {
                finite = finite && std::isfinite (l[i]) && std::isfinite (r[i]);
                peak = std::fmax (peak, std::fmax (std::fabs (l[i]), std::fabs (r[i])));
            }
            EXPECT_TRUE (finite);
            EXPECT_LE (peak, 2.0 * signal.peak + 1e-6);
        }
}
