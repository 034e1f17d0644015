#pragma once

// Shared by the service tests: every test program starts one fake cloud before its first test and
// points the program at it (KESTRUNEL_CLOUD_URL), and keeps its settings in a temporary folder
// (KESTRUNEL_SETTINGS_DIR), so that no test touches the user's settings or the network.

#include "eventually.h"
#include "FakeCloud.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kestrunel::Testing
{
/** The fake cloud of this test program, started before the first test. */
FakeCloud& testCloud();

/** A fresh folder under the system's temporary folder, deleted with this object. */
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    const juce::File& get() const noexcept { return folder; }

private:
    juce::File folder;
};

/** Sets (or with std::nullopt removes) an environment variable for this object's lifetime. */
class ScopedEnv
{
public:
    ScopedEnv (const char* name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name;
    std::optional<std::string> previous;
};

/** A fixture that clears the fake cloud's replies and log before each test. */
class CloudTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testCloud().clearReplies();
        testCloud().clearLog();
    }

    FakeCloud& cloud() { return testCloud(); }
    std::string url (const std::string& path) { return cloud().baseUrl() + path; }
};

/** Everything the program prints (standard output and error) and logs (juce::Logger) from
    construction until text() is called. One at a time. */
class OutputCapture
{
public:
    OutputCapture();
    ~OutputCapture();

    /** Ends the capture and returns what was printed and logged. */
    std::string text();

private:
    struct Logger;
    std::unique_ptr<Logger> logger;
    bool capturing = true;
};

/** The analytics events that reached the fake cloud's "/mixpanel/track" after the first `seen`
    batches, as name and properties (the process's queue is sent first); seen moves past them. */
std::vector<std::pair<juce::String, juce::var>> sentAnalyticsEvents (size_t& seen);

/** Keeps the calling thread on one of the cores it may run on, from construction until release()
    (or its end): the threads and processes it starts meanwhile share that one core, as on a loaded
    machine. A test that uses it is named in its program's ONE_CORE list (tests/services/CMakeLists.txt,
    cmake/KestrunelTesting.cmake), so that no other such test runs beside it. */
class OnOneCore
{
public:
    OnOneCore();
    ~OnOneCore() { release(); }

    bool isPinned() const noexcept { return pinned; }

    /** The calling thread may run on all its cores again; what it started stays on the one. */
    void release();

    OnOneCore (const OnOneCore&) = delete;
    OnOneCore& operator= (const OnOneCore&) = delete;

private:
    std::vector<unsigned char> own; // the thread's own cpu_set_t
    bool pinned = false;
};

/** Milliseconds since start. */
long long elapsedMs (std::chrono::steady_clock::time_point start);

} // namespace Kestrunel::Testing
