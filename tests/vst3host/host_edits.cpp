// What a host that speaks the VST3 interfaces alone sees of a Key and Scale that MIDI control
// changes 102 and 103 moved, whatever the order in which it hands the edit controller its
// component handler. The host has no run loop: the plug-in's message thread is its own.
//
//   vst3_host_edits <plug-in module file>
//   vst3_host_edits <plug-in module file> --user-edit <layout probe>     (under xvfb-run)
//
// For each order (the handler set before connecting the component and the controller, after it,
// replaced, cleared with nullptr) the host moves the Key through the controller's MIDI mapping in
// a processed block, without reading the block's output values, and waits for the plug-in's
// message thread to announce it; then it moves Key and Scale again and saves the state at once
// from its own thread. Each time the controller's getParamNormalized and the last edits the
// current handler received equal what the saved state holds, and a handler that was replaced or
// cleared hears nothing more. Then an offline render of four seconds, much shorter than any timer
// of the plug-in, with both control changes in its first block: a host that reads each block's
// output values and hands them to the controller (as the VST3 SDK asks) knows both by the end of
// that block.
//
// Every handler checks the component handler's contract as a host that keeps one editing flag per
// parameter would (no begin inside an open edit, no perform outside one, no end without a begin,
// never two threads at once, never called once replaced, a reference of the plug-in's own held
// while it is called), through the knob values the plug-in sets right after activation, a host
// that holds its own mutex (which its handler takes) while it creates instances and while it saves
// as the message thread announces a Key, and handlers replaced and freed while it announces one.
// A table of hosts (transport stopped or playing, handing each edit back to the processor or not)
// sends new control changes inside the handler's beginEdit of the announced Key, 200 rounds each:
// the last control change wins. With --user-edit the editor is open in a window of the host's,
// served by the host's window thread through the run loop its frame offers, and a person turns the
// mouse wheel over the Key field while the host saves under its own mutex. A step that deadlocks
// ends the program. Exit code 0 when every check holds, 1 otherwise.

#include "RawVst3Host.h"
#include "RawVst3Window.h"
#include "eventually.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Steinberg::Vst
{
DEF_CLASS_IID (IComponent)
DEF_CLASS_IID (IAudioProcessor)
DEF_CLASS_IID (IEditController)
DEF_CLASS_IID (IComponentHandler)
DEF_CLASS_IID (IConnectionPoint)
DEF_CLASS_IID (IMidiMapping)
DEF_CLASS_IID (IParameterChanges)
DEF_CLASS_IID (IParamValueQueue)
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
using Kestrunel::RawVst3::Failure;
using Kestrunel::RawVst3::query;
using Kestrunel::RawVst3::readLayout;

namespace
{
int failures = 0;

void check (bool condition, const std::string& what)
{
    if (condition)
        return;
    ++failures;
    std::fprintf (stderr, "vst3_host_edits: FAILED: %s\n", what.c_str());
}

/** A host object's answer to queryInterface: itself for its own interface or FUnknown. */
template <typename Interface>
tresult answerQuery (Interface* self, const TUID iid, void** object)
{
    if (FUnknownPrivate::iidEqual (iid, Interface::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
    {
        self->addRef();
        *object = self;
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}

/** The interface's query and reference counting for objects the host owns on its stack. */
#define HOST_OBJECT(Interface)                                                                       \
    tresult PLUGIN_API queryInterface (const TUID iid, void** object) override                      \
    {                                                                                                \
        return answerQuery<Interface> (this, iid, object);                                           \
    }                                                                                                \
    uint32 PLUGIN_API addRef() override { return (uint32) ++refs; }                                 \
    uint32 PLUGIN_API release() override { return (uint32) --refs; }                                \
    std::atomic<int> refs { 1 };

/** What a component handler saw that the VST3 contract forbids, counted across every handler of
    a run (handlers may be freed before the run ends). */
struct Breaches
{
    std::atomic<int> beginInsideOpenEdit { 0 }, performOutsideEdit { 0 }, endWithoutBegin { 0 };
    std::atomic<int> twoThreadsAtOnce { 0 }, calledAfterReplaced { 0 }, insideCallWhenReplaced { 0 };
    std::atomic<int> calledWithoutReference { 0 };

    void report (const std::string& at) const
    {
        check (beginInsideOpenEdit == 0, "beginEdit inside an open edit of the parameter: " + std::to_string (beginInsideOpenEdit) + at);
        check (performOutsideEdit == 0, "performEdit outside any edit of the parameter: " + std::to_string (performOutsideEdit) + at);
        check (endWithoutBegin == 0, "endEdit with no edit of the parameter open: " + std::to_string (endWithoutBegin) + at);
        check (twoThreadsAtOnce == 0, "the handler called from two threads at once: " + std::to_string (twoThreadsAtOnce) + at);
        check (calledAfterReplaced == 0, "a handler called after setComponentHandler replaced it: " + std::to_string (calledAfterReplaced) + at);
        check (insideCallWhenReplaced == 0, "a handler still inside a call when setComponentHandler returned: "
                                                + std::to_string (insideCallWhenReplaced) + at);
        check (calledWithoutReference == 0, "a handler called while the plug-in held no reference to it: "
                                                + std::to_string (calledWithoutReference) + at);
    }
};

/** A component handler that records every edit, from whichever thread it comes, and checks the
    contract as a host that keeps one editing flag per parameter would: one call at a time, begin,
    perform and end of a parameter in that order, and no call once it is replaced. It can take a
    lock of the host's in every call (a host that accepts edits from any thread), be slow on the
    plug-in's threads, and free itself when its last reference goes (a host that frees a handler
    once the controller has let it go). */
class Handler : public Vst::IComponentHandler
{
public:
    struct Edit
    {
        Vst::ParamID id;
        Vst::ParamValue value;
    };

    /** Its calls, kept apart from the handler so that the host can still look at them once the
        handler is freed. */
    struct Calls
    {
        explicit Calls (std::shared_ptr<Breaches> b) : breaches (std::move (b)) {}

        /** The host has replaced the handler and setComponentHandler has returned: no call may be
            under way, and none may come. */
        void replaced()
        {
            if (inside.load() > 0)
                ++breaches->insideCallWhenReplaced;
            retired = true;
        }

        const std::shared_ptr<Breaches> breaches;
        std::atomic<int> inside { 0 }, fromOtherThreads { 0 };
        std::atomic<bool> retired { false };
    };

    struct Options
    {
        std::recursive_mutex* hostLock = nullptr;    // taken in every call
        int slowOnOtherThreadsUs = 0;                 // each call from a thread not the host's lasts this long
        bool freeOnLastRelease = false;
        int referencesOfOthers = 0;                   // references the plug-in must hold beyond the controller's while it calls
        std::function<void (Vst::ParamID)> duringBeginEdit; // runs inside each beginEdit from a thread not the host's
        std::function<void (Vst::ParamID)> duringEndEdit;   // and inside each endEdit
    };

    Handler (std::shared_ptr<Breaches> b, Options o)
        : breaches (b), calls (std::make_shared<Calls> (b)), options (o), hostThread (std::this_thread::get_id())
    {
    }

    tresult PLUGIN_API queryInterface (const TUID iid, void** object) override
    {
        return answerQuery<Vst::IComponentHandler> (this, iid, object);
    }

    uint32 PLUGIN_API addRef() override { return (uint32) ++refs; }

    uint32 PLUGIN_API release() override
    {
        const int left = --refs;
        if (left == 0 && options.freeOnLastRelease)
            delete this;
        return (uint32) left;
    }

    tresult PLUGIN_API beginEdit (Vst::ParamID id) override
    {
        if (options.duringBeginEdit && std::this_thread::get_id() != hostThread)
            options.duringBeginEdit (id);
        return call ([&]
        {
            if (! open.insert (id).second)
                ++breaches->beginInsideOpenEdit;
            ++begins;
        });
    }

    tresult PLUGIN_API performEdit (Vst::ParamID id, Vst::ParamValue value) override
    {
        return call ([&]
        {
            if (open.count (id) == 0)
                ++breaches->performOutsideEdit;
            edits.push_back ({ id, value });
        });
    }

    tresult PLUGIN_API endEdit (Vst::ParamID id) override
    {
        if (options.duringEndEdit && std::this_thread::get_id() != hostThread)
            options.duringEndEdit (id);
        return call ([&]
        {
            if (open.erase (id) == 0)
                ++breaches->endWithoutBegin;
        });
    }

    tresult PLUGIN_API restartComponent (int32) override
    {
        return call ([] {});
    }

    /** The value of the parameter's last edit, if it had one. */
    std::optional<Vst::ParamValue> lastEdit (Vst::ParamID id) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (auto e = edits.rbegin(); e != edits.rend(); ++e)
            if (e->id == id)
                return e->value;
        return std::nullopt;
    }

    /** The edits received from the first-th on. */
    std::vector<Edit> editsFrom (size_t first) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return { edits.begin() + (std::ptrdiff_t) std::min (first, edits.size()), edits.end() };
    }

    /** Every edit received, with the begins of edits. */
    size_t count() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return edits.size() + begins;
    }

    /** The parameters edited, in the order of their first edit. */
    std::vector<Vst::ParamID> editedParameters() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        std::vector<Vst::ParamID> ids;
        for (const auto& e : edits)
            if (std::find (ids.begin(), ids.end(), e.id) == ids.end())
                ids.push_back (e.id);
        return ids;
    }

    /** Calls begun from threads other than the host's (the plug-in's own). */
    int callsFromOtherThreads() const { return calls->fromOtherThreads.load(); }

    std::shared_ptr<Calls> getCalls() const { return calls; }

    /** The host has replaced this handler and setComponentHandler has returned. */
    void replaced() { calls->replaced(); }

    std::atomic<int> refs { 1 };

private:
    template <typename Body>
    tresult call (Body&& body)
    {
        if (calls->retired)
            ++breaches->calledAfterReplaced;
        if (refs.load() < 2 + options.referencesOfOthers)
            ++breaches->calledWithoutReference;
        const bool fromHost = std::this_thread::get_id() == hostThread;
        if (! fromHost)
            ++calls->fromOtherThreads;
        if (calls->inside++ > 0)
            ++breaches->twoThreadsAtOnce;

        {
            std::unique_lock<std::recursive_mutex> host;
            if (options.hostLock != nullptr)
                host = std::unique_lock<std::recursive_mutex> (*options.hostLock);
            if (! fromHost && options.slowOnOtherThreadsUs > 0)
                std::this_thread::sleep_for (std::chrono::microseconds (options.slowOnOtherThreadsUs));
            const std::lock_guard<std::mutex> lock (mutex);
            body();
        }

        --calls->inside;
        return kResultOk;
    }

    const std::shared_ptr<Breaches> breaches;
    const std::shared_ptr<Calls> calls;
    const Options options;
    const std::thread::id hostThread;
    mutable std::mutex mutex;
    std::vector<Edit> edits;
    std::set<Vst::ParamID> open;
    size_t begins = 0;
};

/** A growing memory stream for the saved state. */
class MemoryStream : public IBStream
{
public:
    HOST_OBJECT (IBStream)

    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        const auto n = (int32) std::min<size_t> ((size_t) std::max (numBytes, 0), data.size() - position);
        std::memcpy (buffer, data.data() + position, (size_t) n);
        position += (size_t) n;
        if (numBytesRead != nullptr)
            *numBytesRead = n;
        return kResultOk;
    }

    tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
    {
        if (numBytes < 0)
            return kInvalidArgument;
        if (data.size() < position + (size_t) numBytes)
            data.resize (position + (size_t) numBytes);
        std::memcpy (data.data() + position, buffer, (size_t) numBytes);
        position += (size_t) numBytes;
        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return kResultOk;
    }

    tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override
    {
        const int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? (int64) position : (int64) data.size();
        if (base + pos < 0 || base + pos > (int64) data.size())
            return kInvalidArgument;
        position = (size_t) (base + pos);
        if (result != nullptr)
            *result = (int64) position;
        return kResultOk;
    }

    tresult PLUGIN_API tell (int64* pos) override
    {
        if (pos != nullptr)
            *pos = (int64) position;
        return kResultOk;
    }

    std::string text() const { return { data.begin(), data.end() }; }

private:
    std::vector<char> data;
    size_t position = 0;
};

