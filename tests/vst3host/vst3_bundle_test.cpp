// The built VST3 bundle, loaded as a DAW loads it: its factory, its description, its buses and
// its audio path.
#include "plugin_host.h"
#include "alloc_counter.h"
#include "signal_lag.h"

#include <gtest/gtest.h>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <dlfcn.h>

using namespace KestrunelHost;

namespace
{
/** The plug-in's raw factory, reached through the module's exported entry points. */
class RawModule
{
public:
    RawModule()
    {
        handle = dlopen (KESTRUNEL_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        using Entry = bool (*) (void*);
        if (auto entry = (Entry) dlsym (handle, "ModuleEntry"))
            entered = entry (handle);
        using GetFactory = Steinberg::IPluginFactory* (*)();
        if (auto get = (GetFactory) dlsym (handle, "GetPluginFactory"))
            factory = get();
    }

    ~RawModule()
    {
        if (factory != nullptr)
            factory->release();
        if (handle != nullptr)
        {
            using Exit = bool (*)();
            if (entered)
                if (auto exitFn = (Exit) dlsym (handle, "ModuleExit"))
                    exitFn();
            dlclose (handle);
        }
    }

    void* handle = nullptr;
    bool entered = false;
    Steinberg::IPluginFactory* factory = nullptr;
};
} // namespace

TEST (Vst3Bundle, FactoryDeclaresTheProcessorAndControllerClasses)
{
    ASSERT_TRUE (bundleFolder().isDirectory()) << bundleFolder().getFullPathName();
    EXPECT_EQ (bundleFolder().getFileName(), "Zarmik Kestrunel.vst3");

    RawModule module;
    ASSERT_NE (module.handle, nullptr) << dlerror();
    ASSERT_TRUE (module.entered);
    ASSERT_NE (module.factory, nullptr);

    Steinberg::PFactoryInfo info;
    ASSERT_EQ (module.factory->getFactoryInfo (&info), Steinberg::kResultOk);
    EXPECT_STREQ (info.vendor, "Morvath Plenn");

    Steinberg::IPluginFactory2* factory2 = nullptr;
    ASSERT_EQ (module.factory->queryInterface (Steinberg::IPluginFactory2::iid, (void**) &factory2), Steinberg::kResultOk);
    ASSERT_NE (factory2, nullptr);

    ASSERT_EQ (factory2->countClasses(), 2);
    bool sawComponent = false, sawController = false;
    for (Steinberg::int32 i = 0; i < factory2->countClasses(); ++i)
    {
        Steinberg::PClassInfo2 cls;
        ASSERT_EQ (factory2->getClassInfo2 (i, &cls), Steinberg::kResultOk);
        EXPECT_STREQ (cls.name, "Zarmik Kestrunel");
        EXPECT_STREQ (cls.vendor, "Morvath Plenn");
        EXPECT_STREQ (cls.version, "1.0.0");
        EXPECT_EQ (juce::String (cls.sdkVersion).startsWith ("VST 3."), true) << cls.sdkVersion;
        if (juce::String (cls.category) == kVstAudioEffectClass)
        {
            sawComponent = true;
            EXPECT_STREQ (cls.subCategories, "Fx");
        }
        else if (juce::String (cls.category) == kVstComponentControllerClass)
        {
            sawController = true;
        }
    }
    EXPECT_TRUE (sawComponent);
    EXPECT_TRUE (sawController);
    factory2->release();
}

TEST (Vst3Bundle, ScansWithTheProductIdentity)
{
    const auto d = describeBundle();
    ASSERT_FALSE (d.fileOrIdentifier.isEmpty()) << "the bundle did not scan";
    EXPECT_EQ (d.name, "Zarmik Kestrunel");
    EXPECT_EQ (d.manufacturerName, "Morvath Plenn");
    EXPECT_EQ (d.version, "1.0.0");
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_TRUE (d.category.contains ("Fx")) << d.category;
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 2);
    EXPECT_EQ (d.numOutputChannels, 2);
}

