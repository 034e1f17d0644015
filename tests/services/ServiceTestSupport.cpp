/*
 * Before the first test, the program gets one fake cloud and a temporary settings folder, and
 * environment variables point at them; both are freed after the last test. The helpers here build
 * on that: reading the analytics batches the cloud received, temporary folders, scoped environment
 * variables, capturing what is printed and logged, and pinning the calling thread to one core.
 */
#include "ServiceTestSupport.h"

#include "services/Analytics.h"
#include "services/SharedInstance.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <sched.h>
#include <unistd.h>

namespace Kestrunel::Testing
{
namespace
{
    struct ProgramEnvironment : ::testing::Environment
    {
        std::unique_ptr<FakeCloud> cloud;
        std::unique_ptr<TempFolder> settings;

        void SetUp() override
        {
            // The cloud is started before KESTRUNEL_CLOUD_URL names it. KESTRUNEL_ANALYTICS is
            // removed so no value from the caller's environment carries into the tests.
            cloud = std::make_unique<FakeCloud>();
            settings = std::make_unique<TempFolder>();
            ::setenv ("KESTRUNEL_CLOUD_URL", (cloud->baseUrl() + "/").c_str(), 1);
            ::setenv ("KESTRUNEL_SETTINGS_DIR", settings->get().getFullPathName().toRawUTF8(), 1);
            ::unsetenv ("KESTRUNEL_ANALYTICS");
        }

        void TearDown() override
        {
            cloud.reset();
            settings.reset();
        }
    };

    // Registered during static initialisation, so it exists before any test runs; googletest owns
    // and deletes it. testCloud() is valid only between its SetUp and TearDown.
    ProgramEnvironment* environment = static_cast<ProgramEnvironment*> (
        ::testing::AddGlobalTestEnvironment (new ProgramEnvironment()));
} // namespace

FakeCloud& testCloud()
{
    return *environment->cloud;
}

std::vector<std::pair<juce::String, juce::var>> sentAnalyticsEvents (size_t& seen)
{
    // The process's queued events are sent first, so they are among the batches read below.
    SharedInstance<Analytics>::get()->runCycle();
    std::vector<std::pair<juce::String, juce::var>> events;
    const auto batches = testCloud().requestsTo ("POST", "/mixpanel/track");
    // Only batches from index seen onward are parsed: with seen 2 and 5 batches, batches 2, 3 and
    // 4 are read and seen becomes 5. A body that is not a JSON array adds no events but still
    // counts as seen.
    for (size_t i = seen; i < batches.size(); ++i)
    {
        const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (batches[i].body.data(), (int) batches[i].body.size()));
        if (auto* list = parsed.getArray())
            for (auto& e : *list)
                events.emplace_back (e["event"].toString(), e["properties"]);
    }
    seen = batches.size();
    return events;
}

TempFolder::TempFolder()
{
    // A fresh Uuid in the name keeps folders of parallel tests apart.
    folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                 .getChildFile ("kestrunel-test-" + juce::Uuid().toString());
    folder.createDirectory();
}

TempFolder::~TempFolder()
{
    folder.deleteRecursively();
}

ScopedEnv::ScopedEnv (const char* n, std::optional<std::string> value) : name (n)
{
    // The old value is kept so the destructor can restore it, or remove the variable when there
    // was none.
    if (const char* old = std::getenv (n))
        previous = old;

    if (value.has_value())
        ::setenv (n, value->c_str(), 1);
    else
        ::unsetenv (n);
}

ScopedEnv::~ScopedEnv()
{
    if (previous.has_value())
        ::setenv (name.c_str(), previous->c_str(), 1);
    else
        ::unsetenv (name.c_str());
}

struct OutputCapture::Logger : juce::Logger
{
    void logMessage (const juce::String& message) override { lines << message << "\n"; }
    juce::String lines;
};

OutputCapture::OutputCapture() : logger (std::make_unique<Logger>())
{
    juce::Logger::setCurrentLogger (logger.get());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
}

OutputCapture::~OutputCapture()
{
    // Ends a capture that text() never ended, so standard output and error are released; the text
    // is dropped.
    if (capturing)
        text();
}

std::string OutputCapture::text()
{
    // After the first call, text() returns an empty string.
    if (! capturing)
        return {};

    capturing = false;
    auto printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    juce::Logger::setCurrentLogger (nullptr);
    return printed + logger->lines.toStdString();
}

OnOneCore::OnOneCore() : own (sizeof (cpu_set_t))
{
    auto* mine = reinterpret_cast<cpu_set_t*> (own.data());
    // When the current set cannot be read, nothing changes and pinned stays false.
    if (sched_getaffinity (0, sizeof (cpu_set_t), mine) != 0)
        return;

    // Which of the allowed cores follows from the process id: the tests of one run that crowd a
    // core never run together (they share a CTest resource lock), and those of runs side by side
    // (another checkout's, another build's) seldom meet on one.
    const int allowed = CPU_COUNT (mine);
    if (allowed <= 0)
        return;

    cpu_set_t one;
    CPU_ZERO (&one);
    // Picks the chosen-th allowed core: with cores {0, 2, 5} allowed and pid 7, 7 % 3 = 1, so core
    // 2.
    for (int cpu = 0, seen = 0, chosen = (int) (getpid() % allowed); cpu < CPU_SETSIZE; ++cpu)
    {
        if (CPU_ISSET (cpu, mine) && seen++ == chosen)
        {
            CPU_SET (cpu, &one);
            break;
        }
    }
    pinned = sched_setaffinity (0, sizeof (one), &one) == 0;
}

void OnOneCore::release()
{
    // std::exchange makes a second call, such as the destructor's after release(), do nothing.
    if (std::exchange (pinned, false))
        sched_setaffinity (0, sizeof (cpu_set_t), reinterpret_cast<const cpu_set_t*> (own.data()));
}

long long elapsedMs (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
}

} // namespace Kestrunel::Testing