/** One parameter's points in a block. */
class ValueQueue : public Vst::IParamValueQueue
{
public:
    explicit ValueQueue (Vst::ParamID i) : id (i) {}

    HOST_OBJECT (Vst::IParamValueQueue)

    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return (int32) points.size(); }

    tresult PLUGIN_API getPoint (int32 index, int32& offset, Vst::ParamValue& value) override
    {
        if (index < 0 || index >= (int32) points.size())
            return kResultFalse;
        if (onRead)
            onRead();
        offset = points[(size_t) index].first;
        value = points[(size_t) index].second;
        return kResultTrue;
    }

    tresult PLUGIN_API addPoint (int32 offset, Vst::ParamValue value, int32& index) override
    {
        index = (int32) points.size();
        points.emplace_back (offset, value);
        return kResultTrue;
    }

    Vst::ParamID id;
    std::vector<std::pair<int32, Vst::ParamValue>> points;
    std::function<void()> onRead; // the plug-in takes a point of the block
};

/** A block's parameter changes, in or out (room for every parameter, so no allocation as the
    plug-in adds to it from the audio thread). */
class Changes : public Vst::IParameterChanges
{
public:
    Changes() { queues.reserve (256); }

    HOST_OBJECT (Vst::IParameterChanges)

    int32 PLUGIN_API getParameterCount() override { return (int32) queues.size(); }

    Vst::IParamValueQueue* PLUGIN_API getParameterData (int32 index) override
    {
        return index >= 0 && index < (int32) queues.size() ? queues[(size_t) index].get() : nullptr;
    }

    Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID& id, int32& index) override
    {
        for (size_t i = 0; i < queues.size(); ++i)
            if (queues[i]->id == id)
            {
                index = (int32) i;
                return queues[i].get();
            }
        if (queues.size() == queues.capacity())
            return nullptr;
        index = (int32) queues.size();
        queues.push_back (std::make_unique<ValueQueue> (id));
        return queues.back().get();
    }

    /** The parameter's last point in the block, if it has one. */
    std::optional<Vst::ParamValue> last (Vst::ParamID id) const
    {
        for (const auto& q : queues)
            if (q->id == id && ! q->points.empty())
                return q->points.back().second;
        return std::nullopt;
    }

    std::vector<std::unique_ptr<ValueQueue>> queues;
};