// As a VST3 the input is stereo only: a mono track's host keeps the stereo bus and feeds its
// first channel (see MonoTrackInArdoursCallSequenceSingsLikeAStereoTrack). The output is always
// stereo.
TEST (Vst3Bundle, StereoBusesWithMidiIn)
{
    juce::String error;
    auto plugin = createInstance (48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;

    ASSERT_EQ (plugin->getBusCount (true), 1);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (plugin->getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (plugin->getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_DOUBLE_EQ (plugin->getTailLengthSeconds(), 0.0);

    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses.add (juce::AudioChannelSet::mono());
    mono.outputBuses.add (juce::AudioChannelSet::stereo());
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (mono));
    EXPECT_EQ (plugin->getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());

    juce::AudioProcessor::BusesLayout monoOut;
    monoOut.inputBuses.add (juce::AudioChannelSet::stereo());
    monoOut.outputBuses.add (juce::AudioChannelSet::mono());
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (monoOut));
}

namespace
{
/** Drives the plug-in's component through its raw VST3 interfaces, call by call as Ardour 7.3
    does: set-up, both audio buses activated, the bus arrangements the track asks for, then
    process() with as many input channels as the input bus had when the plug-in was created
    (Ardour counts them once, from the default bus). Returns the left and right output. */
struct RawRun
{
    std::vector<float> left, right;
    Steinberg::tresult arrangementResult = Steinberg::kResultFalse;
};

RawRun runLikeArdour (Steinberg::Vst::SpeakerArrangement trackInput, const std::vector<float>& voice, int blockSize)
{
    using namespace Steinberg;
    RawRun result;
    RawModule module;
    if (module.factory == nullptr)
        return result;
    PClassInfo info;
    TUID componentId {};
    bool found = false;
    for (int32 i = 0; i < module.factory->countClasses(); ++i)
        if (module.factory->getClassInfo (i, &info) == kResultOk && juce::String (info.category) == kVstAudioEffectClass)
        {
            std::memcpy (componentId, info.cid, sizeof (TUID));
            found = true;
        }
    Vst::IComponent* component = nullptr;
    if (! found || module.factory->createInstance (componentId, Vst::IComponent::iid, (void**) &component) != kResultOk)
        return result;
    component->initialize (nullptr);
    Vst::IAudioProcessor* processor = nullptr;
    component->queryInterface (Vst::IAudioProcessor::iid, (void**) &processor);
    if (processor != nullptr)
    {
        Vst::BusInfo bus {};
        component->getBusInfo (Vst::kAudio, Vst::kInput, 0, bus);
        const int32 hostInputs = bus.channelCount; // counted once, as the host does

        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, 48000.0 };
        processor->setupProcessing (setup);
        component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
        component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
        Vst::SpeakerArrangement inputs[] = { trackInput }, outputs[] = { Vst::SpeakerArr::kStereo };
        result.arrangementResult = processor->setBusArrangements (inputs, 1, outputs, 1);
        component->setActive (true);
        processor->setProcessing (true);

        std::vector<float> in0 ((size_t) blockSize), in1 ((size_t) blockSize), out0 ((size_t) blockSize), out1 ((size_t) blockSize);
        float* ins[] = { in0.data(), in1.data() };
        float* outs[] = { out0.data(), out1.data() };
        Vst::AudioBusBuffers inputBus {}, outputBus {};
        inputBus.numChannels = hostInputs;
        inputBus.channelBuffers32 = ins;
        outputBus.numChannels = 2;
        outputBus.channelBuffers32 = outs;
        Vst::ProcessData data;
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = blockSize;
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &inputBus;
        data.outputs = &outputBus;
        for (size_t done = 0; done + (size_t) blockSize <= voice.size(); done += (size_t) blockSize)
        {
            // A mono track: its one channel on the first input, the host's silent buffer on the
            // other.
            std::copy (voice.begin() + (long) done, voice.begin() + (long) done + blockSize, in0.begin());
            std::fill (in1.begin(), in1.end(), 0.0f);
            processor->process (data);
            result.left.insert (result.left.end(), out0.begin(), out0.end());
            result.right.insert (result.right.end(), out1.begin(), out1.end());
        }
        processor->setProcessing (false);
        component->setActive (false);
        processor->release();
    }
    component->terminate();
    component->release();
    return result;
}
} // namespace

