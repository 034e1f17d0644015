// The controls of the plug-in's window driven through the real VST3 bundle as a recording DAW
// sees them: the X server receives real pointer events (xdotool) over the embedded window, and
// the host records every begin and end of a change gesture that reaches its component handler.
// Runs under Xvfb with the other window tests of this host.
#include "plugin_host.h"
#include "x11_errors.h"
#include "../editor/ImageCompare.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace KestrunelHost;
namespace TI = Kestrunel::TestImages;

namespace
{
/** What the host's component handler passes on: b and e per gesture, in order. */
struct GestureRecorder : public juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged (int, float) override {}
    void parameterGestureChanged (int, bool starting) override
    {
        const juce::ScopedLock sl (lock);
        gestures << (starting ? "b" : "e");
    }
    juce::String take()
    {
        const juce::ScopedLock sl (lock);
        auto g = gestures;
        gestures.clear();
        return g;
    }
    juce::CriticalSection lock;
    juce::String gestures;
};

bool xdo (const juce::String& arguments)
{
    const bool ok = std::system (("xdotool " + arguments).toRawUTF8()) == 0;
    runMessagesFor (250);
    return ok;
}

juce::Image grab (juce::Rectangle<int> area)
{
    const auto shot = TI::outputFolder().getChildFile ("vst3_controls_screen.png");
    shot.deleteFile();
    if (std::system (("import -window root '" + shot.getFullPathName() + "'").toRawUTF8()) != 0)
        return {};
    return TI::readPng (shot).getClippedImage (area).createCopy();
}

int differingPixels (const juce::Image& a, const juce::Image& b)
{
    return TI::compare (a, b, 24).pixelsOver;
}
} // namespace

TEST (Vst3Editor, KnobGesturesReachTheHostOnePairEachAndMidiKeyChangesRepaintTheField)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display (run under xvfb-run)";
    KestrunelTest::ignoreXErrors();

    const auto settings = useFreshSettings ("kestrunel-vst3-controls-");

    juce::String error;
    auto instance = createInstance (48000.0, 512, error);
    ASSERT_NE (instance, nullptr) << error;
    instance->prepareToPlay (48000.0, 512);
    runMessagesFor (500);

    auto* strength = instance->getParameters()[2];
    ASSERT_EQ (strength->getName (100), "Strength");
    GestureRecorder recorder;
    strength->addListener (&recorder);

    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);
        runMessagesFor (1500);
        const auto origin = editor->getScreenPosition();
        // The Strength knob's dial and the Key box at the default size (controls column at
        // (436, 62) of the window).
        const auto knob = origin + juce::Point<int> (500, 257);
        const juce::Rectangle<int> keyBox (origin.x + 448, origin.y + 132, 86, 30);
        const auto at = [] (juce::Point<int> p) { return juce::String (p.x) + " " + juce::String (p.y); };
        const float start = strength->getValue();
        recorder.take();

        // A drag of 50 pixels down: one gesture, a quarter of the range.
        ASSERT_TRUE (xdo ("mousemove " + at (knob) + " mousedown 1"));
        ASSERT_TRUE (xdo ("mousemove " + at (knob + juce::Point<int> (0, 25))));
        ASSERT_TRUE (xdo ("mousemove " + at (knob + juce::Point<int> (0, 50)) + " mouseup 1"));
        EXPECT_EQ (recorder.take(), "be");
        EXPECT_NEAR (strength->getValue(), start - 0.25f, 0.011f);

        // A wheel step up is a gesture of its own.
        const float beforeWheel = strength->getValue();
        ASSERT_TRUE (xdo ("click 4"));
        EXPECT_EQ (recorder.take(), "be");
        EXPECT_GT (strength->getValue(), beforeWheel);

        // A double-click returns to the preset's value; the presses and the double-click are a
        // gesture each, never one opened inside another.
        juce::Thread::sleep (600);
        ASSERT_TRUE (xdo ("click --repeat 2 --delay 60 1"));
        runMessagesFor (300);
        EXPECT_EQ (recorder.take(), "bebebe");
        EXPECT_NEAR (strength->getValue(), start, 1.0e-4f);

        // MIDI control change 102 in the audio callback sets the key; the editor's timer
        // repaints the Key box.
        ASSERT_TRUE (xdo ("mousemove " + at (origin + juce::Point<int> (100, 300))));
        const auto before = grab (keyBox);
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 102, 5), 0);
        instance->processBlock (buffer, midi);
        runMessagesFor (400);
        const auto after = grab (keyBox);
        ASSERT_TRUE (before.isValid() && after.isValid());
        EXPECT_GT (differingPixels (before, after), 20);

        editor->removeFromDesktop();
        instance->editorBeingDeleted (editor.get());
    }
    strength->removeListener (&recorder);
    runMessagesFor (100);
    instance->releaseResources();
    instance.reset();
    settings.deleteRecursively();
}