bool near (std::optional<Vst::ParamValue> a, double b) { return a.has_value() && std::abs (*a - b) < 1.0e-4; }

std::string describe (std::optional<Vst::ParamValue> v) { return v.has_value() ? std::to_string (*v) : "none"; }

/** The normalised value a control change of value cc sets on a choice of choices entries. */
double choiceValue (int cc, int choices) { return (double) std::min (cc, choices - 1) / (double) (choices - 1); }

constexpr int keyChoices = 12, scaleChoices = 15;

/** The module, loaded once. */
class Module
{
public:
    explicit Module (const std::string& path)
    {
        module = Kestrunel::RawVst3::enterModule (path);
        for (int32 i = 0; i < module.factory->countClasses(); ++i)
        {
            PClassInfo info;
            module.factory->getClassInfo (i, &info);
            if (std::strcmp (info.category, kVstAudioEffectClass) == 0)
                std::memcpy (componentId, info.cid, sizeof (TUID));
            else if (std::strcmp (info.category, kVstComponentControllerClass) == 0)
                std::memcpy (controllerId, info.cid, sizeof (TUID));
        }
    }

    ~Module()
    {
        module.factory->release();
        module.exit();
        ::dlclose (module.handle);
    }

    template <typename Interface>
    Interface* create (const TUID cid, const TUID iid)
    {
        void* object = nullptr;
        if (module.factory->createInstance (cid, iid, &object) != kResultOk || object == nullptr)
            throw Failure ("the factory made no instance");
        return static_cast<Interface*> (object);
    }

    TUID componentId {};
    TUID controllerId {};

private:
    Kestrunel::RawVst3::EnteredModule module;
};

/** How the host hands over its component handler. */
enum class Order
{
    beforeConnecting,
    afterConnecting,
    replacedAfterConnecting,
    clearedAfterConnecting
};

/** One plug-in: a component and an edit controller, connected, active and processing. */
class Plugin
{
public:
    Plugin (Module& module, Order order, Handler& handler, Handler& other, int32 processMode)
    {
        component = module.create<Vst::IComponent> (module.componentId, Vst::IComponent::iid);
        controller = module.create<Vst::IEditController> (module.controllerId, Vst::IEditController::iid);
        if (component->initialize (nullptr) != kResultOk || controller->initialize (nullptr) != kResultOk)
            throw Failure ("initialize failed");

        if (order == Order::beforeConnecting)
            controller->setComponentHandler (&handler);
        else if (order != Order::afterConnecting)
            controller->setComponentHandler (&other);

        componentPoint = query<Vst::IConnectionPoint> (component, Vst::IConnectionPoint::iid);
        controllerPoint = query<Vst::IConnectionPoint> (controller, Vst::IConnectionPoint::iid);
        if (componentPoint == nullptr || controllerPoint == nullptr)
            throw Failure ("no connection points");
        componentPoint->connect (controllerPoint);
        controllerPoint->connect (componentPoint);

        if (order == Order::afterConnecting || order == Order::replacedAfterConnecting)
            controller->setComponentHandler (&handler);
        else if (order == Order::clearedAfterConnecting)
            controller->setComponentHandler (nullptr);
        if (order == Order::replacedAfterConnecting || order == Order::clearedAfterConnecting)
            other.replaced();

        for (int32 i = 0; i < controller->getParameterCount(); ++i)
        {
            Vst::ParameterInfo info {};
            controller->getParameterInfo (i, info);
            std::string title;
            for (int c = 0; info.title[c] != 0 && c < 128; ++c)
                title += (char) info.title[c];
            if (title == "Key")
                keyId = info.id;
            else if (title == "Scale")
                scaleId = info.id;
        }
        auto* mapping = query<Vst::IMidiMapping> (controller, Vst::IMidiMapping::iid);
        if (mapping == nullptr
            || mapping->getMidiControllerAssignment (0, 0, 102, keyControlId) != kResultTrue
            || mapping->getMidiControllerAssignment (0, 0, 103, scaleControlId) != kResultTrue)
            throw Failure ("the controller maps no MIDI control change 102 or 103");
        mapping->release();
        if (keyId == Vst::kNoParamId || scaleId == Vst::kNoParamId)
            throw Failure ("no Key or Scale parameter");

        processor = query<Vst::IAudioProcessor> (component, Vst::IAudioProcessor::iid);
        if (processor == nullptr)
            throw Failure ("the component is no audio processor");
        Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
        processor->setBusArrangements (&stereo, 1, &stereo, 1);
        component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
        component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
        Vst::ProcessSetup setup { processMode, Vst::kSample32, block, rate };
        mode = processMode;
        if (processor->setupProcessing (setup) != kResultOk || component->setActive (true) != kResultOk)
            throw Failure ("the plug-in could not be set up to process");
        processor->setProcessing (true);
    }

    ~Plugin()
    {
        processor->setProcessing (false);
        component->setActive (false);
        processor->release();
        componentPoint->disconnect (controllerPoint);
        controllerPoint->disconnect (componentPoint);
        componentPoint->release();
        controllerPoint->release();
        controller->setComponentHandler (nullptr);
        controller->terminate();
        component->terminate();
        controller->release();
        component->release();
    }

    /** Processes one block of a quiet voice, with control changes (value by controller number)
        as the controller's MIDI-mapping parameters; out takes the block's output values. With a
        transport, the block carries a process context, playing or stopped; edits are the host's
        edits of parameters, handed to the processor at the block's start; keyControlTaken runs
        when the plug-in takes the Key's control change from the block. */
    enum class Transport
    {
        none,
        stopped,
        playing
    };

    void processBlock (std::vector<std::pair<int, int>> controlChanges, Changes* out, Transport transport = Transport::none,
                       const std::vector<Handler::Edit>& edits = {}, const std::function<void()>& keyControlTaken = {})
    {
        Changes in;
        for (const auto& edit : edits)
        {
            int32 index = 0, point = 0;
            if (auto* queue = in.addParameterData (edit.id, index))
                queue->addPoint (0, edit.value, point);
        }
        for (const auto& [number, value] : controlChanges)
        {
            int32 index = 0, point = 0;
            auto* queue = in.addParameterData (number == 102 ? keyControlId : scaleControlId, index);
            queue->addPoint (0, (value + 0.5) / 128.0, point); // the wrapper reads value * 128
            if (number == 102)
                in.queues[(size_t) index]->onRead = keyControlTaken;
        }
        for (int i = 0; i < block; ++i)
            left[(size_t) i] = right[(size_t) i] = 0.1f * (float) std::sin (2.0 * M_PI * 220.0 * (sample++) / rate);

        float* inputs[] = { left.data(), right.data() };
        float* outputs[] = { outLeft.data(), outRight.data() };
        Vst::AudioBusBuffers inBus {}, outBus {};
        inBus.numChannels = outBus.numChannels = 2;
        inBus.channelBuffers32 = inputs;
        outBus.channelBuffers32 = outputs;
        Vst::ProcessData data {};
        data.processMode = mode;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = block;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        data.inputParameterChanges = &in;
        data.outputParameterChanges = out;
        Vst::ProcessContext context {};
        if (transport != Transport::none)
        {
            context.state = Vst::ProcessContext::kTempoValid | Vst::ProcessContext::kProjectTimeMusicValid
                            | (transport == Transport::playing ? Vst::ProcessContext::kPlaying : 0);
            context.sampleRate = rate;
            context.tempo = 120.0;
            context.projectTimeSamples = transport == Transport::playing ? sample : 0;
            context.projectTimeMusic = (double) context.projectTimeSamples / rate * 2.0;
            data.processContext = &context;
        }
        if (processor->process (data) != kResultOk)
            throw Failure ("process failed");
    }

