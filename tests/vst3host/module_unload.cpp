// The plug-in's module loaded and unloaded by hand, as a host that frees what it no longer uses
// does: dlopen of the module file itself (no cache of module handles in between), the VST3 entry
// points, a component and an edit controller connected to each other, and the editor embedded in
// an X window of this program. A person opens the browser from the editor (the header's Sign In,
// then the panel's button, clicked with real X events) with an opener that keeps running; then
// the host closes the editor, releases everything and unloads the module. The module must be gone
// from the process, and when the opener ends afterwards nothing may run on in the unloaded code;
// nothing it allocated may stay behind either. Then the module is loaded once more and must sing
// as it did the first time: whatever it keeps for the process is made again on the second load.
//
//   module_unload <plug-in module file> <layout_probe>
//
// Run under xvfb-run. The layout probe says where the buttons lie, from the editor's own layout.
//
// As every Linux host does, the editor's frame offers the host's run loop: while the editor is
// open, the plug-in's window events are served on this program's thread (in waitFor), never on a
// thread of the plug-in's beside it (two threads on one X connection can deadlock in Xlib).

#include "RawVst3Host.h"
#include "RawVst3Window.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include "eventually.h"

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

// LeakSanitizer's check on demand, present in sanitizer builds only.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__ ((weak));

namespace Steinberg::Vst
{
DEF_CLASS_IID (IComponent)
DEF_CLASS_IID (IAudioProcessor)
DEF_CLASS_IID (IEditController)
DEF_CLASS_IID (IConnectionPoint)
} // namespace Steinberg::Vst

namespace Steinberg
{
DEF_CLASS_IID (IPlugView)
DEF_CLASS_IID (IPlugFrame)
namespace Linux
{
DEF_CLASS_IID (IRunLoop)
} // namespace Linux
} // namespace Steinberg

using namespace Steinberg;

namespace
{
using Kestrunel::RawVst3::Failure;
using Kestrunel::RawVst3::query;
using Kestrunel::RawVst3::readLayout;
using Kestrunel::RawVst3::run;

void log (const std::string& text)
{
    std::printf ("module_unload: %s\n", text.c_str());
    std::fflush (stdout);
}

/** The frame of the open editor, whose run loop waitFor serves while it waits. */
Kestrunel::RawVst3::RunLoopFrame* openFrame = nullptr;

/** Polls every 50 ms (every 5 ms while the editor is open): each poll of the window's state goes
    through the module's own calls, and while the editor is open each first serves its run loop. */
bool waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    return Kestrunel::Testing::eventually ([&]
    {
        if (openFrame != nullptr)
            openFrame->serve (0);
        return condition();
    }, timeoutMs, openFrame != nullptr ? 5 : 50);
}

std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile (const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream (path) << text;
    ::chmod (path.c_str(), mode);
}

/** The names of this process's threads, as the kernel lists them. */
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    if (DIR* tasks = ::opendir ("/proc/self/task"))
    {
        while (const auto* entry = ::readdir (tasks))
            if (entry->d_name[0] != '.')
            {
                std::ifstream comm (std::string ("/proc/self/task/") + entry->d_name + "/comm");
                std::string name;
                std::getline (comm, name);
                names.push_back (name);
            }
        ::closedir (tasks);
    }
    return names;
}

/** How many threads the host runs of its own, counted before the module is first loaded. */
size_t hostThreadCount = 1;

bool moduleMapped (const std::string& path)
{
    return readFile ("/proc/self/maps").find (path) != std::string::npos;
}

/** The temporary home of this run, removed at the end. */
struct Home
{
    Home()
    {
        char pattern[] = "/tmp/kestrunel-unload-XXXXXX";
        if (::mkdtemp (pattern) == nullptr)
            throw Failure ("no temporary folder");
        path = pattern;
    }

    ~Home()
    {
        try
        {
            run ({ "rm", "-rf", path });
        }
        catch (const Failure&)
        {
            log ("could not remove " + path);
        }
    }

    std::string path;
};

/** A home of its own, no session bus (the session would go to the credential files) and no
    analytics. */
void setUpHome (const Home& home)
{
    const auto runtime = home.path + "/runtime";
    ::mkdir (runtime.c_str(), 0700);
    ::setenv ("HOME", home.path.c_str(), 1);
    ::setenv ("XDG_CONFIG_HOME", (home.path + "/.config").c_str(), 1);
    ::setenv ("XDG_DATA_HOME", (home.path + "/.local/share").c_str(), 1);
    ::setenv ("XDG_CACHE_HOME", (home.path + "/.cache").c_str(), 1);
    ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv ("KESTRUNEL_SETTINGS_DIR");
    ::unsetenv ("KESTRUNEL_CLOUD_URL");
    ::setenv ("KESTRUNEL_ANALYTICS", "0", 1);
}