// Ardour 7.3 asks for a mono input on a mono track and then still hands the two input channels
// the default bus had. Taking that mono input made JUCE's wrapper see a bus of one channel fed
// two and replace the whole input with silence: the track went silent. As a VST3 the plug-in
// keeps its stereo input (a mono track's host feeds its first channel, where the voice is read),
// so the mono track sings exactly as a stereo track with the same voice on its first channel.
TEST (Vst3Bundle, MonoTrackInArdoursCallSequenceSingsLikeAStereoTrack)
{
    constexpr int blockSize = 1024;
    const int total = 48000;
    juce::AudioBuffer<float> signal (1, total);
    fillTestSignal (signal, 48000.0, 0);
    const std::vector<float> voice (signal.getReadPointer (0), signal.getReadPointer (0) + total);

    const auto mono = runLikeArdour (Steinberg::Vst::SpeakerArr::kMono, voice, blockSize);
    const auto stereo = runLikeArdour (Steinberg::Vst::SpeakerArr::kStereo, voice, blockSize);
    ASSERT_EQ (stereo.arrangementResult, Steinberg::kResultTrue);
    ASSERT_EQ (mono.left.size(), (size_t) total - total % blockSize);
    ASSERT_EQ (stereo.left.size(), mono.left.size());

    const auto rms = [] (const std::vector<float>& x, size_t from)
    {
        double sum = 0.0;
        for (size_t i = from; i < x.size(); ++i)
            sum += (double) x[i] * x[i];
        return std::sqrt (sum / (double) (x.size() - from));
    };
    const size_t from = mono.left.size() / 2;
    EXPECT_GT (rms (stereo.left, from), 0.05);
    EXPECT_GT (rms (stereo.right, from), 0.05);
    // Sample for sample: two instances made the same way render the same bits from the first
    // block on (each plays its sound with that sound's knob values from the start, whenever its
    // message thread runs).
    EXPECT_TRUE (mono.left == stereo.left);
    EXPECT_TRUE (mono.right == stereo.right);
}