    /** The state as the host saves it, from the calling thread. */
    std::string save()
    {
        MemoryStream stream;
        if (component->getState (&stream) != kResultOk)
            throw Failure ("getState failed");
        return stream.text();
    }

    static constexpr int block = 512;
    static constexpr double rate = 48000.0;
    Vst::IComponent* component = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IAudioProcessor* processor = nullptr;
    Vst::IConnectionPoint* componentPoint = nullptr;
    Vst::IConnectionPoint* controllerPoint = nullptr;
    Vst::ParamID keyId = Vst::kNoParamId, scaleId = Vst::kNoParamId;
    Vst::ParamID keyControlId = Vst::kNoParamId, scaleControlId = Vst::kNoParamId;

private:
    int32 mode = Vst::kRealtime;
    long sample = 0;
    std::vector<float> left = std::vector<float> (block), right = left, outLeft = left, outRight = left;
};

/** A parameter's plain value in the saved state ("params": {"key": 7, ...}). */
std::optional<double> savedValue (const std::string& state, const char* id)
{
    std::smatch match;
    if (std::regex_search (state, match, std::regex (std::string ("\"") + id + "\"\\s*:\\s*(-?[0-9.]+)")))
        return std::stod (match[1].str());
    return std::nullopt;
}

/** The options of a handler the host keeps a reference to for as long as it is set. */
Handler::Options heldByHost()
{
    Handler::Options options;
    options.referencesOfOthers = 1;
    return options;
}

/** Ends the program when a step does not end in time: the host and the plug-in deadlocked. */
class Watchdog
{
public:
    Watchdog (std::string s, int seconds)
        : step (std::move (s)), thread ([this, seconds]
          {
              std::unique_lock<std::mutex> lock (mutex);
              if (! wake.wait_for (lock, std::chrono::seconds (seconds), [this] { return done; }))
              {
                  std::fprintf (stderr, "vst3_host_edits: FAILED: %s has waited > %d s (a deadlock)\n", step.c_str(), seconds);
                  std::fflush (stderr);
                  std::_Exit (1);
              }
          })
    {
    }

    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            done = true;
        }
        wake.notify_all();
        thread.join();
    }

private:
    std::string step;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;
};

void runOrder (Module& module, Order order, const char* name)
{
    const auto breaches = std::make_shared<Breaches>();
    Handler handler (breaches, heldByHost()), other (breaches, heldByHost());
    {
        Plugin plugin (module, order, handler, other, Vst::kRealtime);
        const bool cleared = order == Order::clearedAfterConnecting;
        const std::string at = std::string (" (handler ") + name + ")";
        const auto otherEdits = other.count();

        // A host that does not read the block's output values hears of the move from the
        // plug-in's message thread.
        plugin.processBlock ({ { 102, 7 } }, nullptr);
        const double key7 = choiceValue (7, keyChoices);
        const bool announced = Kestrunel::Testing::eventually ([&]
        {
            return near (plugin.controller->getParamNormalized (plugin.keyId), key7)
                   && (cleared || near (handler.lastEdit (plugin.keyId), key7));
        }, 60000);
        check (announced, "Key 7 reached the controller (" + std::to_string (plugin.controller->getParamNormalized (plugin.keyId))
                              + ") and the handler (" + describe (handler.lastEdit (plugin.keyId)) + ")" + at);

        // Moved again and saved at once from the host's thread: what the saved state holds is what
        // the controller and the handler know when getState returns, unless the plug-in's message
        // thread was calling the handler meanwhile (the save then leaves the edits to it).
        plugin.processBlock ({ { 102, 3 }, { 103, 9 } }, nullptr);
        const auto callsBefore = handler.callsFromOtherThreads();
        const auto state = plugin.save();
        // (With no handler set, whether it met the message thread cannot be seen: then the host only
        // has to come to know them.)
        const bool metMessageThread = cleared || handler.callsFromOtherThreads() != callsBefore;
        const double key3 = choiceValue (3, keyChoices), scale9 = choiceValue (9, scaleChoices);
        check (savedValue (state, "key") == 3.0 && savedValue (state, "scale") == 9.0, "the saved state holds Key 3 and Scale 9" + at);
        const auto known = [&]
        {
            return near (plugin.controller->getParamNormalized (plugin.keyId), key3)
                   && near (plugin.controller->getParamNormalized (plugin.scaleId), scale9)
                   && (cleared || (near (handler.lastEdit (plugin.keyId), key3) && near (handler.lastEdit (plugin.scaleId), scale9)));
        };
        check (metMessageThread ? Kestrunel::Testing::eventually (known, 60000) : known(),
               "the controller holds the saved Key (" + std::to_string (plugin.controller->getParamNormalized (plugin.keyId))
                   + ") and Scale (" + std::to_string (plugin.controller->getParamNormalized (plugin.scaleId))
                   + ") and the handler's last edits are them (" + describe (handler.lastEdit (plugin.keyId)) + ", "
                   + describe (handler.lastEdit (plugin.scaleId)) + ")" + (metMessageThread ? " soon after the save" : " when the save returns") + at);

        if (cleared)
            check (handler.count() == 0, "the handler set after clearing was never called" + at);
        check (other.count() == otherEdits, "a handler replaced or cleared hears nothing more" + at);
    }
    check (handler.refs == 1 && other.refs == 1, std::string ("the plug-in let go of the handlers (handler ") + name + ")");
    breaches->report (std::string (" (handler ") + name + ")");
}

/** Right after activation the plug-in sets its knobs to the values of the sound it plays: the
    host hears those edits inside gestures, like any other. */
void runActivation (Module& module)
{
    const auto breaches = std::make_shared<Breaches>();
    Handler handler (breaches, heldByHost()), other (breaches, heldByHost());
    {
        Plugin plugin (module, Order::beforeConnecting, handler, other, Vst::kRealtime);
        const auto knobEdited = [&]
        {
            for (const auto id : handler.editedParameters())
                if (id != plugin.keyId && id != plugin.scaleId)
                    return true;
            return false;
        };
        check (Kestrunel::Testing::eventually (knobEdited, 20000), "the knob values set after activation reached the handler");
    }
    breaches->report (" (edits after activation)");
}

/** Moves the Key (and Scale) by MIDI to values other than the last round's. */
std::vector<std::pair<int, int>> nextMove (int round) { return { { 102, round % 2 == 0 ? 2 : 5 }, { 103, round % 2 == 0 ? 4 : 11 } }; }

