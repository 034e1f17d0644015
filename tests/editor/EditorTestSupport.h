#pragma once

// Drives components on screen (under Xvfb) as a person does: real mouse events handed to the
// window's peer, which JUCE dispatches through the component tree.

#include "processor/KestrunelProcessor.h"
#include "services/BrowserLauncher.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "x11_errors.h"

#include <dlfcn.h>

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

    /** Moves the real pointer there and waits (up to timeoutMs) until the window itself has
        handled the X server's events for it, seen as mouse events in the top component's tree:
        every older pointer event (an enter event of a window that appeared under the pointer, the
        motion of an earlier move) has then been handled too and can no longer arrive after a later
        event of the test. False when the events did not come within the wait.

        Asking the server where the pointer is cannot tell this: the reply comes through the
        window's own connection, and reading it takes the events sent before it off the socket into
        Xlib's queue, where they wait unseen until more data wakes the window's event loop. So the
        pointer is moved through a connection of the test's own, from a point beside the target
        (the window must see it move even when it was there already), and moved so again now and
        then while the window has not seen it arrive. Both points must lie in the top component. */
    bool settle (juce::Component& target, juce::Point<float> local, int timeoutMs = 20000)
    {
        const auto screen = target.localPointToGlobal (local).roundToInt();
        const auto side = top.getScreenBounds().contains (screen.translated (-3, 0)) ? screen.translated (-3, 0)
                                                                                      : screen.translated (3, 0);
        struct Seen : juce::MouseListener
        {
            Seen (juce::Point<int> s, juce::Point<int> t) : side (s), target (t) {}
            void note (const juce::MouseEvent& e)
            {
                const auto p = e.getScreenPosition();
                sawSide = sawSide || p == side;
                arrived = arrived || (sawSide && p == target);
            }
            void mouseEnter (const juce::MouseEvent& e) override { note (e); }
            void mouseMove (const juce::MouseEvent& e) override { note (e); }
            const juce::Point<int> side, target;
            bool sawSide = false, arrived = false;
        } seen (side, screen);
        top.addMouseListener (&seen, true);

        // A move of the window's own connection still waiting to be sent would reach the server
        // after ours: asking for the position sends it first.
        juce::Desktop::getMousePosition();
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        auto nextMove = juce::Time::getMillisecondCounter();
        while (! seen.arrived && (juce::int32) (juce::Time::getMillisecondCounter() - end) < 0)
        {
            if ((juce::int32) (juce::Time::getMillisecondCounter() - nextMove) >= 0)
            {
                // Each move is done at the server when warp returns, and its events are on the
                // window's socket: the pumping that sees the last arrive handles them all.
                pointer.warp (side);
                pointer.warp (screen);
                nextMove = juce::Time::getMillisecondCounter() + 250;
            }
            while (juce::dispatchNextMessageOnSystemQueue (true))
            {
            }
            juce::Thread::sleep (2);
        }
        top.removeMouseListener (&seen);
        return seen.arrived;
    }

    /** Moves the real pointer there through the test's own connection and returns when the
        server has moved it; the window takes the server's events for it in its own time. */
    void warp (juce::Component& target, juce::Point<float> local)
    {
        pointer.warp (target.localPointToGlobal (local).roundToInt());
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

    /** A press and release that no press before them joins into a double click, however long the
        machine takes between them: their events are stamped past the double-click time. */
    void singleClick (juce::Component& target, juce::Point<float> local)
    {
        tick += juce::MouseEvent::getDoubleClickTimeout() + 1;
        down (target, local);
        up (target, local);
    }

private:
    /** A connection to the X server of the test's own, which moves the pointer and waits until the
        server has done so. */
    class Pointer
    {
    public:
        Pointer()
        {
            if (auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_NOLOAD))
            {
                openDisplay = (OpenDisplay) dlsym (x11, "XOpenDisplay");
                closeDisplay = (CloseDisplay) dlsym (x11, "XCloseDisplay");
                warpPointer = (WarpPointer) dlsym (x11, "XWarpPointer");
                defaultRoot = (DefaultRoot) dlsym (x11, "XDefaultRootWindow");
                sync = (Sync) dlsym (x11, "XSync");
            }
            if (openDisplay != nullptr && closeDisplay != nullptr && warpPointer != nullptr && defaultRoot != nullptr
                && sync != nullptr)
                display = openDisplay (nullptr);
            jassert (display != nullptr);
        }
        ~Pointer()
        {
            if (display != nullptr)
                closeDisplay (display);
        }

        void warp (juce::Point<int> screen)
        {
            if (display == nullptr)
                return;
            const auto p = juce::Desktop::getInstance().getDisplays().logicalToPhysical (screen);
            warpPointer (display, 0, defaultRoot (display), 0, 0, 0, 0, p.x, p.y);
            sync (display, 0);
        }

    private:
        using OpenDisplay = void* (*) (const char*);
        using CloseDisplay = int (*) (void*);
        using WarpPointer = int (*) (void*, unsigned long, unsigned long, int, int, unsigned int, unsigned int, int, int);
        using DefaultRoot = unsigned long (*) (void*);
        using Sync = int (*) (void*, int);
        OpenDisplay openDisplay = nullptr;
        CloseDisplay closeDisplay = nullptr;
        WarpPointer warpPointer = nullptr;
        DefaultRoot defaultRoot = nullptr;
        Sync sync = nullptr;
        void* display = nullptr;
    };

    juce::Component& top;
    juce::int64 tick = 0;
    Pointer pointer;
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
