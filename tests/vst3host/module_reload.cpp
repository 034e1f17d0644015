// The plug-in's module loaded, used, unloaded and loaded again, over and over, in one process, as a
// host that frees the modules it no longer uses does, with nothing but the VST3 interfaces: each
// round opens the module file itself, makes a component and an edit controller, connects them,
// waits until the plug-in has asked the session bus's keyring for the session (when there is a
// bus), releases everything and closes the module, which must then have left the process.
//
//   vst3_module_reload <plug-in module file> <rounds> [--with-gio] [--keyring-calls <file>]
//
// --with-gio: the host has GIO loaded and its types registered before the plug-in comes, as a host
// built on GTK has. --keyring-calls: a file where dbus-monitor writes the calls on the bus; each
// round waits until the file shows one more OpenSession to the keyring than before the round
// (run_module_reload_test.sh sets up the private bus, its keyring and the monitor).
//
// Exit code 0 when every round went through; 1 when a step failed (the module stayed, the keyring
// was never asked); 2 when a release did not return within its bound (a hang); 3 when GLib or a
// library on it warned or complained on standard error ("cannot register existing type", say).
//
// The rounds run in a child process whose standard error this program reads, passes on and
// searches, so a warning is seen even when the child hangs or dies.

#include "RawVst3Host.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"

#include "eventually.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace Steinberg::Vst
{
DEF_CLASS_IID (IComponent)
DEF_CLASS_IID (IEditController)
DEF_CLASS_IID (IConnectionPoint)
} // namespace Steinberg::Vst

using namespace Steinberg;

namespace
{
using Kestrunel::RawVst3::Failure;
using Kestrunel::RawVst3::query;

// A release waits for the plug-in's account thread, whose keyring calls end within 5 s of the
// keyring's last answer (a second more once cancelled). On a loaded machine the rest of a release
// takes a few seconds of its own.
constexpr int releaseBoundSeconds = 20;
constexpr int keyringAskedTimeoutMs = 60000;

std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t countOf (const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (auto at = text.find (part); at != std::string::npos; at = text.find (part, at + part.size()))
        ++n;
    return n;
}

/** Ends the program when a step that is armed does not end within its bound. */
class Watchdog
{
public:
    Watchdog() : thread ([this] { watch(); }) {}

    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    void arm (const std::string& what, int seconds)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        step = what;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
        armed = true;
        wake.notify_all();
    }