namespace
{
/** Runs seconds of the test signal through the plug-in; returns input and output of channel 0. */
void runSignal (juce::AudioPluginInstance& plugin, double rate, int blockSize, double seconds,
                std::vector<float>& in, std::vector<float>& out)
{
    const int total = (int) (seconds * rate);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    in.clear();
    out.clear();
    for (int done = 0; done < total; done += blockSize)
    {
        fillTestSignal (buffer, rate, done);
        in.insert (in.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
        plugin.processBlock (buffer, midi);
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
    }
}

/** The lag (0..maxLag) at which out best matches in, by normalised cross-correlation over the
    second half of the run (after every ramp and crossfade has settled). */
int measuredDelay (const std::vector<float>& in, const std::vector<float>& out, int maxLag)
{
    return KestrunelTest::bestLag (in, out, out.size() / 2, out.size(), maxLag, 1, 0.9);
}

void setHostParameter (juce::AudioPluginInstance& plugin, int index, float normalised)
{
    auto* p = plugin.getParameters()[index];
    p->beginChangeGesture();
    p->setValueNotifyingHost (normalised);
    p->endChangeGesture();
}
} // namespace

// With the voice (FX) and every polish module bypassed, the plug-in plays the voice delayed by
// exactly the latency it reports, at every host rate and block size.
class ReportedLatency : public ::testing::TestWithParam<double>
{
};

TEST_P (ReportedLatency, IsTheMeasuredDelay)
{
    const double rate = GetParam();
    for (int blockSize : { 64, 512, 1500 })
    {
        SCOPED_TRACE ("block " + juce::String (blockSize));
        juce::String error;
        auto plugin = createInstance (rate, blockSize, error);
        ASSERT_NE (plugin, nullptr) << error;
        const int latency = prepareAndReadLatency (*plugin, rate, blockSize);
        EXPECT_GT (latency, 0);
        // The preparation gives the parameters the preset's knob values; then every module is
        // switched off, so that the output is the input delayed.
        for (int slot = 5; slot < 10; ++slot)
            setHostParameter (*plugin, slot, 1.0f);

        std::vector<float> in, out;
        runSignal (*plugin, rate, blockSize, 0.15, in, out);
        // The anti-alias filter's group delay is a fraction of a sample, which at a
        // decimation of 4 can round to the next whole sample.
        const int factor = rate > 100000.0 ? 4 : 1;
        EXPECT_NEAR (measuredDelay (in, out, latency + 64), latency, factor == 4 ? 1 : 0);
        plugin->releaseResources();
    }
}

INSTANTIATE_TEST_SUITE_P (HostRates, ReportedLatency,
                          ::testing::Values (22050.0, 24000.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0));

TEST (Vst3Bundle, HostBypassPlaysTheInputDelayedByTheLatency)
{
    constexpr double rate = 96000.0;
    constexpr int blockSize = 480;
    juce::String error;
    auto plugin = createInstance (rate, blockSize, error);
    ASSERT_NE (plugin, nullptr) << error;
    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    bypass->setValueNotifyingHost (1.0f);
    const int latency = prepareAndReadLatency (*plugin, rate, blockSize);
    ASSERT_GT (latency, 0);

    std::vector<float> in, out;
    runSignal (*plugin, rate, blockSize, 0.1, in, out);
    ASSERT_GT (out.size(), (size_t) latency);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ (out[i], i < (size_t) latency ? 0.0f : in[i - (size_t) latency]) << i;
}

TEST (Vst3Bundle, UnsupportedRatePassesTheInputDryWithoutLatency)
{
    for (double rate : { 12000.0, 50000.0 })
    {
        juce::String error;
        auto plugin = createInstance (rate, 256, error);
        ASSERT_NE (plugin, nullptr) << error;
        EXPECT_EQ (prepareAndReadLatency (*plugin, rate, 256, false), 0);
        std::vector<float> in, out;
        runSignal (*plugin, rate, 256, 0.1, in, out);
        // After the first 20 ms fade-in the output is the input at unity gain.
        for (size_t i = (size_t) (0.02 * rate) + 1; i < out.size(); ++i)
            ASSERT_FLOAT_EQ (out[i], in[i]) << i;
    }
}

// Through the wrapper, as a host drives it, no block allocates: neither the processor nor the
// wrapper (the build mends the framework's copy of a channel mapping on every block), nor the
// hosting side of the test.
TEST (Vst3Bundle, ProcessingThroughTheWrapperAllocatesNothing)
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr int blocks = 64;
    juce::String error;
    auto plugin = createInstance (rate, blockSize, error);
    ASSERT_NE (plugin, nullptr) << error;
    plugin->prepareToPlay (rate, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    fillTestSignal (buffer, rate, 0);
    plugin->processBlock (buffer, midi); // the framework's hosting side grows its channel lists in the first block

    std::uint64_t allocations = 0, bytes = 0;
    {
        AllocationCounter::Scope scope;
        for (int b = 0; b < blocks; ++b)
            plugin->processBlock (buffer, midi);
        allocations = scope.allocations();
        bytes = scope.bytes();
    }
    plugin->releaseResources();

    std::cout << "allocations per block through the wrapper: " << (double) allocations / blocks
              << " (" << (double) bytes / blocks << " bytes)" << std::endl;
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (bytes, 0u);
}

TEST (Vst3Bundle, HostSeesTheTenParametersThenTheWrapperBypass)
{
    juce::String error;
    auto plugin = createInstance (48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;

    const char* names[] = { "Key", "Scale", "Strength", "Speed", "Output",
                            "FX Bypass", "Comp Bypass", "EQ Bypass", "Echo Bypass", "Reverb Bypass" };
    const auto& params = plugin->getParameters();
    ASSERT_GE (params.size(), 11);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (params[i]->getName (100), names[i]) << i;
    EXPECT_EQ (params[0]->getCurrentValueAsText(), "C");
    EXPECT_EQ (params[1]->getCurrentValueAsText(), "Major");
    EXPECT_EQ (params[4]->getCurrentValueAsText(), "0.0");
    EXPECT_NEAR (params[2]->getValue(), 1.0f, 1e-6f);

    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    EXPECT_EQ (bypass->getName (100), "Bypass");
}

//==============================================================================
// Host state: the plug-in's chunk travels inside the host's own state, as in a saved project.
namespace
{
/** The plug-in's own chunk inside the host's state (the wrapper's private block follows a NUL). */
juce::String pluginChunkOf (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock state;
    plugin.getStateInformation (state);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    if (xml == nullptr || xml->getChildByName ("IComponent") == nullptr)
        return {};
    juce::MemoryBlock component;
    component.fromBase64Encoding (xml->getChildByName ("IComponent")->getAllSubText());
    const auto* bytes = static_cast<const char*> (component.getData());
    return juce::String::fromUTF8 (bytes, (int) strnlen (bytes, component.getSize()));
}

juce::var chunkParams (const juce::String& chunk) { return juce::JSON::parse (chunk)["params"]; }

/** A plug-in chunk whose preset is named "Deep" and carries data as its document text, with the
    parameters of paramsJson. */
juce::String deepDocumentChunk (const juce::String& data, const char* paramsJson)
{
    auto* preset = new juce::DynamicObject();
    juce::var presetVar (preset);
    preset->setProperty ("name", "Deep");
    preset->setProperty ("data", data);
    auto* root = new juce::DynamicObject();
    juce::var rootVar (root);
    root->setProperty ("kestrunel_state", 1);
    root->setProperty ("preset", presetVar);
    root->setProperty ("params", juce::JSON::parse (paramsJson));
    return juce::JSON::toString (rootVar, true);
}
} // namespace

TEST (Vst3BundleState, SavedStateRestoresParametersAndPresetInANewInstance)
{
    juce::String error;
    auto plugin = createInstance (48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;
    prepareAndReadLatency (*plugin, 48000.0, 512);

    // A factory preset loaded from a chunk without "params" brings its own knob values.
    const auto presetChunk = factoryPresetChunk ("chain_doubler");
    restoreComponentState (*plugin, presetChunk);
    const auto loaded = pluginChunkOf (*plugin);
    ASSERT_EQ (juce::JSON::parse (loaded)["preset"]["id"].toString(), "factory/chain_doubler");
    const auto presetKnobs = chunkParams (loaded);
    EXPECT_NE ((double) presetKnobs["strength"], 1.0); // not the defaults

    // Then the user turns knobs through the host.
    setHostParameter (*plugin, 0, 4.0f / 11.0f); // key E
    setHostParameter (*plugin, 1, 2.0f / 14.0f);
    setHostParameter (*plugin, 3, 0.3f);
    setHostParameter (*plugin, 4, 0.5f);
    setHostParameter (*plugin, 8, 1.0f); // Echo off
    const auto saved = pluginChunkOf (*plugin);
    EXPECT_EQ ((double) chunkParams (saved)["key"], 4.0);
    EXPECT_EQ ((double) chunkParams (saved)["bypass_echo"], 1.0);
    juce::MemoryBlock hostState;
    plugin->getStateInformation (hostState);
    std::vector<float> hostValues;
    for (auto* p : plugin->getParameters())
        hostValues.push_back (p->getValue());

    auto restored = createInstance (48000.0, 512, error);
    ASSERT_NE (restored, nullptr) << error;
    prepareAndReadLatency (*restored, 48000.0, 512);
    restored->setStateInformation (hostState.getData(), (int) hostState.getSize());
    EXPECT_EQ (pluginChunkOf (*restored), saved);
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR (restored->getParameters()[i]->getValue(), hostValues[(size_t) i], 1e-6f) << i;

    // A fresh instance given the preset chunk alone takes the preset's knob values too.
    auto fresh = createInstance (48000.0, 512, error);
    ASSERT_NE (fresh, nullptr) << error;
    prepareAndReadLatency (*fresh, 48000.0, 512);
    restoreComponentState (*fresh, presetChunk);
    const auto freshParams = chunkParams (pluginChunkOf (*fresh));
    for (const char* id : { "strength", "speed", "bypass_fx", "bypass_comp", "bypass_eq", "bypass_echo", "bypass_reverb" })
        EXPECT_EQ ((double) freshParams[id], (double) presetKnobs[id]) << id;
}

TEST (Vst3BundleState, InvalidOrForeignChunksChangeNothing)
{
    juce::String error;
    auto plugin = createInstance (48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;
    prepareAndReadLatency (*plugin, 48000.0, 512);
    setHostParameter (*plugin, 2, 0.4f);
    const auto before = pluginChunkOf (*plugin);
    ASSERT_TRUE (before.startsWith ("{\"kestrunel_state\": 1"));

    const juce::String chunks[] = {
        "not json at all",
        R"({"kestrunel_state": 0, "params": {"strength": 0.9}})",
        R"({"some_other_plugin": {"gain": 0.5}, "params": {"strength": 0.9}})",
        "<?xml version=\"1.0\"?><PARAMS strength=\"0.9\"/>",
        juce::String::repeatedString ("[", 100000),
        // Damage before the parameters: a lone minus sign, then 100,000 levels.
        R"({"kestrunel_state": 1, "x": -", "params": {"strength": 0.9}, "y": )" + juce::String::repeatedString ("[", 100000),
    };
    for (const auto& chunk : chunks)
    {
        restoreComponentState (*plugin, chunk);
        EXPECT_EQ (pluginChunkOf (*plugin), before) << chunk.substring (0, 40);
    }
}

// A project whose preset document is a string hiding 100,000 levels of nesting behind a quote
// of either style or a lone minus sign restores its parameters, and the next save writes the
// document as null instead of following it down: that chunk restores in a new instance.
TEST (Vst3BundleState, DeeplyNestedPresetTextSavesWithoutFollowingIt)
{
    juce::String error;
    auto plugin = createInstance (48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;
    prepareAndReadLatency (*plugin, 48000.0, 512);
    const auto brackets = juce::String::repeatedString ("[", 100000) + juce::String::repeatedString ("]", 100000);
    for (const char* trick : { "['\"', ", "[\"'\", ", "[-\", ", "[-', ", "[-], " })
    {
        restoreComponentState (*plugin, deepDocumentChunk (juce::String (trick) + brackets + "]", R"({"key": 3})"));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        const auto saved = juce::JSON::parse (pluginChunkOf (*plugin));
        EXPECT_EQ ((double) saved["params"]["key"], 3.0);
        EXPECT_EQ (saved["preset"]["name"].toString(), "Deep");
        EXPECT_TRUE (saved["preset"]["data"].isVoid());

        auto fresh = createInstance (48000.0, 512, error);
        ASSERT_NE (fresh, nullptr) << error;
        prepareAndReadLatency (*fresh, 48000.0, 512);
        restoreComponentState (*fresh, pluginChunkOf (*plugin));
        EXPECT_EQ ((double) chunkParams (pluginChunkOf (*fresh))["key"], 3.0);
    }
}

// A project chunk that hides 100,000 levels of nesting behind a lone minus sign after its
// parameters crashes nothing: the parameters before the damage are restored.
TEST (Vst3BundleState, ALoneMinusSignHidesNoNesting)
{
    juce::String error;
    auto plugin = createInstance (48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;
    prepareAndReadLatency (*plugin, 48000.0, 512);
    for (const char* trick : { "-\"", "-'", "-]" })
    {
        setHostParameter (*plugin, 3, 0.5f);
        restoreComponentState (*plugin, R"({"kestrunel_state":1,"params":{"strength":0.9},"x":)" + juce::String (trick)
                                            + ",\"y\":" + juce::String::repeatedString ("[", 100000));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        EXPECT_NEAR ((double) chunkParams (pluginChunkOf (*plugin))["strength"], 0.9, 1e-6) << trick;
    }
}

// The nesting limit of 1,000 holds at 2,000 levels in a stored preset document, and the chunk
// saved afterwards reloads its parameters in a new instance.
TEST (Vst3BundleState, TwoThousandLevelsInAPresetDocumentSaveAChunkThatReloads)
{
    juce::String error;
    auto plugin = createInstance (48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;
    prepareAndReadLatency (*plugin, 48000.0, 512);
    const auto nested = juce::String::repeatedString ("[", 2000) + juce::String::repeatedString ("]", 2000);
    restoreComponentState (*plugin, deepDocumentChunk (nested, R"({"key": 4, "scale": 6, "strength": 0.3})"));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    juce::MemoryBlock hostState;
    plugin->getStateInformation (hostState);

    auto fresh = createInstance (48000.0, 512, error);
    ASSERT_NE (fresh, nullptr) << error;
    prepareAndReadLatency (*fresh, 48000.0, 512);
    fresh->setStateInformation (hostState.getData(), (int) hostState.getSize());
    const auto reloaded = juce::JSON::parse (pluginChunkOf (*fresh));
    EXPECT_EQ ((double) reloaded["params"]["key"], 4.0);
    EXPECT_EQ ((double) reloaded["params"]["scale"], 6.0);
    EXPECT_NEAR ((double) reloaded["params"]["strength"], 0.3, 1e-6);
    EXPECT_TRUE (reloaded["preset"]["data"].isObject()); // the first starter's, as for any chunk without a document
}

// A saved project cut short, with a bit flipped, or with more nesting than the limit of 1,000
// (2,000 levels, or 100,000 behind a quote of the other style) after the parameters (which the
// chunk carries first) restores every parameter in a new instance.
TEST (Vst3BundleState, ADamagedChunkKeepsTheParametersBeforeTheDamage)
{
    juce::String error;
    auto plugin = createInstance (48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;
    prepareAndReadLatency (*plugin, 48000.0, 512);
    restoreComponentState (*plugin, factoryPresetChunk ("chain_doubler"));
    setHostParameter (*plugin, 0, 4.0f / 11.0f);
    setHostParameter (*plugin, 3, 0.3f);
    setHostParameter (*plugin, 8, 1.0f);
    const auto chunk = pluginChunkOf (*plugin).toStdString();
    const auto expected = chunkParams (juce::String (chunk));
    const auto paramsEnd = chunk.find ('}', chunk.find ("\"params\"")) + 1;
    ASSERT_LT (paramsEnd, chunk.find ("\"preset\""));

    std::vector<std::string> damaged;
    for (size_t length = paramsEnd; length < chunk.size(); length += (chunk.size() - paramsEnd) / 8)
        damaged.push_back (chunk.substr (0, length));
    juce::Random random (30);
    for (int i = 0; i < 8; ++i)
    {
        auto flipped = chunk;
        const auto at = paramsEnd + (size_t) random.nextInt ((int) (chunk.size() - paramsEnd));
        flipped[at] = (char) (flipped[at] ^ (1 << random.nextInt (8)));
        damaged.push_back (flipped);
    }
    const auto presetAt = chunk.find ("\"preset\"");
    const auto deep = std::string (100000, '[') + std::string (100000, ']');
    for (const auto& nested : { std::string (2000, '[') + std::string (2000, ']'), "['\"', " + deep + "]", "[\"'\", " + deep + "]" })
        damaged.push_back (chunk.substr (0, presetAt) + "\"x\": " + nested + ", " + chunk.substr (presetAt));
    for (const auto& bytes : damaged)
    {
        auto fresh = createInstance (48000.0, 512, error);
        ASSERT_NE (fresh, nullptr) << error;
        prepareAndReadLatency (*fresh, 48000.0, 512);
        restoreComponentState (*fresh, juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));
        const auto params = chunkParams (pluginChunkOf (*fresh));
        for (const char* id : { "key", "scale", "strength", "speed", "output", "bypass_fx", "bypass_echo" })
            EXPECT_EQ ((double) params[id], (double) expected[id]) << id << " after " << bytes.size() << " bytes";
    }
}

// A remote configuration stored in the settings whose footer messages hide 100,000 levels behind a
// lone minus sign: every instance starts and plays.
TEST (Vst3BundleState, AStoredFooterMessageTrickStartsCleanly)
{
    const auto settings = useFreshSettings ("kestrunel-footer-trick-");
    auto* entries = new juce::DynamicObject();
    juce::var entriesVar (entries);
    entries->setProperty ("kestrunel_footer_messages", "[-\", " + juce::String::repeatedString ("[", 100000));
    juce::PropertiesFile::Options options;
    juce::PropertiesFile file (settings.getChildFile ("settings.xml"), options);
    for (const char* key : { "remote_config", "mock_remote_config" })
        file.setValue (key, juce::JSON::toString (entriesVar, true));
    ASSERT_TRUE (file.save());
    for (int i = 0; i < 2; ++i)
    {
        juce::String error;
        auto plugin = createInstance (48000.0, 512, error);
        ASSERT_NE (plugin, nullptr) << error;
        prepareAndReadLatency (*plugin, 48000.0, 512);
        EXPECT_TRUE (pluginChunkOf (*plugin).startsWith ("{\"kestrunel_state\": 1"));
    }
    settings.deleteRecursively();
}

TEST (Vst3BundleState, MidiControlChangesSetKeyAndScale)
{
    juce::String error;
    auto plugin = createInstance (48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;
    prepareAndReadLatency (*plugin, 48000.0, 512);

    // The host turns control changes into the plug-in's MIDI-mapping parameters, which the
    // wrapper hands back to the processor as control changes. The state shows what they set,
    // and the host's own Key and Scale show it too once the plug-in has announced the edit from
    // its message thread (JUCE's host, like others, takes a block's output values only into the
    // edit controller).
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::controllerEvent (10, 102, 5), 0);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 103, 20), 10);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 90), 20);
    buffer.clear();
    plugin->processBlock (buffer, midi);
    const auto params = chunkParams (pluginChunkOf (*plugin));
    EXPECT_EQ ((double) params["key"], 5.0);
    EXPECT_EQ ((double) params["scale"], 14.0);
    EXPECT_EQ ((double) params["output"], 0.0);

    const auto until = juce::Time::getMillisecondCounter() + 3000;
    while (juce::Time::getMillisecondCounter() < until && plugin->getParameters()[1]->getCurrentValueAsText() != "Just Intonation Minor")
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_EQ (plugin->getParameters()[0]->getCurrentValueAsText(), "F");
    EXPECT_EQ (plugin->getParameters()[1]->getCurrentValueAsText(), "Just Intonation Minor");
    EXPECT_NEAR (plugin->getParameters()[0]->getValue(), 5.0f / 11.0f, 1e-6f);
    // The next block carries the host's values back unchanged.
    plugin->processBlock (buffer, midi = {});
    const auto after = chunkParams (pluginChunkOf (*plugin));
    EXPECT_EQ ((double) after["key"], 5.0);
    EXPECT_EQ ((double) after["scale"], 14.0);
}

// A Key and Scale moved by MIDI control changes reach the host's own parameters by the time the
// host saves, without the host serving the plug-in's message thread in between: what the host
// then shows is what the saved state holds. The moves come as control changes in the block's
// MIDI and as the controller's MIDI-mapping parameters that a host automates ("MIDI CC 0|102").
TEST (Vst3BundleState, HostSeesTheKeyAndScaleThatMidiMovedWhenItSaves)
{
    struct Case
    {
        const char* how;
        int key, scale;
        bool throughParameters;
    };
    for (const auto c : { Case { "control changes in the block", 7, 4, false },
                          Case { "MIDI-mapping parameters", 11, 9, true },
                          Case { "control changes beyond the last choice", 11, 14, false } })
    {
        SCOPED_TRACE (c.how);
        juce::String error;
        auto plugin = createInstance (48000.0, 512, error);
        ASSERT_NE (plugin, nullptr) << error;
        prepareAndReadLatency (*plugin, 48000.0, 512);
        const auto& params = plugin->getParameters();
        ASSERT_EQ (params[0]->getCurrentValueAsText(), "C");

        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        if (c.throughParameters)
        {
            int found = 0;
            for (auto* p : params)
                for (const auto& [name, value] : { std::pair<juce::String, int> { "MIDI CC 0|102", c.key }, { "MIDI CC 0|103", c.scale } })
                    if (p->getName (100) == name)
                    {
                        p->setValue ((value + 0.5f) / 128.0f); // the wrapper reads value * 128
                        ++found;
                    }
            ASSERT_EQ (found, 2);
        }
        else
        {
            midi.addEvent (juce::MidiMessage::controllerEvent (3, 102, c.key == 11 ? 127 : c.key), 0);
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 103, c.scale == 14 ? 90 : c.scale), 100);
        }
        plugin->processBlock (buffer, midi);

        const auto saved = chunkParams (pluginChunkOf (*plugin));
        EXPECT_EQ ((int) saved["key"], c.key);
        EXPECT_EQ ((int) saved["scale"], c.scale);
        EXPECT_EQ (juce::roundToInt (params[0]->getValue() * 11.0f), (int) saved["key"]) << "the host's Key";
        EXPECT_EQ (juce::roundToInt (params[1]->getValue() * 14.0f), (int) saved["scale"]) << "the host's Scale";

        // The next block carries the host's values back; they change nothing.
        plugin->processBlock (buffer, midi = {});
        const auto again = chunkParams (pluginChunkOf (*plugin));
        EXPECT_EQ ((int) again["key"], c.key);
        EXPECT_EQ ((int) again["scale"], c.scale);
        plugin->releaseResources();
    }
}
