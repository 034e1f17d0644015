// A window of the program in a process of its own, for the settings tests under Xvfb:
//
//   window_settings_child <settings folder> <step folder> <name> <x> [<zoom>]
//
// opens the processor's editor on screen, as the standalone program does, with its left edge at x
// (so that windows of several processes lie side by side), and creates <name>.open in the step
// folder. Given a zoom, it waits for <name>.zoom, chooses that zoom in the
// window's settings menu with the mouse and creates <name>.zoomed. Then it waits for <name>.quit
// and closes the window and the processor, as quitting does. Exit code 0 when every step was done.
#include "EditorTestSupport.h"
#include "editor/KestrunelEditor.h"
#include "editor/SettingsMenu.h"
#include "processor/KestrunelProcessor.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <cstring>

using namespace Kestrunel;
using Kestrunel::Testing::runMessages;

namespace
{
/** What the test does next (a file it creates) is waited for at most this long. */
constexpr int testStepLimitMs = 300000;

/** Runs the window's messages until the file exists; false when it never came. */
bool pumpUntilExists (const juce::File& file)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) testStepLimitMs;

    while (! file.exists())
    {
        if ((juce::int32) (juce::Time::getMillisecondCounter() - end) >= 0)
            return false;

        runMessages();
    }

    return true;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 5)
        return 2;

    ::setenv ("KESTRUNEL_SETTINGS_DIR", argv[1], 1);
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::File steps (juce::String::fromUTF8 (argv[2]));
    const juce::String name (juce::String::fromUTF8 (argv[3]));
    const int left = juce::String (argv[4]).getIntValue();
    const int zoom = argc >= 6 ? juce::String (argv[5]).getIntValue() : 0;
    int result = 0;

    {
        auto processor = std::make_unique<KestrunelProcessor>();
        std::unique_ptr<juce::AudioProcessorEditor> window (processor->createEditor());
        auto& editor = dynamic_cast<KestrunelEditor&> (*window);

        {
            const Testing::OnScreen screen (editor);
            Testing::Mouse mouse (editor);
            editor.setTopLeftPosition (left, 40);
            runMessages();

            if (! steps.getChildFile (name + ".open").create())
                result = 5;

            if (result == 0 && zoom > 0)
            {
                if (! pumpUntilExists (steps.getChildFile (name + ".zoom")))
                    return 8;

                mouse.clickCentre (editor.getHeader().getMenuButton());
                auto* menu = dynamic_cast<SettingsMenu*> (editor.getPopupLayer().popup.get());

                if (menu == nullptr)
                    return 6;

                const int chip = zoom == 150 ? SettingsMenu::zoom150 : zoom == 125 ? SettingsMenu::zoom125 : SettingsMenu::zoom100;
                mouse.click (*menu, menu->itemBounds (chip).getCentre());
                runMessages();

                if (editor.getZoom() != zoom || ! steps.getChildFile (name + ".zoomed").create())
                    return 7;
            }

            if (result == 0 && ! pumpUntilExists (steps.getChildFile (name + ".quit")))
                return 8;
        }

        window.reset();
        runMessages();
        processor.reset();
        runMessages();
    }

    return result;
}
