// Engines on several threads load, apply and write presets at the same time: the preset code
// shares no mutable state between engines.
#include "preset_test_support.h"

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace preset_test;

TEST (VoicePresetConcurrency, EnginesOnSeveralThreadsLoadAndWriteIndependently)
{
    const std::string text = fixtureText();
    const int threads = 4;
    std::vector<std::string> written ((size_t) threads);
    std::atomic<int> failures { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([&, t] {
            Engine e;
            if (e.v == nullptr)
            {
                ++failures;
                return;
            }
            for (int i = 0; i < 20; ++i)
            {
                if (! load (e.v, text))
                    ++failures;
                written[(size_t) t] = write (e.v);
            }
        });
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ (failures.load(), 0);
    for (const std::string& w : written)
    {
        EXPECT_FALSE (w.empty());
        EXPECT_EQ (w, written[0]);
    }
}