/** A host that holds its own mutex while it creates an instance, and whose handler takes that
    mutex (it accepts edits from any thread), while the plug-in's message thread is inside the
    handler announcing a Key moved by MIDI: creating a component and a controller returns. */
void runCreateUnderHostLock (Module& module)
{
    std::recursive_mutex hostLock;
    Handler::Options options = heldByHost();
    options.hostLock = &hostLock;
    const auto breaches = std::make_shared<Breaches>();
    Handler handler (breaches, options), other (breaches, heldByHost());
    Plugin plugin (module, Order::beforeConnecting, handler, other, Vst::kRealtime);
    // The activation's own edits are heard first.
    Kestrunel::Testing::eventually ([&] { return handler.count() > 0; }, 20000);

    for (int round = 0; round < 2; ++round)
    {
        std::unique_lock<std::recursive_mutex> lock (hostLock);
        const auto calls = handler.callsFromOtherThreads();
        plugin.processBlock (nextMove (round), nullptr);
        const bool inside = Kestrunel::Testing::eventually ([&] { return handler.callsFromOtherThreads() > calls; }, 60000);
        check (inside, "the message thread announced the Key under the host's mutex");

        Vst::IComponent* component = nullptr;
        Vst::IEditController* controller = nullptr;
        const auto start = std::chrono::steady_clock::now();
        {
            const Watchdog watchdog ("createInstance under the host's mutex", 30);
            component = module.create<Vst::IComponent> (module.componentId, Vst::IComponent::iid);
            controller = module.create<Vst::IEditController> (module.controllerId, Vst::IEditController::iid);
        }
        std::printf ("vst3_host_edits: a component and a controller created under the host's mutex in %.0f ms\n",
                     std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
        lock.unlock();
        controller->release();
        component->release();
    }
    breaches->report (" (instances created under the host's mutex)");
}

/** The host saves from its own thread while the plug-in's message thread is inside the handler,
    announcing a Key and Scale moved by MIDI: at every point of the announcement, once with the
    host holding its own mutex that the handler takes (the message thread waits for it inside the
    handler as the save runs), once with a slow handler and the save meeting the announcement
    at its first, second, third or fourth call. The handler is never called from two threads at
    once and hears whole gestures; the save returns, holds the moved values, and the host hears
    of them. */
void runSaveDuringAnnouncement (Module& module)
{
    std::recursive_mutex hostLock;
    Handler::Options options = heldByHost();
    options.hostLock = &hostLock;
    options.slowOnOtherThreadsUs = 1000;
    const auto breaches = std::make_shared<Breaches>();
    Handler handler (breaches, options), other (breaches, heldByHost());
    Plugin plugin (module, Order::beforeConnecting, handler, other, Vst::kRealtime);
    Kestrunel::Testing::eventually ([&] { return handler.count() > 0; }, 20000);

    constexpr int rounds = 24;
    for (int round = 0; round < rounds; ++round)
    {
        const bool holdingHostLock = round % 2 == 0;
        const int meetAtCall = (round / 2) % 4 + 1;
        std::unique_lock<std::recursive_mutex> lock (hostLock, std::defer_lock);
        if (holdingHostLock)
            lock.lock();
        const auto calls = handler.callsFromOtherThreads();
        const auto move = nextMove (round);
        plugin.processBlock (move, nullptr);
        const int wanted = holdingHostLock ? 1 : meetAtCall;
        const bool met = Kestrunel::Testing::eventually ([&] { return handler.callsFromOtherThreads() >= calls + wanted; }, 60000, 0);
        check (met, "the message thread announced the move (round " + std::to_string (round) + ")");

        std::string state;
        {
            const Watchdog watchdog ("getState while the message thread announces", 30);
            state = plugin.save();
        }
        if (lock.owns_lock())
            lock.unlock();

        const double key = choiceValue (move[0].second, keyChoices), scale = choiceValue (move[1].second, scaleChoices);
        const std::string at = " (round " + std::to_string (round) + ")";
        check (savedValue (state, "key") == (double) move[0].second && savedValue (state, "scale") == (double) move[1].second,
               "the saved state holds the moved Key and Scale" + at);
        check (Kestrunel::Testing::eventually ([&]
               {
                   return near (handler.lastEdit (plugin.keyId), key) && near (handler.lastEdit (plugin.scaleId), scale)
                          && near (plugin.controller->getParamNormalized (plugin.keyId), key)
                          && near (plugin.controller->getParamNormalized (plugin.scaleId), scale);
               }, 60000),
               "the controller and the handler came to hold the saved Key and Scale" + at);
    }
    breaches->report (" (saves during an announcement)");
}

/** The host replaces its handler again and again while the plug-in's message thread is inside it,
    announcing a Key moved by MIDI, and frees each replaced handler as soon as the controller lets
    it go: no replaced handler is inside a call when setComponentHandler returns or called after
    it (a use after free under the address sanitizer), each call holds a reference of its own,
    and every handler hears whole gestures. */
void runReplacedWhileAnnouncing (Module& module)
{
    const auto breaches = std::make_shared<Breaches>();
    Handler::Options options;
    options.freeOnLastRelease = true;
    options.slowOnOtherThreadsUs = 3000;
    Handler other (breaches, heldByHost());
    auto* handler = new Handler (breaches, options);
    {
        Plugin plugin (module, Order::beforeConnecting, *handler, other, Vst::kRealtime);
        handler->release(); // the controller holds it now
        constexpr int rounds = 24;
        for (int round = 0; round < rounds; ++round)
        {
            const auto calls = handler->callsFromOtherThreads();
            plugin.processBlock (nextMove (round), nullptr);
            const bool inside = Kestrunel::Testing::eventually ([&] { return handler->callsFromOtherThreads() > calls; }, 60000, 1);
            check (inside, "the message thread announced the Key (round " + std::to_string (round) + ")");

            auto* next = new Handler (breaches, options);
            const auto replacedCalls = handler->getCalls();
            {
                const Watchdog watchdog ("setComponentHandler while the message thread announces", 30);
                plugin.controller->setComponentHandler (next);
            }
            replacedCalls->replaced(); // the handler itself may be freed by now
            next->release();
            handler = next;
        }
    }
    breaches->report (" (handlers replaced and freed while a Key is announced)");
}

/** How a host meets a MIDI control change that arrives while the plug-in's message thread tells
    it of the previous one. */
struct MidiDuringAnnouncement
{
    const char* name;
    Plugin::Transport transport;
    bool forwardsEdits; // each edit the handler hears reaches the processor in the next block, as a DAW's does
};

/** The plug-in's message thread announces a Key and Scale that MIDI moved; inside the handler's
    beginEdit of the Key (a slow host: it takes up to 5 ms) the host processes a block with the next
    control changes, round after round, and while the handler ends that edit the host saves. The
    host keeps processing blocks while it waits. The last control changes win: that save (once
    their block has returned before it), the controller, the handler's last edits and the state
    saved at the end hold them, never the values they overtook. */
void runMidiDuringAnnouncement (Module& module, const MidiDuringAnnouncement& row)
{
    const std::string at = std::string (" (MIDI during an announcement, ") + row.name;
    std::mutex mutex;
    std::condition_variable served;
    bool armed = false, requested = false, started = false, done = false;
    bool ending = false, endSaveAsked = false, endSaved = false;
    std::string endState;
    std::vector<std::pair<int, int>> pending;
    int met = 0;

    // The order in which the host met a round's events, each stamped with the next number of one
    // count the first time it happens in the round (0: not in this round): the plug-in took the
    // overtaking Key's control change from the block, and that block returned; the save in the
    // handler's endEdit began and returned; the host handed a Key other than the round's last back
    // to the processor (first and last time).
    std::atomic<long> events { 0 };
    struct RoundOrder
    {
        std::atomic<long> keyTaken { 0 }, blockReturned { 0 }, saveBegan { 0 }, saveReturned { 0 };
        std::atomic<long> olderKeyFirstHandedBack { 0 }, olderKeyLastHandedBack { 0 };
    } order;
    const auto stamp = [&] (std::atomic<long>& at)
    {
        long none = 0;
        at.compare_exchange_strong (none, ++events);
    };
    std::atomic<double> lastKey { -1.0 }; // the round's last Key, normalised

    Handler::Options options = heldByHost();
    Vst::ParamID keyId = Vst::kNoParamId;
    options.duringBeginEdit = [&] (Vst::ParamID id)
    {
        std::unique_lock<std::mutex> lock (mutex);
        if (! armed || id != keyId)
            return;
        armed = false;
        requested = true;
        served.notify_all();
        // The host's audio thread gets to the block while the handler is still busy.
        served.wait_for (lock, std::chrono::seconds (10), [&] { return started; });
        served.wait_for (lock, std::chrono::milliseconds (5), [&] { return done; });
        ++met;
        ending = true;
    };
    // The handler still ends the Key's edit when the host saves.
    options.duringEndEdit = [&] (Vst::ParamID id)
    {
        std::unique_lock<std::mutex> lock (mutex);
        if (! ending || id != keyId)
            return;
        ending = false;
        endSaveAsked = true;
        served.notify_all();
        served.wait_for (lock, std::chrono::seconds (10), [&] { return endSaved; });
    };
    const auto breaches = std::make_shared<Breaches>();
    Handler handler (breaches, options), other (breaches, heldByHost());
    Plugin plugin (module, Order::beforeConnecting, handler, other, Vst::kRealtime);
    keyId = plugin.keyId;

    size_t forwarded = 0;
    const auto block = [&] (std::vector<std::pair<int, int>> controlChanges, const std::function<void()>& keyControlTaken = {})
    {
        std::vector<Handler::Edit> edits;
        if (row.forwardsEdits)
        {
            edits = handler.editsFrom (forwarded);
            forwarded += edits.size();
            for (const auto& e : edits)
                if (e.id == plugin.keyId && ! near (e.value, lastKey.load()))
                {
                    stamp (order.olderKeyFirstHandedBack);
                    order.olderKeyLastHandedBack = ++events;
                }
        }
        plugin.processBlock (std::move (controlChanges), nullptr, row.transport, edits, keyControlTaken);
    };
    Kestrunel::Testing::eventually ([&] { block ({}); return handler.count() > 0; }, 20000, 2);

    // The host's thread that saves while the handler ends the Key's edit (the audio thread, this
    // one, may be waiting for the Key's parameter then).
    bool stopSaver = false;
    std::thread saver ([&]
    {
        std::unique_lock<std::mutex> lock (mutex);
        while (! stopSaver)
        {
            served.wait (lock, [&] { return stopSaver || endSaveAsked; });
            if (! std::exchange (endSaveAsked, false))
                continue;
            lock.unlock();
            stamp (order.saveBegan);
            auto midAnnouncement = plugin.save();
            stamp (order.saveReturned);
            lock.lock();
            endState = std::move (midAnnouncement);
            endSaved = true;
            served.notify_all();
        }
    });
    struct Stop
    {
        std::function<void()> stop;
        ~Stop() { stop(); }
    } const stopSaving { [&]
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stopSaver = true;
            served.notify_all();
        }
        if (saver.joinable())
            saver.join();
    } };

    // A loaded machine may delay the host's block past the handler's wait: the plug-in then takes
    // the control changes only after the save that the handler's endEdit makes, which rightly
    // holds the values before them, and perhaps after the announcement's last look at the
    // parameter. A host that hands each edit back to the processor then writes the announced
    // value over them itself, in a block of its own, and nothing in the plug-in can tell that write
    // from a new value of the host's. So such a host may lose a round, but only one in which it saw
    // the block that carried the control changes still running when that save returned, and then
    // handed an older Key back after the plug-in took them; every other lost round fails, and a
    // host that does not hand edits back never loses one.
    constexpr int rounds = 200;
    int failed = 0, late = 0, judged = 0, savesAfterTheBlock = 0;
    for (int round = 0; round < rounds && failed < 2; ++round)
    {
        // Two moves a round, each to values the round before did not have.
        const int first = round % 3, last = first + 4;
        const std::vector<std::pair<int, int>> announced { { 102, first }, { 103, first + 6 } };
        // The Scale's first: the Key's control change waits for the Key's parameter, which the
        // message thread holds while the handler begins the Key's edit.
        const std::vector<std::pair<int, int>> overtaking { { 103, last + 6 }, { 102, last } };
        const double key = choiceValue (last, keyChoices), scale = choiceValue (last + 6, scaleChoices);
        {
            const std::lock_guard<std::mutex> lock (mutex);
            armed = true;
            requested = started = done = ending = endSaveAsked = endSaved = false;
            endState.clear();
            pending = overtaking;
            for (auto* at : { &order.keyTaken, &order.blockReturned, &order.saveBegan, &order.saveReturned, &order.olderKeyFirstHandedBack,
                              &order.olderKeyLastHandedBack })
                *at = 0;
            lastKey = key;
        }
        block (announced);

        const auto atLast = [&]
        {
            return near (plugin.controller->getParamNormalized (plugin.keyId), key)
                   && near (plugin.controller->getParamNormalized (plugin.scaleId), scale)
                   && near (handler.lastEdit (plugin.keyId), key) && near (handler.lastEdit (plugin.scaleId), scale);
        };
        // Until the overtaking block is processed (inside the handler, or after it if the
        // announcement never came) and the host has come to hold the last values.
        bool overtaken = false;
        const bool ended = Kestrunel::Testing::eventually ([&]
        {
            std::vector<std::pair<int, int>> controlChanges;
            {
                std::unique_lock<std::mutex> lock (mutex);
                if (! overtaken && requested)
                {
                    overtaken = started = true;
                    controlChanges = pending;
                    served.notify_all();
                }
            }
            const bool overtaking = ! controlChanges.empty();
            block (controlChanges, overtaking ? [&] { stamp (order.keyTaken); } : std::function<void()> {});
            if (overtaking)
            {
                stamp (order.blockReturned);
                const std::lock_guard<std::mutex> lock (mutex);
                done = true;
                served.notify_all();
            }
            // (A host that hands edits back hands over each one it heard before it stops.)
            return overtaken && atLast() && (! row.forwardsEdits || handler.editsFrom (forwarded).empty());
        }, 60000, 2);
        const std::string inRound = at + ", round " + std::to_string (round) + ")";
        check (overtaken, "the message thread announced the moved Key" + inRound);
        std::string savedWhileEnding;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            savedWhileEnding = endState;
        }
        const long taken = order.keyTaken, returned = order.blockReturned, saveBegan = order.saveBegan, saveReturned = order.saveReturned;
        const long olderFirst = order.olderKeyFirstHandedBack, olderLast = order.olderKeyLastHandedBack;
        const std::string seen = " (the host saw: the plug-in took the Key's control change at " + std::to_string (taken)
                                 + " from a block that returned at " + std::to_string (returned) + ", the save ran from "
                                 + std::to_string (saveBegan) + " to " + std::to_string (saveReturned) + ", an older Key went back to the processor from " + std::to_string (olderFirst) + " to "
                                 + std::to_string (olderLast) + "; 0: never)";
        check (saveReturned != 0, "the host saved while the handler ended the Key's announced edit" + inRound);
        // That save holds the last control changes when the block that carried them had returned
        // before it began, unless the host itself handed an older Key back to the processor before
        // it returned. (The plug-in may take them from the block before the save and still write
        // them after it: that block's thread may stall in between.)
        const bool blockBeforeSave = returned != 0 && saveBegan != 0 && returned < saveBegan;
        const bool hostWroteOlderKey = olderFirst != 0 && olderFirst < saveReturned;
        if (blockBeforeSave && ! hostWroteOlderKey)
            ++savesAfterTheBlock;
        const bool heldWhileEnding = saveReturned != 0
                                     && (! blockBeforeSave || hostWroteOlderKey
                                         || (savedValue (savedWhileEnding, "key") == (double) last
                                             && savedValue (savedWhileEnding, "scale") == (double) (last + 6)));
        check (heldWhileEnding, "a save while the handler ended the Key's announced edit holds the last control changes: Key "
                                    + describe (savedValue (savedWhileEnding, "key")) + " and Scale "
                                    + describe (savedValue (savedWhileEnding, "scale")) + inRound + seen);
        const auto state = plugin.save();
        const bool saved = savedValue (state, "key") == (double) last && savedValue (state, "scale") == (double) (last + 6);
        const bool won = ended && saved && atLast();
        // The host's own hand-back may have written over control changes whose block was still
        // running when the save returned, and only with a hand-back after the plug-in took them.
        if (! won && row.forwardsEdits && overtaken && saveReturned != 0 && returned > saveReturned && olderLast > taken)
        {
            ++late;
            std::printf ("vst3_host_edits: lost the last control changes to the host's own hand-back%s%s\n", inRound.c_str(), seen.c_str());
            continue;
        }
        ++judged;
        check (won, "the last control changes won: saved Key " + describe (savedValue (state, "key")) + " and Scale "
                        + describe (savedValue (state, "scale")) + ", controller " + std::to_string (plugin.controller->getParamNormalized (plugin.keyId))
                        + " and " + std::to_string (plugin.controller->getParamNormalized (plugin.scaleId)) + ", handler "
                        + describe (handler.lastEdit (plugin.keyId)) + " and " + describe (handler.lastEdit (plugin.scaleId))
                        + " (wanted " + std::to_string (last) + " and " + std::to_string (last + 6) + ")" + inRound + seen);
        if (! (won && overtaken && heldWhileEnding))
            ++failed;
    }
    // A row in which every round came late has shown nothing.
    check (judged > 0, "at least one round was judged in full" + at + ")");
    std::printf ("vst3_host_edits: %d control changes arrived inside the handler's beginEdit, %d saves in its endEdit came after "
                 "their block, %d rounds came late%s)\n",
                 met, savesAfterTheBlock, late, at.c_str());
    breaches->report (at + ")");
}

