// The plug-in made and destroyed over and over by a host with no run loop, as a host that scans
// its plug-ins or builds a session does: the module is loaded once, then cycle after cycle a
// component and an edit controller are created, initialised, connected, disconnected, terminated
// and released from this program's thread, while the plug-in's own message thread serves its side.
// Each release locks the plug-in's message manager from this thread; the lock must never touch
// the waiting thread's memory once that thread has moved on (a sanitizer build reports any such
// write and ends the program).
//
//   vst3_lifecycle_stress <plug-in module file> [cycles] [seconds]
//
// Runs the given number of cycles (default 200) or until the given time is up (default 30 s),
// whichever comes first, and prints how many cycles it ran. Exit code 0 when every cycle went
// through; 1 when a call failed; 2 when one cycle did not end within a minute (a deadlock); 3 when
// the plug-in raised a JUCE assertion (a debug build writes "JUCE Assertion failure in <file>:<line>"
// to standard error), such as a callback of the plug-in running on a half-built instance.
// With the lock-delay library preloaded (lock_delay_preload.c) the threads meet in the lock's
// narrow windows far more often than they would by chance; told to, it also stretches what this
// program's thread does right after it starts a timer, so that a timer started before its object
// is whole ticks on the message thread while that object is still being built.
//
// The cycles run in a child process whose standard error this program reads, passes on and
// counts the assertions in: whatever the child writes before it ends, a sanitizer's report
// included, is seen even when the child dies.

#include "RawVst3Host.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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

/** The module, loaded once for every cycle. */
class Module
{
public:
    explicit Module (const std::string& path)
    {
        const auto module = Kestrunel::RawVst3::enterModule (path);
        handle = module.handle;
        moduleExit = module.exit;
        factory = module.factory;
        std::memcpy (componentId, module.componentId, sizeof (TUID));
        std::memcpy (controllerId, module.controllerId, sizeof (TUID));
    }

    ~Module()
    {
        if (factory != nullptr)
            factory->release();
        moduleExit();
        ::dlclose (handle);
    }

    /** One life of the plug-in: created, initialised, connected, then taken down again. */
    void cycle()
    {
        void* object = nullptr;
        if (factory->createInstance (componentId, Vst::IComponent::iid, &object) != kResultOk || object == nullptr)
            throw Failure ("the factory made no component");
        auto* component = static_cast<Vst::IComponent*> (object);

        object = nullptr;
        if (factory->createInstance (controllerId, Vst::IEditController::iid, &object) != kResultOk || object == nullptr)
        {
            component->release();
            throw Failure ("the factory made no controller");
        }
        auto* controller = static_cast<Vst::IEditController*> (object);

        const bool initialised = component->initialize (nullptr) == kResultOk
                                 && controller->initialize (nullptr) == kResultOk;

        auto* componentPoint = query<Vst::IConnectionPoint> (component, Vst::IConnectionPoint::iid);
        auto* controllerPoint = query<Vst::IConnectionPoint> (controller, Vst::IConnectionPoint::iid);
        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->connect (controllerPoint);
            controllerPoint->connect (componentPoint);
            componentPoint->disconnect (controllerPoint);
            controllerPoint->disconnect (componentPoint);
        }
        for (auto* point : { componentPoint, controllerPoint })
            if (point != nullptr)
                point->release();

        controller->terminate();
        component->terminate();
        controller->release();
        component->release();

        if (! initialised)
            throw Failure ("initialize failed");
    }

private:
    void* handle = nullptr;
    bool (*moduleExit)() = nullptr;
    IPluginFactory* factory = nullptr;
    TUID componentId {};
    TUID controllerId {};
};

/** Ends the program when one cycle does not end within a minute: the lock deadlocked. */
class Watchdog
{
public:
    Watchdog()
        : thread ([this] { watch(); })
    {
    }

    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    void cycleDone()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        ++cycles;
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock (mutex);
        while (! stopping)
        {
            const auto seen = cycles;
            if (! wake.wait_for (lock, std::chrono::seconds (60), [&] { return stopping || cycles != seen; }))
            {
                std::fprintf (stderr, "vst3_lifecycle_stress: cycle %ld did not end within 60 s\n", seen + 1);
                std::fflush (stderr);
                std::_Exit (2);
            }
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    long cycles = 0;
    bool stopping = false;
    std::thread thread;
};

/** Runs the cycles (in the child process). */
int runCycles (int argc, char** argv)
{
    const long maxCycles = argc > 2 ? std::atol (argv[2]) : 200;
    const long seconds = argc > 3 ? std::atol (argv[3]) : 30;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);

    long cycles = 0;
    try
    {
        Module module (argv[1]);
        Watchdog watchdog;

        while (cycles < maxCycles && std::chrono::steady_clock::now() < end)
        {
            module.cycle();
            ++cycles;
            watchdog.cycleDone();
        }
    }
    catch (const Failure& failure)
    {
        std::fprintf (stderr, "vst3_lifecycle_stress: cycle %ld: %s\n", cycles + 1, failure.what());
        return 1;
    }

    std::printf ("vst3_lifecycle_stress: %ld cycles\n", cycles);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: %s <plug-in module file> [cycles] [seconds]\n", argv[0]);
        return 1;
    }

    long assertions = 0;
    const int code = Kestrunel::RawVst3::runChildReadingErrors ("vst3_lifecycle_stress", [&] { return runCycles (argc, argv); },
                                                               [&] (const std::string& line) {
                                                                   if (line.find ("JUCE Assertion failure") != std::string::npos)
                                                                       ++assertions;
                                                               });
    if (code != 0)
        return code;
    if (assertions > 0)
    {
        std::fprintf (stderr, "vst3_lifecycle_stress: the plug-in raised %ld JUCE assertion%s\n", assertions,
                      assertions == 1 ? "" : "s");
        return 3;
    }
    return 0;
}