/** A cloud address, so that Sign In opens the browser (127.0.0.1:9 refuses every connection, so
    nothing the plug-in sends waits), and the opener on PATH. */
void setUpCloudAndOpener (const Home& home)
{
    const auto bin = home.path + "/bin";
    ::mkdir (bin.c_str(), 0700);

    // The opener: records its pid and keeps running, as xdg-open does while the browser it
    // started runs.
    writeFile (bin + "/xdg-open", "#!/bin/sh\necho $$ > \"$KESTRUNEL_TEST_OPENER_PID.tmp\"\n"
                                  "mv \"$KESTRUNEL_TEST_OPENER_PID.tmp\" \"$KESTRUNEL_TEST_OPENER_PID\"\nexec sleep 120\n",
               0700);

    ::setenv ("KESTRUNEL_CLOUD_URL", "http://127.0.0.1:9", 1);
    ::setenv ("KESTRUNEL_TEST_OPENER_PID", (home.path + "/opener.pid").c_str(), 1);
    ::setenv ("PATH", (bin + ":" + std::getenv ("PATH")).c_str(), 1);
}

void click (int x, int y)
{
    run ({ "xdotool", "mousemove", std::to_string (x), std::to_string (y), "sleep", "0.3", "click", "1" });
}

/** The host's side: one module, its component and controller, the editor in a window. */
class Host
{
public:
    explicit Host (const std::string& file) : path (file)
    {
        const auto module = Kestrunel::RawVst3::enterModule (path);
        handle = module.handle;
        moduleExit = module.exit;
        entered = true;
        factory = module.factory;

        for (int32 i = 0; i < factory->countClasses(); ++i)
        {
            PClassInfo info;
            factory->getClassInfo (i, &info);
            void* object = nullptr;

            if (std::strcmp (info.category, kVstAudioEffectClass) == 0
                && factory->createInstance (info.cid, Vst::IComponent::iid, &object) == kResultOk)
                component = static_cast<Vst::IComponent*> (object);
            else if (std::strcmp (info.category, kVstComponentControllerClass) == 0
                     && factory->createInstance (info.cid, Vst::IEditController::iid, &object) == kResultOk)
                controller = static_cast<Vst::IEditController*> (object);
        }

        if (component == nullptr || controller == nullptr)
            throw Failure ("the factory made no component or no controller");
        if (component->initialize (nullptr) != kResultOk || controller->initialize (nullptr) != kResultOk)
            throw Failure ("initialize failed");

        // Connected as a host connects them, so that the controller finds the processor.
        componentPoint = query<Vst::IConnectionPoint> (component, Vst::IConnectionPoint::iid);
        controllerPoint = query<Vst::IConnectionPoint> (controller, Vst::IConnectionPoint::iid);
        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->connect (controllerPoint);
            controllerPoint->connect (componentPoint);
        }
    }

    ~Host() { release(); }

    /** Opens the editor in a top-level window at the screen's top left. */
    void openEditor()
    {
        editor.emplace (controller, frame);
        openFrame = &frame;
    }

    /** Plays a sung phrase through the plug-in as a host does (stereo buses, 48 kHz, blocks of
        512) and returns its left output. The phrase is played once the preparation has given the
        knobs their sound's values: when soundKnobs is empty, once they have moved and read the
        same twice in a row (then kept there); otherwise once they are soundKnobs. */
    std::vector<float> render (std::vector<Vst::ParamValue>& soundKnobs)
    {
        constexpr double rate = 48000.0;
        constexpr int block = 512, blocks = 375; // four seconds

        auto* processor = query<Vst::IAudioProcessor> (component, Vst::IAudioProcessor::iid);
        if (processor == nullptr)
            throw Failure ("the component is no audio processor");
        const struct Release
        {
            Vst::IAudioProcessor* p;
            ~Release() { p->release(); }
        } releaseProcessor { processor };

        Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
        processor->setBusArrangements (&stereo, 1, &stereo, 1);
        component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
        component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, block, rate };
        if (processor->setupProcessing (setup) != kResultOk)
            throw Failure ("setupProcessing failed");

        // The preparation gives the knobs their sound's values through the plug-in's message
        // thread; the sound is played once they have arrived, so that both loads play it alike.
        const auto knobs = [this]
        {
            std::vector<Vst::ParamValue> values;
            for (int32 i = 0; i < controller->getParameterCount(); ++i)
            {
                Vst::ParameterInfo info {};
                controller->getParameterInfo (i, info);
                values.push_back (controller->getParamNormalized (info.id));
            }
            return values;
        };
        const auto before = knobs();
        if (component->setActive (true) != kResultOk)
            throw Failure ("setActive failed");
        auto last = before;
        const bool arrived = waitFor ([&]
        {
            const auto now = knobs();
            const bool settled = soundKnobs.empty() ? now != before && now == last : now == soundKnobs;
            last = now;
            return settled;
        }, 60000);
        if (! arrived)
            throw Failure ("the sound's knob values never arrived");
        soundKnobs = last;
        processor->setProcessing (true);

        std::vector<float> left (block), right (block), outLeft (block), outRight (block), played;
        float* inputs[] = { left.data(), right.data() };
        float* outputs[] = { outLeft.data(), outRight.data() };
        double phase = 0.0;
        for (int b = 0; b < blocks; ++b)
        {
            // A voice between notes: a buzz around A3 with a slow vibrato and a swell.
            for (int i = 0; i < block; ++i)
            {
                const double t = (b * block + i) / rate;
                phase += 220.0 * std::pow (2.0, 0.3 * std::sin (2.0 * M_PI * 5.0 * t) / 12.0) / rate;
                phase -= std::floor (phase);
                const double buzz = std::sin (2.0 * M_PI * phase) + 0.5 * std::sin (4.0 * M_PI * phase)
                                    + 0.25 * std::sin (6.0 * M_PI * phase);
                left[i] = right[i] = (float) (0.25 * buzz * std::min (1.0, t * 2.0));
            }

            Vst::AudioBusBuffers in {}, out {};
            in.numChannels = out.numChannels = 2;
            in.channelBuffers32 = inputs;
            out.channelBuffers32 = outputs;
            Vst::ProcessData data {};
            data.processMode = Vst::kRealtime;
            data.symbolicSampleSize = Vst::kSample32;
            data.numSamples = block;
            data.numInputs = data.numOutputs = 1;
            data.inputs = &in;
            data.outputs = &out;
            if (processor->process (data) != kResultOk)
                throw Failure ("process failed");
            played.insert (played.end(), outLeft.begin(), outLeft.end());
        }

        processor->setProcessing (false);
        component->setActive (false);
        return played;
    }

    /** Closes the editor, releases the plug-in's objects and unloads the module. */
    void release()
    {
        editor.reset();
        openFrame = nullptr;

        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->disconnect (controllerPoint);
            controllerPoint->disconnect (componentPoint);
        }
        for (auto** point : { &componentPoint, &controllerPoint })
            if (*point != nullptr)
                std::exchange (*point, nullptr)->release();

        if (controller != nullptr)
        {
            controller->terminate();
            std::exchange (controller, nullptr)->release();
        }
        if (component != nullptr)
        {
            component->terminate();
            std::exchange (component, nullptr)->release();
        }
        if (factory != nullptr)
            std::exchange (factory, nullptr)->release();
        if (entered)
        {
            entered = false;
            moduleExit();
        }

        if (handle != nullptr)
        {
            // Every thread of the plug-in has been waited for by now, but one that has ended its
            // work may still be leaving (its stack and the sanitizer's record of it going away),
            // for longer on a loaded machine. The leak check stops every thread to read its stack,
            // and a thread stopped as it leaves brings the check down: it runs once only the
            // host's own threads are left, and a thread of the plug-in that stays is a fault.
            if (! threadsLeft.empty())
                return;
            if (! waitFor ([] { return threadNames().size() <= hostThreadCount; }, 60000))
            {
                for (const auto& name : threadNames())
                    threadsLeft += (threadsLeft.empty() ? "" : ", ") + name;
                return;
            }

            // Everything of the plug-in has been released: what it allocated must be freed by now,
            // or be held by the module's own statics (process-wide tables and the FFT library's
            // plans), which go with the module.
            if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0)
                leaked = true;

            ::dlclose (std::exchange (handle, nullptr));

            // Once the module is gone, nothing it allocated may be left, not even what its statics
            // held.
            if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0)
                leftBehind = true;
        }

    }

    bool leaked = false;
    std::string threadsLeft;
    bool leftBehind = false;