/** The host's window thread, as a DAW's interface thread: it opens and closes the editor and
    serves the run loop the editor's frame offers, on which the plug-in's window events and
    messages come to it once the editor is attached. The host's other threads hand it work. */
class WindowThread
{
public:
    WindowThread() : thread ([this] { run(); }) {}

    ~WindowThread()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            quit = true;
        }
        thread.join();
    }

    /** Runs work on the window thread and waits for it, bounded by a watchdog of the step's
        name; what it throws is thrown here. */
    void call (const std::function<void()>& work, const std::string& step, int seconds)
    {
        std::exception_ptr thrown;
        bool done = false;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            tasks.push_back ([&]
            {
                try
                {
                    work();
                }
                catch (...)
                {
                    thrown = std::current_exception();
                }
                const std::lock_guard<std::mutex> l (mutex);
                done = true;
                finished.notify_all();
            });
        }
        const Watchdog watchdog (step, seconds);
        std::unique_lock<std::mutex> lock (mutex);
        finished.wait (lock, [&] { return done; });
        if (thrown != nullptr)
            std::rethrow_exception (thrown);
    }

    Kestrunel::RawVst3::RunLoopFrame frame;

private:
    void run()
    {
        for (;;)
        {
            std::vector<std::function<void()>> work;
            {
                const std::lock_guard<std::mutex> lock (mutex);
                if (quit && tasks.empty())
                    return;
                work.swap (tasks);
            }
            for (auto& w : work)
                w();
            frame.serve (5);
        }
    }

    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::function<void()>> tasks;
    bool quit = false;
    std::thread thread;
};

