/*
 * Helpers that load the built VST3 binary through JUCE's hosting classes and drive it. The bundle
 * folder is derived from the binary path, scanned into a description, and then instantiated
 * through a format manager. Other helpers point the plug-in's settings at a fresh temporary folder
 * through an environment variable, and pump the message queue. They also wrap a raw chunk into the
 * host's XML state, build a preset chunk from a preset JSON file, and fill buffers with a
 * reproducible test signal.
 */
#include "plugin_host.h"

#include <cmath>
#include <cstdlib>

namespace juce
{
// Called with true, it returns false once no message is pending, so runMessagesFor's inner loop
// drains the queue before it sleeps.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace KestrunelHost
{
juce::File bundleFolder()
{
    // The binary sits in "<bundle>.vst3/Contents/x86_64-linux/<name>.so".
    return juce::File (KESTRUNEL_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
}

juce::PluginDescription describeBundle()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundleFolder().getFullPathName());
    // An empty description tells createInstance that the scan failed; when the scan succeeds, only
    // the first type found is used.
    if (found.isEmpty())
        return {};
    return *found.getFirst();
}

std::unique_ptr<juce::AudioPluginInstance> createInstance (double sampleRate, int blockSize, juce::String& error)
{
    juce::AudioPluginFormatManager manager;
    manager.addFormat (new juce::VST3PluginFormat());
    const auto description = describeBundle();
    if (description.fileOrIdentifier.isEmpty())
    {
        error = "the bundle did not scan";
        return {};
    }
    return manager.createPluginInstance (description, sampleRate, blockSize, error);
}

juce::File useFreshSettings (const juce::String& prefix)
{
    const auto settings = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getChildFile (prefix + juce::Uuid().toString());
    settings.createDirectory();
    settings.getChildFile ("settings.xml")
        .replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                          "  <VALUE name=\"first_run_seen\" val=\"1\"/>\n  <VALUE name=\"zoom_percent\" val=\"100\"/>\n"
                          "</PROPERTIES>\n");
    ::setenv ("KESTRUNEL_SETTINGS_DIR", settings.getFullPathName().toRawUTF8(), 1);
    return settings;
}

void runMessagesFor (int ms)
{
    // Draining and then sleeping 5 ms keeps the loop from spinning until ms milliseconds have
    // passed.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (juce::Time::getMillisecondCounter() < end)
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
        juce::Thread::sleep (5);
    }
}

void restoreComponentState (juce::AudioPluginInstance& plugin, const juce::String& chunk)
{
    juce::XmlElement state ("VST3PluginState");
    // The bytes are the chunk's UTF-8 without a terminating NUL.
    const juce::MemoryBlock bytes (chunk.toRawUTF8(), chunk.getNumBytesAsUTF8());
    // The base64 text under IComponent is the component state that pluginChunkOf later decodes.
    state.createNewChildElement ("IComponent")->addTextElement (bytes.toBase64Encoding());
    juce::MemoryBlock data;
    // copyXmlToBinary adds JUCE's binary header, which setStateInformation decodes back into this
    // XML.
    juce::AudioProcessor::copyXmlToBinary (state, data);
    plugin.setStateInformation (data.getData(), (int) data.getSize());
}

juce::String factoryPresetChunk (const juce::String& uid)
{
    // If the file is missing or is not JSON, document is void, and so are "name" and "data".
    const auto document = juce::JSON::parse (juce::File (KESTRUNEL_PRESETS_DIR).getChildFile (uid + ".json"));
    auto preset = std::make_unique<juce::DynamicObject>();
    preset->setProperty ("id", "factory/" + uid);
    preset->setProperty ("name", document["name"]);
    preset->setProperty ("source", "factory");
    preset->setProperty ("data", document);
    auto root = std::make_unique<juce::DynamicObject>();
    root->setProperty ("kestrunel_state", 1);
    root->setProperty ("preset", juce::var (preset.release()));
    // Passing true writes everything on one line, which gives the "{\"kestrunel_state\": 1" prefix
    // the tests check.
    return juce::JSON::toString (juce::var (root.release()), true);
}

int prepareAndReadLatency (juce::AudioPluginInstance& plugin, double rate, int blockSize, bool expectLatency)
{
    plugin.prepareToPlay (rate, blockSize);
    // When latency is expected, this waits up to 2000 ms for a nonzero value; otherwise it waits a
    // flat 200 ms.
    const auto until = juce::Time::getMillisecondCounter() + (expectLatency ? 2000u : 200u);
    while (juce::Time::getMillisecondCounter() < until && (! expectLatency || plugin.getLatencySamples() == 0))
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    // The knob values of the new engine reach the parameters through a posted message.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    return plugin.getLatencySamples();
}

void fillTestSignal (juce::AudioBuffer<float>& buffer, double sampleRate, int startSample)
{
    // Seeding with startSample makes each block's noise different yet reproducible.
    juce::Random random (12345 + startSample);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        // Channel 0 gets 220 Hz and channel 1 gets 440 Hz.
        const double hz = 220.0 * (ch + 1);
        auto* d = buffer.getWritePointer (ch);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            // Time counted from startSample keeps the tone's phase continuous across blocks.
            const double t = (startSample + i) / sampleRate;
            d[i] = (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * hz * t))
                   + 0.1f * (random.nextFloat() - 0.5f);
        }
    }
}
} // namespace KestrunelHost
