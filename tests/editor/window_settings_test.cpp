// Windows of the program in processes of their own, under Xvfb, sharing one settings file with a
// process that keeps the settings lock.
#include "ServiceTestSupport.h"
#include "SettingsChildSupport.h"

#include "services/DeviceSettings.h"

#include <gtest/gtest.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
/** The window of one process (window_settings_child), driven step by step through files. */
class WindowProcess
{
public:
    WindowProcess (const juce::File& settingsFolder, const juce::File& stepFolder, const juce::String& windowName, int left,
                   int zoom = 0)
        : steps (stepFolder), name (windowName)
    {
        juce::StringArray args { KESTRUNEL_WINDOW_CHILD, settingsFolder.getFullPathName(), steps.getFullPathName(), name,
                                 juce::String (left) };
        if (zoom > 0)
            args.add (juce::String (zoom));
        started = process.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
    }

    ~WindowProcess()
    {
        if (process.isRunning())
            quit();
    }

    /** Waits until the window is open; false when its process ended first. */
    bool isOpen() { return started && reached ("open"); }

    /** Has the zoom chosen in the window's menu and waits until it is. */
    bool chooseZoom() { return step ("zoom").create() && reached ("zoomed"); }

    /** Quits and returns what the process printed; empty when it did not end well. */
    juce::String quit()
    {
        step ("quit").create();
        const auto output = process.readAllProcessOutput();
        const bool ended = process.waitForProcessToFinish (300000) && process.getExitCode() == 0;
        EXPECT_TRUE (ended) << name << " exit code " << process.getExitCode() << ":\n" << output;
        return output;
    }

private:
    juce::File step (const juce::String& what) const { return steps.getChildFile (name + "." + what); }

    bool reached (const juce::String& what)
    {
        return eventually ([&] { return step (what).exists() || ! process.isRunning(); }, 300000) && step (what).exists();
    }

    juce::File steps;
    juce::String name;
    juce::ChildProcess process;
    bool started = false;
};
} // namespace

// Two windows open while another process keeps the settings lock, on settings that hold no zoom
// yet: each shows the zoom it read (100 %) without storing it. The user chooses 150 % in B's menu;
// the lock comes free; B quits, then A: the file keeps the user's 150 %, and both openings.
TEST (WindowSettings, AZoomChosenInOneWindowOutlivesAnotherWindowThatOnlyShowedTheZoom)
{
    TempFolder folder, steps;
    ScopedEnv session ("KESTRUNEL_TOKEN_STORE_FILE", steps.get().getChildFile ("session").getFullPathName().toStdString());
    const auto file = folder.get().getChildFile ("settings.xml");
    // The first-run overlay, which would cover the menu button, was dismissed before.
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"first_run_seen\" val=\"1\"/></PROPERTIES>", false, false, nullptr));

    LockHolder holder (folder.get());
    ASSERT_TRUE (holder.isHolding());
    // Side by side: a click in one never lands on the other.
    WindowProcess a (folder.get(), steps.get(), "a", 40), b (folder.get(), steps.get(), "b", 900, 150);
    ASSERT_TRUE (a.isOpen());
    ASSERT_TRUE (b.isOpen());
    ASSERT_TRUE (b.chooseZoom());

    ASSERT_TRUE (holder.release());
    const auto logB = b.quit();
    const auto logA = a.quit();

    EXPECT_EQ (valueIn (file, SettingsKeys::zoomPercent), juce::String ("150")) << file.loadFileAsString();
    EXPECT_EQ (valueIn (file, SettingsKeys::windowOpens), juce::String ("2"));
    for (const auto& log : { logA, logB })
        EXPECT_FALSE (log.contains ("could not be saved")) << log;
}
