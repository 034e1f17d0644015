#pragma once

// What the test hosts that drive the bundle through the VST3 interfaces alone (no JUCE on the host's
// side) share: their failure, the module's loading and the interface query.

#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace Kestrunel::RawVst3
{
/** A step of the host that did not work: the program reports it and fails. */
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/** The bundle's library, opened and entered as a host loads a module. */
struct EnteredModule
{
    void* handle = nullptr;
    bool (*exit)() = nullptr;
    Steinberg::IPluginFactory* factory = nullptr; // with a reference the caller releases
    Steinberg::TUID componentId {}, controllerId {}; // the factory's audio effect and its edit controller
};

/** Opens the library file itself (no cache of module handles in between), calls its ModuleEntry,
    takes its factory and finds its classes. A module that fails on the way is left and closed again. */
inline EnteredModule enterModule (const std::string& path)
{
    EnteredModule m;
    m.handle = ::dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr)
        throw Failure (std::string ("dlopen: ") + ::dlerror());

    auto entry = reinterpret_cast<bool (*) (void*)> (::dlsym (m.handle, "ModuleEntry"));
    m.exit = reinterpret_cast<bool (*)()> (::dlsym (m.handle, "ModuleExit"));
    auto getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*)()> (::dlsym (m.handle, "GetPluginFactory"));
    const char* failure = nullptr;

    if (entry == nullptr || m.exit == nullptr || getFactory == nullptr)
        failure = "the module lacks a VST3 entry point";
    else if (! entry (m.handle))
        failure = "ModuleEntry failed";
    else if ((m.factory = getFactory()) == nullptr)
    {
        m.exit();
        failure = "no factory";
    }

    if (failure != nullptr)
    {
        ::dlclose (m.handle);
        throw Failure (failure);
    }

    for (Steinberg::int32 i = 0; i < m.factory->countClasses(); ++i)
    {
        Steinberg::PClassInfo info;
        m.factory->getClassInfo (i, &info);
        if (std::strcmp (info.category, kVstAudioEffectClass) == 0)
            std::memcpy (m.componentId, info.cid, sizeof (Steinberg::TUID));
        else if (std::strcmp (info.category, kVstComponentControllerClass) == 0)
            std::memcpy (m.controllerId, info.cid, sizeof (Steinberg::TUID));
    }

    return m;
}

/** The object's interface of that id, with a reference the caller releases, or null. */
template <typename Interface>
Interface* query (Steinberg::FUnknown* object, const Steinberg::TUID iid)
{
    void* result = nullptr;
    if (object == nullptr || object->queryInterface (iid, &result) != Steinberg::kResultOk)
        return nullptr;
    return static_cast<Interface*> (result);
}

/** Runs body in a child process whose standard error this program reads and passes on, handing
    each line (its first 4 KiB) to onLine as it comes: whatever the child writes before it ends, a
    sanitizer's report included, is seen even when the child hangs or dies. Returns the child's exit
    code; 1 (said on standard error under the name given) when it could not run or ended on a
    signal. */
inline int runChildReadingErrors (const char* name, const std::function<int()>& body,
                                  const std::function<void (const std::string&)>& onLine)
{
    int pipeEnds[2];
    if (::pipe (pipeEnds) != 0)
    {
        std::fprintf (stderr, "%s: no pipe\n", name);
        return 1;
    }
    std::fflush (nullptr);
    const pid_t child = ::fork();
    if (child < 0)
    {
        std::fprintf (stderr, "%s: no child process\n", name);
        return 1;
    }
    if (child == 0)
    {
        ::close (pipeEnds[0]);
        ::dup2 (pipeEnds[1], STDERR_FILENO);
        ::close (pipeEnds[1]);
        std::exit (body());
    }

    ::close (pipeEnds[1]);
    std::string line;
    char buffer[4096];
    for (;;)
    {
        const auto got = ::read (pipeEnds[0], buffer, sizeof (buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i)
        {
            if (buffer[i] != '\n')
            {
                if (line.size() < 4096)
                    line += buffer[i];
                continue;
            }
            onLine (line);
            line.clear();
        }
        for (ssize_t written = 0; written < got;)
        {
            const auto n = ::write (STDERR_FILENO, buffer + written, (size_t) (got - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += n;
        }
    }
    ::close (pipeEnds[0]);
    if (! line.empty())
        onLine (line);

    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
        ;
    if (WIFSIGNALED (status))
    {
        std::fprintf (stderr, "%s: the host ended on signal %d\n", name, WTERMSIG (status));
        return 1;
    }
    return WIFEXITED (status) ? WEXITSTATUS (status) : 1;
}
} // namespace Kestrunel::RawVst3
