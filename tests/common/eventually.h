#pragma once
// Waiting for a condition in a test without the framework: the condition is polled until it holds
// or the time is up, so that a loaded machine only makes the wait longer.

#include <chrono>
#include <functional>
#include <thread>

namespace Kestrunel::Testing
{
/** Runs condition every pollMs until it holds (true) or timeoutMs pass (false). The default wait
    is long: what a test waits for comes in a moment, or, on a loaded machine, later. */
inline bool eventually (const std::function<bool()>& condition, int timeoutMs = 60000, int pollMs = 5)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
    }

    return true;
}
} // namespace Kestrunel::Testing
