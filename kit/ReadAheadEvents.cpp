// The framework's X11 declarations are kept to this file: Xlib's macros stay out of every other.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "ReadAheadEvents.h"

#if JUCE_LINUX || JUCE_BSD
 #include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

namespace Kestrunel
{
int ReadAheadEvents::deliver()
{
#if JUCE_LINUX || JUCE_BSD
    JUCE_ASSERT_MESSAGE_THREAD
    auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windows != nullptr ? windows->getDisplay() : nullptr;
    if (display == nullptr)
        return 0;

    auto& x = *juce::X11Symbols::getInstance();
    int waiting = 0;
    int connection = -1;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        waiting = x.xEventsQueued (display, QueuedAlready);
        connection = x.xConnectionNumber (display);
    }
    // The same handler the loop runs when the socket is readable: it takes every queued event.
    if (waiting > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (connection);
    return waiting;
#else
    return 0;
#endif
}
} // namespace Kestrunel
