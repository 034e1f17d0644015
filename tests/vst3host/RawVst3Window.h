#pragma once

// The editor's side of the test hosts that speak the VST3 interfaces alone: a frame that offers
// the host's run loop, as every Linux host does, and the editor embedded in an X window of the
// host's own. The plug-in registers its descriptors (its X connection, its message queue) in the
// run loop, and from then on its window events are served on the thread that calls serve() and
// nowhere else: two threads on one X connection can deadlock inside Xlib. The program defines
// the interface identifiers (DEF_CLASS_IID) of IPlugView, IPlugFrame and Linux::IRunLoop. The
// layout probe (a program of the build) says where the editor lays out its controls.

#include "RawVst3Host.h"
#include "eventually.h"
#include "pluginterfaces/gui/iplugview.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

extern char** environ;

namespace Kestrunel::RawVst3
{
/** Runs a program with the arguments and returns its standard output; throws unless it exits with 0. */
inline std::string run (const std::vector<std::string>& args)
{
    int out[2];
    if (::pipe (out) != 0)
        throw Failure ("no pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    posix_spawn_file_actions_addclose (&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    pid_t pid = -1;
    const int error = posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (out[1]);

    std::string text;
    char buffer[4096];
    for (ssize_t n; error == 0 && (n = ::read (out[0], buffer, sizeof (buffer))) != 0;)
        if (n > 0)
            text.append (buffer, (size_t) n);
    ::close (out[0]);

    int status = 0;
    if (error != 0 || ::waitpid (pid, &status, 0) != pid || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        throw Failure (args[0] + " failed");

    return text;
}

/** The layout probe's points ("name x y"), in the editor's pixels. */
inline std::map<std::string, std::pair<int, int>> readLayout (const std::string& probe)
{
    std::map<std::string, std::pair<int, int>> points;
    std::istringstream lines (run ({ probe }));

    for (std::string line; std::getline (lines, line);)
    {
        std::istringstream fields (line);
        std::string name;
        int x = 0, y = 0;
        if (fields >> name >> x >> y)
            points[name] = { x, y };
    }

    return points;
}

/** The editor's frame: resizes are taken as asked, and the run loop serves the descriptors the
    plug-in registers on the thread that calls serve(). The plug-in may register and unregister
    from another thread than that one (its descriptors change wherever it opens or closes one). */
class RunLoopFrame : public Steinberg::IPlugFrame, public Steinberg::Linux::IRunLoop
{
public:
    Steinberg::tresult PLUGIN_API resizeView (Steinberg::IPlugView* v, Steinberg::ViewRect* rect) override
    {
        return v != nullptr && rect != nullptr ? v->onSize (rect) : Steinberg::kInvalidArgument;
    }

    Steinberg::tresult PLUGIN_API registerEventHandler (Steinberg::Linux::IEventHandler* handler,
                                                        Steinberg::Linux::FileDescriptor fd) override
    {
        if (handler == nullptr)
            return Steinberg::kInvalidArgument;
        const std::lock_guard<std::mutex> lock (mutex);
        handlers.emplace_back (handler, fd);
        return Steinberg::kResultTrue;
    }

    Steinberg::tresult PLUGIN_API unregisterEventHandler (Steinberg::Linux::IEventHandler* handler) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        handlers.erase (std::remove_if (handlers.begin(), handlers.end(), [&] (const auto& h) { return h.first == handler; }),
                        handlers.end());
        return Steinberg::kResultTrue;
    }

    // The plug-in's timers come to it through its own descriptors; none is asked for here.
    Steinberg::tresult PLUGIN_API registerTimer (Steinberg::Linux::ITimerHandler*, Steinberg::Linux::TimerInterval) override
    {
        return Steinberg::kNotImplemented;
    }
    Steinberg::tresult PLUGIN_API unregisterTimer (Steinberg::Linux::ITimerHandler*) override { return Steinberg::kNotImplemented; }

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        using Steinberg::FUnknownPrivate::iidEqual;
        if (iidEqual (iid, Steinberg::IPlugFrame::iid) || iidEqual (iid, Steinberg::FUnknown::iid))
            *obj = static_cast<Steinberg::IPlugFrame*> (this);
        else if (iidEqual (iid, Steinberg::Linux::IRunLoop::iid))
            *obj = static_cast<Steinberg::Linux::IRunLoop*> (this);
        else
        {
            *obj = nullptr;
            return Steinberg::kNoInterface;
        }
        return Steinberg::kResultOk;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1000; }
    Steinberg::uint32 PLUGIN_API release() override { return 1000; }

    /** Waits up to timeoutMs for a registered descriptor to become readable and hands each
        readable one to its handler (none registered: it just waits). */
    void serve (int timeoutMs)
    {
        std::vector<pollfd> fds;
        for (const auto& h : registered())
            fds.push_back ({ h.second, POLLIN, 0 });
        if (::poll (fds.data(), (nfds_t) fds.size(), timeoutMs) <= 0)
            return;
        for (const auto& fd : fds)
            if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                for (const auto& h : registered())
                    if (h.second == fd.fd && isRegistered (h)) // a handler may change the list
                        h.first->onFDIsSet (fd.fd);
    }

private:
    using Registration = std::pair<Steinberg::Linux::IEventHandler*, Steinberg::Linux::FileDescriptor>;

    std::vector<Registration> registered()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return handlers;
    }

