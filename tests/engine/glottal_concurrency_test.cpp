// Engines on different threads share the test tone's phase (one value per process): rendering it
// on several threads at once is race-free and every engine's output stays a finite tone.
#include "engine_test_support.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using namespace engine_test;

// Four threads each build their own engine with two glottal voices on the test-tone source and
// render the same 220 Hz sine, so the tone's shared phase is stepped from all of them at once.
TEST (GlottalConcurrency, TestToneOnSeveralEnginesAtOnce)
{
    const int32_t rate = 44100, block = 256;
    std::vector<float> x ((size_t) rate / 2);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (0.2 * std::sin (2.0 * M_PI * 220.0 * (double) i / rate));
    std::vector<float> peaks (4, 0.0f);
    // Flags are int, not bool: std::vector<bool> packs bits, so threads setting their own elements
    // would touch shared words.
    std::vector<int> finite (4, 1);
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 4; ++t)
        threads.emplace_back ([&, t] {
            ScopedFlushToZero ftz;
            ScopedEngine e (rate, block);
            if (e.v == nullptr)
            {
                finite[(size_t) t] = 0;
                return;
            }
            VoicePreset* p = vocoder_get_voice_preset (e.v);
            p->numVoices = 2;
            for (int32_t i = 0; i < 2; ++i)
            {
                p->voices[i]->synthesisType = 4;
                p->voices[i]->synth->glottalSynthType = 13;
                p->voices[i]->skipNoise = 1;
            }
            p->hasSynthesisType4 = 1;
            zarmik_preset_loader_apply (e.v, p);
            std::vector<float> in (x), l (x.size()), r (x.size());
            // Only whole 256-sample blocks run: of the 22050 input samples, the last 34 stay
            // unprocessed and zero in l.
            for (size_t s = 0; s + (size_t) block <= in.size(); s += (size_t) block)
                vocoder_process (e.v, in.data() + s, l.data() + s, r.data() + s, block);
            for (float v : l)
            {
                if (! std::isfinite (v))
                    finite[(size_t) t] = 0;
                peaks[(size_t) t] = std::max (peaks[(size_t) t], std::fabs (v));
            }
        });
    for (std::thread& t : threads)
        t.join();
    for (int32_t t = 0; t < 4; ++t)
    {
        EXPECT_TRUE (finite[(size_t) t]) << t;
        EXPECT_GT (peaks[(size_t) t], 0.0f) << t;
        // A positive peak below 2 shows that each engine produced sound rather than silence or a
        // runaway level.
        EXPECT_LT (peaks[(size_t) t], 2.0f) << t;
    }
}
