#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kestrunel
{
/** Hands the windows the X events that are already read from the server but wait unseen.

    JUCE's event loop takes X events when the connection's socket is readable. Every reply the
    framework waits for on the message thread (the pointer position a hover check asks for, the
    paint-completion check of each frame) reads whatever events came before it off the socket into
    Xlib's own queue; nothing then wakes the loop for them, so a press and its release can wait
    there until more data happens to arrive. On a busy machine that is seconds, or never while the
    window keeps repainting. A short timer looks into Xlib's queue (no I/O) and, when events wait
    there, runs the framework's own handler for the connection, which dispatches them in order. */
class ReadAheadEvents : private juce::Timer
{
public:
    ReadAheadEvents() { startTimer (intervalMs); }
    ~ReadAheadEvents() override { stopTimer(); }

    /** Dispatches the events waiting in Xlib's queue, if any; returns how many were waiting.
        Message thread only. */
    static int deliver();

    static constexpr int intervalMs = 20;

private:
    void timerCallback() override { deliver(); }
};
} // namespace Kestrunel