private:
    std::string path;
    void* handle = nullptr;
    bool entered = false;
    bool (*moduleExit)() = nullptr;
    IPluginFactory* factory = nullptr;
    Vst::IComponent* component = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IConnectionPoint* componentPoint = nullptr;
    Vst::IConnectionPoint* controllerPoint = nullptr;
    Kestrunel::RawVst3::RunLoopFrame frame;
    std::optional<Kestrunel::RawVst3::EditorWindow> editor;
};

/** Whether the process runs (a zombie that its reaper has not collected yet has ended). */
bool running (pid_t pid)
{
    const auto stat = readFile ("/proc/" + std::to_string (pid) + "/stat");
    const auto end = stat.rfind (')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

pid_t openerPid (const Home& home)
{
    return (pid_t) std::atoi (readFile (home.path + "/opener.pid").c_str());
}

/** Releases everything and unloads the module; it must leave nothing mapped and nothing allocated. */
void unload (Host& host, const std::string& module)
{
    host.release();
    if (! host.threadsLeft.empty())
        throw Failure ("threads still run after the plug-in was released: " + host.threadsLeft);
    if (host.leaked)
        throw Failure ("the plug-in left memory behind when it was released");
    if (host.leftBehind)
        throw Failure ("the unloaded module left memory behind");
    if (moduleMapped (module))
        throw Failure ("the module is still mapped after it was unloaded");
    log ("the module is unloaded");
}

double rms (const std::vector<float>& samples)
{
    double sum = 0.0;
    for (float s : samples)
        sum += (double) s * s;
    return std::sqrt (sum / (double) std::max<size_t> (1, samples.size()));
}

/** The two loads' sounds: the same sound, not silence. */
void compareSounds (const std::vector<float>& first, const std::vector<float>& second)
{
    if (first.size() != second.size())
        throw Failure ("the two loads played different lengths");
    std::vector<float> difference (first.size());
    double largest = 0.0;
    for (size_t i = 0; i < first.size(); ++i)
    {
        difference[i] = second[i] - first[i];
        largest = std::max (largest, (double) std::abs (difference[i]));
    }
    const double level = rms (first), apart = rms (difference);
    std::ostringstream figures;
    figures << "first load RMS " << level << ", second " << rms (second) << ", difference RMS " << apart << ", largest "
            << largest;
    log (figures.str());
    if (level < 0.01)
        throw Failure ("the first load played next to nothing");
    if (! (apart <= level * 1e-4))
        throw Failure ("the second load sang differently from the first");
}

int runTest (const std::string& module, const std::string& probe)
{
    Home home;
    setUpHome (home);

    const auto layout = readLayout (probe);
    if (layout.count ("header.signin") == 0 || layout.count ("panel.signin.primary") == 0)
        throw Failure ("the layout probe named no Sign In buttons");

    setUpCloudAndOpener (home);

    pid_t opener = 0;
    // The opener does not outlive the test, whatever happens.
    struct OpenerEnd
    {
        pid_t& pid;
        ~OpenerEnd()
        {
            if (pid > 0)
                ::kill (pid, SIGKILL);
        }
    } openerEnd { opener };

    std::vector<float> firstSound;
    std::vector<Vst::ParamValue> soundKnobs;

    hostThreadCount = threadNames().size();
    {
        Host host (module);
        firstSound = host.render (soundKnobs);
        log ("the first load sang");
        host.openEditor();
        log ("the editor is open");

        // Sign In in the header, then the panel's button that opens the browser, clicked again
        // until the opener starts (on a loaded machine the panel may take a while to appear).
        const auto [signInX, signInY] = layout.at ("header.signin");
        const auto [openX, openY] = layout.at ("panel.signin.primary");
        const auto openerStarted = [&] { return openerPid (home) > 0; };
        const bool opened = waitFor ([&]
        {
            log ("click Sign In");
            click (signInX, signInY);

            for (int i = 0; i < 10 && ! openerStarted(); ++i)
            {
                waitFor (openerStarted, 1000); // the panel shows meanwhile
                log ("click Open Browser");
                click (openX, openY);
                waitFor (openerStarted, 2000);
            }

            return openerStarted();
        }, 120000);
        if (! opened)
            throw Failure ("the opener never started");

        opener = openerPid (home);
        if (! running (opener))
            throw Failure ("the opener is not running");
        log ("the opener runs (pid " + std::to_string (opener) + ")");

        unload (host, module);
    }

    // The opener ends now: whatever of the plug-in waited for it would run on in unmapped code.
    ::kill (opener, SIGTERM);
    if (! waitFor ([&] { return ! running (opener); }, 20000))
        throw Failure ("the opener did not end");
    opener = 0;
    std::this_thread::sleep_for (std::chrono::seconds (2));

    // Loaded again, the module makes its process-wide state afresh and sings as before.
    {
        Host host (module);
        const auto secondSound = host.render (soundKnobs);
        log ("the second load sang");
        unload (host, module);
        compareSounds (firstSound, secondSound);
    }

    log ("passed");
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: module_unload <plug-in module file> <layout_probe>\n");
        return 2;
    }

    int status = 1;

    try
    {
        status = runTest (argv[1], argv[2]);
    }
    catch (const std::exception& e)
    {
        log (std::string ("FAILED: ") + e.what());
    }

    return status;
}