/** A person turns the mouse wheel over the editor's Key field (the plug-in's message thread then
    edits the Key: begin, perform, end, each through the host's handler) while the host holds its
    own mutex, which its handler takes: the message thread waits inside the handler's beginEdit.
    Meanwhile a MIDI control change moves the Scale (the Key's parameter is the message thread's
    now) and the host saves under its mutex. The save returns and holds the Scale; once the host
    lets its mutex go, the host hears the person's Key and the Scale. The editor's frame offers the
    run loop of the host's window thread, which is then the plug-in's message thread, as in a DAW. */
void runUserEditDuringLockedSave (Module& module, const std::string& probe)
{
    const auto layout = readLayout (probe);
    if (layout.count ("field.key") == 0)
        throw Failure ("the layout probe named no Key field");
    const auto [keyX, keyY] = layout.at ("field.key");

    std::recursive_mutex hostLock;
    std::atomic<int> keyBegins { 0 };
    Vst::ParamID keyId = Vst::kNoParamId;
    Handler::Options options = heldByHost();
    options.hostLock = &hostLock;
    options.duringBeginEdit = [&] (Vst::ParamID id)
    {
        if (id == keyId)
            ++keyBegins;
    };
    const auto breaches = std::make_shared<Breaches>();
    Handler handler (breaches, options), other (breaches, heldByHost());
    WindowThread windowThread; // outlives the plug-in, which may still post to its run loop
    {
        Plugin plugin (module, Order::beforeConnecting, handler, other, Vst::kRealtime);
        keyId = plugin.keyId;
        Kestrunel::Testing::eventually ([&] { return handler.count() > 0; }, 20000);
        std::optional<Kestrunel::RawVst3::EditorWindow> editor;
        // The editor is closed on the window thread, also when a round throws.
        const struct Closing
        {
            WindowThread& thread;
            std::optional<Kestrunel::RawVst3::EditorWindow>& editor;
            ~Closing() { thread.call ([this] { editor.reset(); }, "closing the editor", 180); }
        } closing { windowThread, editor };
        windowThread.call ([&] { editor.emplace (plugin.controller, windowThread.frame); }, "opening the editor", 180);

        constexpr int rounds = 3;
        for (int round = 0; round < rounds; ++round)
        {
            const std::string at = " (a person's Key edit during a locked save, round " + std::to_string (round) + ")";
            const int scale = round % 2 == 0 ? 2 : 3; // never chromatic, where the Key field does not step
            const double keyBefore = plugin.controller->getParamNormalized (plugin.keyId);
            const int begins = keyBegins.load();
            std::unique_lock<std::recursive_mutex> lock (hostLock);
            const std::string wheel = "xdotool mousemove " + std::to_string (keyX) + " " + std::to_string (keyY) + " click 4";
            if (std::system (wheel.c_str()) != 0)
                throw Failure ("xdotool failed");
            const bool inside = Kestrunel::Testing::eventually ([&] { return keyBegins.load() > begins; }, 60000);
            check (inside, "the wheel over the Key field brought the message thread into the handler's beginEdit" + at);

            plugin.processBlock ({ { 103, scale } }, nullptr);
            std::string state;
            {
                const Watchdog watchdog ("getState under the host's mutex while a person edits the Key", 30);
                state = plugin.save();
            }
            lock.unlock();

            check (savedValue (state, "scale") == (double) scale, "the saved state holds the Scale the control change set" + at);
            const double wanted = choiceValue (scale, scaleChoices);
            check (Kestrunel::Testing::eventually ([&]
                   {
                       const double key = plugin.controller->getParamNormalized (plugin.keyId);
                       return ! near (keyBefore, key) && near (handler.lastEdit (plugin.keyId), key)
                              && near (plugin.controller->getParamNormalized (plugin.scaleId), wanted)
                              && near (handler.lastEdit (plugin.scaleId), wanted);
                   }, 60000),
                   "the host heard the person's Key (" + std::to_string (plugin.controller->getParamNormalized (plugin.keyId))
                       + ", handler " + describe (handler.lastEdit (plugin.keyId)) + ") and the Scale (" + describe (handler.lastEdit (plugin.scaleId))
                       + ")" + at);
        }
    }
    breaches->report (" (a person's Key edit during a locked save)");
}

