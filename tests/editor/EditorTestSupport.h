#pragma once

// Drives components on screen (under Xvfb) as a person does: real mouse events handed to the
// window's peer, which JUCE dispatches through the component tree.

#include "processor/KestrunelProcessor.h"
#include "services/BrowserLauncher.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "x11_errors.h"

#include <mutex>

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace Kestrunel::Testing
{
/** Runs the messages already posted to the message thread. */
inline void runMessages()
{
    for (int idle = 0; idle < 3; ++idle)
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
            idle = 0;
        juce::Thread::sleep (1);
    }
}

/** Puts a top-level component on the desktop for its lifetime. */
class OnScreen
{
public:
    explicit OnScreen (juce::Component& c) : component (c)
    {
        KestrunelTest::ignoreXErrors();
        component.setTopLeftPosition (40, 40);
        component.addToDesktop (0);
        component.setVisible (true);
        runMessages();
    }
    ~OnScreen()
    {
        if (auto* c = watch.getComponent(); c != nullptr && c->isOnDesktop())
            c->removeFromDesktop();
    }

private:
    juce::Component& component;
    juce::Component::SafePointer<juce::Component> watch { &component };
};

/** Mouse events at a point of a component, in that component's own coordinates. */
class Mouse
{
public:
    explicit Mouse (juce::Component& topLevel) : top (topLevel) {}

    void send (juce::Component& target, juce::Point<float> local, juce::ModifierKeys mods)
    {
        auto* peer = top.getPeer();
        jassert (peer != nullptr);
        const auto inPeer = top.getLocalPoint (&target, local);
        // Hover checks ask the X server where the pointer is, so it is moved there too.
        juce::Desktop::setMousePosition (target.localPointToGlobal (local).roundToInt());
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, inPeer, mods,
                                juce::MouseInputSource::defaultPressure, 0.0f, juce::Time::currentTimeMillis() + (++tick));
    }

    void move (juce::Component& target, juce::Point<float> local) { send (target, local, {}); }

    /** Moves the real pointer there and waits (up to timeoutMs) until the window has taken the X
        server's own event for it: every older pointer event (an enter event of a window that
        appeared under the pointer, the motion of an earlier move) has then been handled and can
        no longer arrive after a later event of the test. On a loaded machine the server's events
        can trail the events a test hands to the window by hundreds of milliseconds. False when
        the event did not come within the wait. */
    bool settle (juce::Component& target, juce::Point<float> local, int timeoutMs = 5000)
    {
        const auto screen = target.localPointToGlobal (local).roundToInt();
        juce::Desktop::setMousePosition (screen);
        const auto source = juce::Desktop::getInstance().getMainMouseSource();
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (source.getRawScreenPosition().roundToInt() != screen || source.getComponentUnderMouse() == nullptr)
        {
            if ((juce::int32) (juce::Time::getMillisecondCounter() - end) >= 0)
                return false;
            while (juce::dispatchNextMessageOnSystemQueue (true))
            {
            }
            juce::Thread::sleep (2);
        }
        return true;
    }
    void down (juce::Component& target, juce::Point<float> local)
    {
        send (target, local, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
    }
    void drag (juce::Component& target, juce::Point<float> local) { down (target, local); }
    void up (juce::Component& target, juce::Point<float> local) { send (target, local, {}); }

    void click (juce::Component& target, juce::Point<float> local)
    {
        move (target, local);
        down (target, local);
        up (target, local);
    }
    void clickCentre (juce::Component& target) { click (target, target.getLocalBounds().getCentre().toFloat()); }

private:
    juce::Component& top;
    juce::int64 tick = 0;
};

/** A play head that reports a playing or stopped transport. */
struct TransportPlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setBpm (120.0);
        info.setPpqPosition (0.0);
        return info;
    }
    bool playing = false;
};

/** The file list of the file chooser's own dialog on the desktop, or null while none is shown. */
inline juce::FileBrowserComponent* shownFileBrowser()
{
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* dialog = dynamic_cast<juce::FileChooserDialogBox*> (juce::Desktop::getInstance().getComponent (i)))
            for (auto* c : dialog->getChildren())
                for (auto* cc : c->getChildren())
                    if (auto* files = dynamic_cast<juce::FileBrowserComponent*> (cc))
                        return files;
    return nullptr;
}

/** Keeps every address handed to the browser instead of opening it. */
struct RecordedOpener
{
    RecordedOpener()
    {
        previous = setBrowserOpener ([this] (const juce::String& target) {
            const std::lock_guard<std::mutex> guard (mutex);
            opened.add (target);
            return true;
        });
    }
    ~RecordedOpener() { setBrowserOpener (previous); }

    juce::StringArray take()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        auto result = opened;
        opened.clear();
        return result;
    }

    std::mutex mutex;
    juce::StringArray opened;
    BrowserOpener previous;
};
} // namespace Kestrunel::Testing
