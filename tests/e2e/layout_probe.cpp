// Prints where the things a person clicks in the window lie, as the editor itself lays them out:
// one "name x y" line per point (the centre of the thing, in the editor's logical pixels, which
// are screen pixels at 100 %), plus "editor <width> <height>" and "rowHeight <h>". The end-to-end
// driver turns these into screen positions for xdotool, so the clicks follow the real layout.
//
// Runs with a settings folder of its own and no cloud: it opens an editor on a processor of its
// own, never shows it on screen and sends nothing.

#include "EditorTestSupport.h"
#include "editor/KestrunelEditor.h"
#include "processor/KestrunelProcessor.h"
#include "views/Browser.h"
#include "views/ControlsColumn.h"

#include <juce_events/juce_events.h>

#include <iostream>

using namespace Kestrunel;
using Kestrunel::Testing::runMessages;

namespace
{
void print (const juce::String& name, juce::Point<int> p)
{
    std::cout << name << " " << p.x << " " << p.y << "\n";
}

/** The centre of area (in component's own pixels) in the editor's pixels. */
juce::Point<int> centreIn (KestrunelEditor& editor, juce::Component& component, juce::Rectangle<int> area)
{
    return editor.getLocalArea (&component, area).getCentre();
}

juce::Point<int> centreIn (KestrunelEditor& editor, juce::Component& component)
{
    return centreIn (editor, component, component.getLocalBounds());
}

void probe (KestrunelEditor& editor)
{
    std::cout << "editor " << editor.getWidth() << " " << editor.getHeight() << "\n";
    std::cout << "rowHeight " << Browser::rowHeight << "\n";

    auto& browser = editor.getBrowser();
    auto& strip = browser.getTabStrip();
    for (int i = 0; i < 5; ++i)
    {
        const auto box = strip.tabBox (i).translated (-strip.getCurrentScroll(), 0.0f).toNearestInt();
        print ("tab." + Browser::tabTitle (Browser::TabStrip::tabs[i].tab).toLowerCase().removeCharacters (" "),
               centreIn (editor, strip, box));
    }

    // The first row of each list: a point on the row's name, clear of the buttons at its right.
    for (auto tab : { PresetLibrary::Tab::factory, PresetLibrary::Tab::my_presets, PresetLibrary::Tab::featured })
    {
        browser.selectTab (tab);
        runMessages();
        auto& viewport = browser.getViewport();
        const auto top = editor.getLocalPoint (&viewport, juce::Point<int> (120, Browser::rowHeight / 2));
        print ("row0." + Browser::tabTitle (tab).toLowerCase().removeCharacters (" "), top);
    }
    browser.selectTab (PresetLibrary::Tab::factory);

    auto& controls = editor.getControls();
    print ("knob.strength", centreIn (editor, controls.getStrengthKnob()));
    print ("knob.speed", centreIn (editor, controls.getSpeedKnob()));
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    {
        KestrunelProcessor processor;
        KestrunelEditor editor (processor);
        editor.setSize (KestrunelEditor::defaultWidth, KestrunelEditor::defaultHeight);
        runMessages();
        probe (editor);
        std::cout.flush();
    }
    runMessages();
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