    bool isRegistered (const Registration& h)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return std::find (handlers.begin(), handlers.end(), h) != handlers.end();
    }

    std::mutex mutex;
    std::vector<Registration> handlers;
};

/** The plug-in's editor in a top-level X window of the host's at the screen's top left, opened
    and closed on the thread that serves the frame's run loop. */
class EditorWindow
{
public:
    /** Opens the editor and waits (serving the run loop) until its own window shows inside ours. */
    EditorWindow (Steinberg::Vst::IEditController* controller, RunLoopFrame& f) : frame (f)
    {
        view = controller->createView (Steinberg::Vst::ViewType::kEditor);
        if (view == nullptr || view->isPlatformTypeSupported (Steinberg::kPlatformTypeX11EmbedWindowID) != Steinberg::kResultTrue)
        {
            if (view != nullptr)
                view->release();
            throw Failure ("the controller made no X11 editor");
        }

        Steinberg::ViewRect size;
        view->getSize (&size);
        // The frame first: the plug-in takes the run loop from it when it is attached.
        if (view->setFrame (&frame) != Steinberg::kResultOk)
        {
            view->release();
            throw Failure ("the editor took no frame");
        }
        // As a DAW does: an X error (a window property whose atom no window manager created here)
        // is no reason to end the process, which Xlib's default handler would do.
        ::XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
        errno = 0;
        display = ::XOpenDisplay (nullptr);
        if (display == nullptr)
        {
            const int error = errno;
            const char* name = std::getenv ("DISPLAY");
            close();
            throw Failure (std::string ("no X display ") + (name != nullptr ? name : "(DISPLAY unset: run under xvfb-run)")
                           + (error != 0 ? std::string (": ") + std::strerror (error) : std::string()));
        }
        window = ::XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, (unsigned) size.getWidth(),
                                        (unsigned) size.getHeight(), 0, 0, 0);
        ::XMapWindow (display, window);
        ::XSync (display, False);

        if (view->attached (reinterpret_cast<void*> (window), Steinberg::kPlatformTypeX11EmbedWindowID) != Steinberg::kResultOk)
        {
            close();
            throw Failure ("the editor did not attach");
        }
        attached = true;

        const bool shown = Kestrunel::Testing::eventually ([this]
        {
            frame.serve (0);
            return editorShown();
        }, 60000, 5);
        if (! shown)
        {
            close();
            throw Failure ("the editor's window never appeared");
        }
    }

    ~EditorWindow() { close(); }

    EditorWindow (const EditorWindow&) = delete;
    EditorWindow& operator= (const EditorWindow&) = delete;

private:
    /** Whether a child window of ours is mapped and viewable: the editor's own. */
    bool editorShown() const
    {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        ::XQueryTree (display, window, &root, &parent, &children, &count);
        bool viewable = false;
        for (unsigned i = 0; i < count; ++i)
        {
            XWindowAttributes attributes {};
            viewable = viewable || (::XGetWindowAttributes (display, children[i], &attributes) != 0 && attributes.map_state == IsViewable);
        }
        if (children != nullptr)
            ::XFree (children);
        return viewable;
    }

    void close()
    {
        if (view != nullptr)
        {
            if (std::exchange (attached, false))
                view->removed();
            view->setFrame (nullptr);
            std::exchange (view, nullptr)->release();
        }
        if (display != nullptr)
        {
            ::XDestroyWindow (display, window);
            ::XCloseDisplay (std::exchange (display, nullptr));
        }
    }

    RunLoopFrame& frame;
    Steinberg::IPlugView* view = nullptr;
    Display* display = nullptr;
    ::Window window = 0;
    bool attached = false;
};
} // namespace Kestrunel::RawVst3