    void disarm()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        armed = false;
        wake.notify_all();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock (mutex);
        while (! stopping)
        {
            if (! armed)
            {
                wake.wait (lock);
                continue;
            }
            if (wake.wait_until (lock, deadline) == std::cv_status::timeout && armed && ! stopping
                && std::chrono::steady_clock::now() >= deadline)
            {
                std::fprintf (stderr, "vst3_module_reload: %s did not return within its bound: the host hangs\n", step.c_str());
                std::fflush (stderr);
                std::_Exit (2);
            }
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::string step;
    std::chrono::steady_clock::time_point deadline;
    bool armed = false, stopping = false;
    std::thread thread;
};

/** One round: the module loaded, one component and one controller made, connected, and (with a
    keyring) kept until the plug-in has asked the keyring; then everything released and the module
    closed. */
void runRound (const std::string& path, int round, const std::string& keyringCalls, Watchdog& watchdog)
{
    const auto before = keyringCalls.empty() ? 0 : countOf (readFile (keyringCalls), "member=OpenSession");
    const auto module = Kestrunel::RawVst3::enterModule (path);

    void* object = nullptr;
    if (module.factory->createInstance (module.componentId, Vst::IComponent::iid, &object) != kResultOk || object == nullptr)
        throw Failure ("the factory made no component");
    auto* component = static_cast<Vst::IComponent*> (object);
    object = nullptr;
    if (module.factory->createInstance (module.controllerId, Vst::IEditController::iid, &object) != kResultOk || object == nullptr)
        throw Failure ("the factory made no controller");
    auto* controller = static_cast<Vst::IEditController*> (object);

    if (component->initialize (nullptr) != kResultOk || controller->initialize (nullptr) != kResultOk)
        throw Failure ("initialize failed");

    auto* componentPoint = query<Vst::IConnectionPoint> (component, Vst::IConnectionPoint::iid);
    auto* controllerPoint = query<Vst::IConnectionPoint> (controller, Vst::IConnectionPoint::iid);
    if (componentPoint == nullptr || controllerPoint == nullptr)
        throw Failure ("no connection points");
    componentPoint->connect (controllerPoint);
    controllerPoint->connect (componentPoint);

    // The plug-in reads the session from the keyring on its own thread: the round goes on once it
    // has opened a session with the keyring, so every round uses the keyring's libraries.
    if (! keyringCalls.empty()
        && ! Kestrunel::Testing::eventually ([&] { return countOf (readFile (keyringCalls), "member=OpenSession") > before; },
                                             keyringAskedTimeoutMs, 20))
        throw Failure ("the plug-in never asked the keyring for the session");

    watchdog.arm ("round " + std::to_string (round) + "'s release", releaseBoundSeconds);
    componentPoint->disconnect (controllerPoint);
    controllerPoint->disconnect (componentPoint);
    componentPoint->release();
    controllerPoint->release();
    controller->terminate();
    component->terminate();
    controller->release();
    component->release();
    module.factory->release();
    module.exit();
    ::dlclose (module.handle);
    watchdog.disarm();

    char real[PATH_MAX] = {};
    const std::string mapped = ::realpath (path.c_str(), real) != nullptr ? real : path;
    if (readFile ("/proc/self/maps").find (mapped) != std::string::npos)
        throw Failure ("the module stayed in the process after it was closed");
}

int runRounds (const std::string& path, int rounds, bool withGio, const std::string& keyringCalls)
{
    if (withGio)
    {
        // As a GTK host: GIO loaded for the process, its types registered before the plug-in comes.
        auto* gio = ::dlopen ("libgio-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
        auto* connectionType = gio != nullptr ? reinterpret_cast<unsigned long (*)()> (::dlsym (gio, "g_dbus_connection_get_type")) : nullptr;
        if (connectionType == nullptr || connectionType() == 0)
        {
            std::fprintf (stderr, "vst3_module_reload: GIO could not be loaded\n");
            return 1;
        }
    }

    Watchdog watchdog;
    for (int round = 1; round <= rounds; ++round)
    {
        try
        {
            runRound (path, round, keyringCalls, watchdog);
        }
        catch (const Failure& failure)
        {
            std::fprintf (stderr, "vst3_module_reload: round %d: %s\n", round, failure.what());
            return 1;
        }
        std::printf ("vst3_module_reload: round %d went through\n", round);
        std::fflush (stdout);
    }
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: %s <plug-in module file> <rounds> [--with-gio] [--keyring-calls <file>]\n", argv[0]);
        return 1;
    }

    bool withGio = false;
    std::string keyringCalls;
    for (int i = 3; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--with-gio") == 0)
            withGio = true;
        else if (std::strcmp (argv[i], "--keyring-calls") == 0 && i + 1 < argc)
            keyringCalls = argv[++i];
    }

    // GLib writes "<domain>-WARNING **" or "<domain>-CRITICAL **" for each warning or complaint.
    long warnings = 0;
    const int code = Kestrunel::RawVst3::runChildReadingErrors (
        "vst3_module_reload", [&] { return runRounds (argv[1], std::atoi (argv[2]), withGio, keyringCalls); },
        [&] (const std::string& line) {
            if (line.find ("-WARNING **") != std::string::npos || line.find ("-CRITICAL **") != std::string::npos)
                ++warnings;
        });

    if (code != 0)
        return code;
    if (warnings > 0)
    {
        std::fprintf (stderr, "vst3_module_reload: %ld warning%s of GLib on standard error\n", warnings, warnings == 1 ? "" : "s");
        return 3;
    }
    return 0;
}
