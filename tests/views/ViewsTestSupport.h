#pragma once

// The editor with its controls column and output strip on screen under Xvfb, a real processor,
// the real shared services and the fake cloud, and mouse and wheel events handed to the window's
// peer as a person makes them. A recording host is stood in for by a processor listener, which is
// where the plug-in wrappers take begin and end of every change gesture from.

#include "EditorTestSupport.h"
#include "ServiceTestSupport.h"
#include "editor/KestrunelEditor.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"

#include <gtest/gtest.h>

namespace Kestrunel::Testing
{
using P = juce::Point<float>;

/** What a recording host sees of the processor: begin and end of gestures by parameter index. */
struct HostRecorder : public juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        const juce::ScopedLock sl (lock);
        gestures += "b" + juce::String (index) + " ";
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        const juce::ScopedLock sl (lock);
        gestures += "e" + juce::String (index) + " ";
    }
    juce::String take()
    {
        const juce::ScopedLock sl (lock);
        auto g = gestures.trim();
        gestures.clear();
        return g;
    }

    juce::CriticalSection lock;
    juce::String gestures;
};

struct ViewsTest : public CloudTest
{
    void SetUp() override
    {
        CloudTest::SetUp();
        cloud().setReply ("POST", "/mixpanel/track", FakeReply::json (200, R"({"status":1})"));
        cloud().setReply ("POST", "/mixpanel/engage", FakeReply::json (200, R"({"status":1})"));
        SharedInstance<DeviceSettings>::get()->setBool (SettingsKeys::firstRunSeen, true);
        SharedInstance<DeviceSettings>::get()->setInt (SettingsKeys::zoomPercent, 100);
        processor = std::make_unique<KestrunelProcessor>();
        processor->addListener (&recorder);
        editor = std::make_unique<KestrunelEditor> (*processor);
        editor->stopTimer(); // ticks are driven by hand
        screen = std::make_unique<OnScreen> (*editor);
        mouse = std::make_unique<Mouse> (*editor);
    }

    void TearDown() override
    {
        juce::ModifierKeys::currentModifiers = {};
        mouse.reset();
        screen.reset();
        editor.reset();
        runMessages();
        processor->removeListener (&recorder);
        processor.reset();
        runMessages();
    }

    int indexOf (const char* id) { return processor->getParameterTree().getParameter (id)->getParameterIndex(); }
    float plain (const char* id)
    {
        auto* p = processor->getParameterTree().getParameter (id);
        return p->convertFrom0to1 (p->getValue());
    }
    void setPlain (const char* id, float value)
    {
        auto* p = processor->getParameterTree().getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    }

    void send (juce::Component& target, P local, juce::ModifierKeys mods)
    {
        juce::ModifierKeys::currentModifiers = mods.withoutMouseButtons();
        mouse->send (target, local, mods);
    }
    void wheel (juce::Component& target, P local, float deltaY, bool shift = false)
    {
        juce::ModifierKeys::currentModifiers = shift ? juce::ModifierKeys (juce::ModifierKeys::shiftModifier) : juce::ModifierKeys();
        juce::Desktop::setMousePosition (target.localPointToGlobal (local).roundToInt());
        juce::MouseWheelDetails w { 0.0f, deltaY, false, false, false };
        editor->getPeer()->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse,
                                             editor->getLocalPoint (&target, local), juce::Time::currentTimeMillis() + (++wheelTick), w);
        juce::ModifierKeys::currentModifiers = {};
    }
    /** A press at from, moves to each point with the button held, and a release at the last. */
    void dragThrough (juce::Component& target, P from, std::initializer_list<P> to, bool shift = false)
    {
        const juce::ModifierKeys held (juce::ModifierKeys::leftButtonModifier | (shift ? juce::ModifierKeys::shiftModifier : 0));
        send (target, from, {});
        send (target, from, held);
        P last = from;
        for (auto p : to)
            send (target, last = p, held);
        send (target, last, shift ? juce::ModifierKeys (juce::ModifierKeys::shiftModifier) : juce::ModifierKeys());
        juce::ModifierKeys::currentModifiers = {};
    }
    /** Two clicks, well apart in time from any press before them. */
    void doubleClick (juce::Component& target, P at)
    {
        juce::Thread::sleep (juce::MouseEvent::getDoubleClickTimeout() + 50);
        mouse->click (target, at);
        mouse->down (target, at);
        mouse->up (target, at);
    }
    /** One tick of the editor's 33 ms timer. */
    void tick()
    {
        editor->timerCallback();
        runMessages();
    }

    std::unique_ptr<KestrunelProcessor> processor;
    std::unique_ptr<KestrunelEditor> editor;
    std::unique_ptr<OnScreen> screen;
    std::unique_ptr<Mouse> mouse;
    HostRecorder recorder;
    juce::int64 wheelTick = 0;
};

} // namespace Kestrunel::Testing
