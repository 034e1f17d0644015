// The engine host's preset hand-off with several threads at once.
#include "processor/EngineHost.h"

#include <gtest/gtest.h>

#include <cJSON.h>
#include <atomic>
#include <chrono>
#include <thread>

using namespace Kestrunel;

// A posting thread, the audio loop and the message thread's timer run together: every preset is
// freed exactly once, none is lost or used after being freed (ThreadSanitizer and
// AddressSanitizer watch this test).
TEST (EngineHostConcurrency, HandOffAndRetireSlotsUnderLoad)
{
    EngineHost host;
    host.prepare (48000.0, 64, 2);
    host.installEngine (EngineInstance::create (host.getEngineRate(), host.getEngineBlockSize()));
    std::atomic<bool> stop { false };

    std::thread poster ([&]
    {
        for (int i = 0; i < 400; ++i)
        {
            host.postPendingPreset ([&]
            {
                auto p = std::make_unique<PendingPreset>();
                p->tree = cJSON_CreateObject();
                p->presetStrength = (float) (i % 10) / 10.0f;
                return p;
            }());
            std::this_thread::yield();
        }
    });
    std::thread timer ([&]
    {
        while (! stop.load())
        {
            host.freeRetiredPresets();
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    juce::AudioBuffer<float> buffer (2, 64);
    for (int block = 0; block < 3000; ++block)
    {
        buffer.clear();
        host.process (buffer, {}, {});
    }
    poster.join();
    stop = true;
    timer.join();
    host.process (buffer, {}, {});
    host.freeRetiredPresets();
}
