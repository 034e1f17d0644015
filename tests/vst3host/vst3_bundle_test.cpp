// The built VST3 bundle, loaded as a DAW loads it: its factory, its description, its buses and
// its audio path.
#include "plugin_host.h"
#include "alloc_counter.h"

#include <gtest/gtest.h>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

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

TEST (Vst3Bundle, StereoBusesWithMidiInAndMonoInputAllowed)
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
    EXPECT_TRUE (plugin->checkBusesLayoutSupported (mono));

    juce::AudioProcessor::BusesLayout monoOut;
    monoOut.inputBuses.add (juce::AudioChannelSet::stereo());
    monoOut.outputBuses.add (juce::AudioChannelSet::mono());
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (monoOut));
}

TEST (Vst3Bundle, AudioPassesThroughUnchanged)
{
    constexpr double rate = 44100.0;
    constexpr int blockSize = 480;
    juce::String error;
    auto plugin = createInstance (rate, blockSize, error);
    ASSERT_NE (plugin, nullptr) << error;
    plugin->prepareToPlay (rate, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize), expected (2, blockSize);
    juce::MidiBuffer midi;
    for (int block = 0; block < 50; ++block)
    {
        fillTestSignal (buffer, rate, block * blockSize);
        expected.makeCopyOf (buffer);
        plugin->processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_EQ (buffer.getSample (ch, i), expected.getSample (ch, i)) << "block " << block << " ch " << ch << " i " << i;
    }
    plugin->releaseResources();
}

// JUCE 7.0.5's VST3 wrapper copies a channel mapping on every block (one small allocation per
// block in the plug-in) and the hosting side may add its own; everything above that baseline
// would be the processor's. The baseline was measured with the processor passing audio through.
TEST (Vst3Bundle, ProcessingAllocatesNoMoreThanTheWrapperBaseline)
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
    plugin->processBlock (buffer, midi); // first block may set up lazily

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
    EXPECT_LE (allocations, (std::uint64_t) blocks * 1);
    EXPECT_LE (bytes, (std::uint64_t) blocks * 8);
}