/** A home of the run's own: the first-run overlay, which would cover the Key field, was
    dismissed before; no cloud, no analytics, no session bus. */
std::string setUpHome()
{
    char pattern[] = "/tmp/kestrunel-host-edits-XXXXXX";
    if (::mkdtemp (pattern) == nullptr)
        throw Failure ("no temporary folder");
    const std::string home = pattern;
    if (FILE* file = std::fopen ((home + "/settings.xml").c_str(), "w"))
    {
        std::fputs ("<PROPERTIES><VALUE name=\"first_run_seen\" val=\"1\"/></PROPERTIES>", file);
        std::fclose (file);
    }
    ::setenv ("HOME", home.c_str(), 1);
    ::setenv ("KESTRUNEL_SETTINGS_DIR", home.c_str(), 1);
    ::setenv ("KESTRUNEL_TOKEN_STORE_FILE", (home + "/session").c_str(), 1);
    ::setenv ("KESTRUNEL_CLOUD_URL", "http://127.0.0.1:9", 1);
    ::setenv ("KESTRUNEL_ANALYTICS", "0", 1);
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    return home;
}

/** An offline render far shorter than any timer of the plug-in, both control changes in its
    first block: the host that reads the output values knows both by that block's end. */
void runFastRender (Module& module)
{
    const auto breaches = std::make_shared<Breaches>();
    Handler handler (breaches, heldByHost()), other (breaches, heldByHost());
    {
        Plugin plugin (module, Order::beforeConnecting, handler, other, Vst::kOffline);
        const double key7 = choiceValue (7, keyChoices), scale2 = choiceValue (2, scaleChoices);
        const auto start = std::chrono::steady_clock::now();
        std::optional<Vst::ParamValue> firstKey, firstScale;
        constexpr int blocks = 375; // four seconds
        for (int b = 0; b < blocks; ++b)
        {
            Changes out;
            plugin.processBlock (b == 0 ? std::vector<std::pair<int, int>> { { 102, 7 }, { 103, 2 } }
                                        : std::vector<std::pair<int, int>> {},
                                 &out);
            // The host hands the block's output values to the controller.
            for (const auto& q : out.queues)
                if (! q->points.empty())
                    plugin.controller->setParamNormalized (q->id, q->points.back().second);
            if (b == 0)
            {
                firstKey = out.last (plugin.keyId);
                firstScale = out.last (plugin.scaleId);
            }
        }
        const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        std::printf ("vst3_host_edits: four seconds rendered offline in %.0f ms\n", ms);
        check (near (firstKey, key7) && near (firstScale, scale2),
               "the first block's output values carry Key 7 and Scale 2 (" + describe (firstKey) + ", " + describe (firstScale) + ")");
        check (near (plugin.controller->getParamNormalized (plugin.keyId), key7)
                   && near (plugin.controller->getParamNormalized (plugin.scaleId), scale2),
               "after the render the controller holds Key 7 and Scale 2");
        const auto state = plugin.save();
        check (savedValue (state, "key") == 7.0 && savedValue (state, "scale") == 2.0, "the rendered project saves Key 7 and Scale 2");
    }
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2 && ! (argc == 4 && std::strcmp (argv[2], "--user-edit") == 0))
    {
        std::fprintf (stderr, "usage: %s <plug-in module file> [--user-edit <layout probe>]\n", argv[0]);
        return 1;
    }

    try
    {
        if (argc == 4)
        {
            // Under xvfb-run: the editor and a person's edit.
            const auto home = setUpHome();
            {
                Module module (argv[1]);
                runUserEditDuringLockedSave (module, argv[3]);
            }
            std::system (("rm -rf '" + home + "'").c_str());
        }
        else
        {
            Module module (argv[1]);
            const struct
            {
                Order order;
                const char* name;
            } orders[] = { { Order::beforeConnecting, "set before connecting" },
                           { Order::afterConnecting, "set after connecting" },
                           { Order::replacedAfterConnecting, "replaced after connecting" },
                           { Order::clearedAfterConnecting, "cleared after connecting" } };
            for (const auto& o : orders)
                runOrder (module, o.order, o.name);
            runFastRender (module);
            runActivation (module);
            runCreateUnderHostLock (module);
            runSaveDuringAnnouncement (module);
            runReplacedWhileAnnouncing (module);
            const MidiDuringAnnouncement midiRows[] = {
                { "transport stopped", Plugin::Transport::stopped, false },
                { "transport stopped, edits forwarded to the processor", Plugin::Transport::stopped, true },
                { "transport playing, edits forwarded to the processor", Plugin::Transport::playing, true },
            };
            for (const auto& row : midiRows)
                runMidiDuringAnnouncement (module, row);
        }
    }
    catch (const Failure& failure)
    {
        std::fprintf (stderr, "vst3_host_edits: %s\n", failure.what());
        return 1;
    }

    if (failures > 0)
    {
        std::fprintf (stderr, "vst3_host_edits: %d check%s failed\n", failures, failures == 1 ? "" : "s");
        return 1;
    }
    std::printf ("vst3_host_edits: every check held\n");
    return 0;
}
