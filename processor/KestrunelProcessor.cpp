#include "KestrunelProcessor.h"

#include "services/Analytics.h"
#include "services/ServiceSupport.h"
#include "services/SharedInstance.h"

namespace Kestrunel
{
namespace
{
/** Placeholder window content until the full editor is in place. */
class PlainEditor : public juce::AudioProcessorEditor
{
public:
    explicit PlainEditor (KestrunelProcessor& p) : juce::AudioProcessorEditor (p)
    {
        setSize (p.editorWidth, p.editorHeight);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff15161a)); }
};
} // namespace

juce::AudioProcessor::BusesProperties KestrunelProcessor::makeBusesProperties()
{
    return BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

KestrunelProcessor::KestrunelProcessor()
    : juce::AudioProcessor (makeBusesProperties()),
      parameters (*this, nullptr, "KestrunelState", createParameterLayout()),
      parameterRefs (parameters),
      analytics (SharedInstance<Analytics>::get())
{
    // Presets the audio thread has finished with are freed here, on the message thread.
    startTimer (250);
}

KestrunelProcessor::~KestrunelProcessor()
{
    stopTimer();
}

void KestrunelProcessor::timerCallback() { engineHost.freeRetiredPresets(); }

const juce::String KestrunelProcessor::getName() const { return JucePlugin_Name; }

void KestrunelProcessor::reportEngineInit (double sampleRate, int blockSize)
{
    if (! startReported)
    {
        startReported = true;
        const bool standalone = wrapperType == wrapperType_Standalone;
        analytics->setHostInfo (getWrapperTypeDescription (wrapperType),
                                standalone ? juce::String ("Standalone") : juce::String (juce::PluginHostType().getHostDescription()));
        juce::NamedValueSet properties;
        properties.set ("os_type", juce::SystemStats::getOperatingSystemName());
        properties.set ("locale", requestLanguage());
        properties.set ("region", requestRegion());
        properties.set ("device_description", "Linux (Desktop)");
        properties.set ("build_num", 6);
        analytics->track ("session_start", properties);
    }

    if (sampleRate != lastReportedSampleRate || blockSize != lastReportedBlockSize)
    {
        lastReportedSampleRate = sampleRate;
        lastReportedBlockSize = blockSize;
        juce::NamedValueSet properties;
        properties.set ("sample_rate", sampleRate);
        properties.set ("buffer_size", blockSize);
        analytics->track ("engine_init", properties);
    }
}

void KestrunelProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    reportEngineInit (sampleRate, samplesPerBlock);
    engineHost.prepare (sampleRate, samplesPerBlock, getTotalNumInputChannels());
    if (engineHost.getEngineRate() > 0)
        engineHost.installEngine (EngineInstance::create (engineHost.getEngineRate(), engineHost.getEngineBlockSize()));
    if (engineHost.getLatency() != getLatencySamples())
        setLatencySamples (engineHost.getLatency());
    prepared = true;
}

void KestrunelProcessor::releaseResources() {}

bool KestrunelProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
        && (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo());
}

void KestrunelProcessor::applyMidiControl (const juce::MidiBuffer& midi)
{
    for (const auto event : midi)
    {
        const auto* data = event.data;
        if (event.numBytes < 3 || (data[0] & 0xf0) != 0xb0)
            continue;
        const int controller = data[1];
        const int value = data[2];
        if (controller == 102)
            parameterRefs.setKey (juce::jmin (value, numKeys - 1));
        else if (controller == 103)
            parameterRefs.setScale (juce::jmin (value, numScales - 1));
    }
}

BeatInfo KestrunelProcessor::readBeatInfo()
{
    BeatInfo beat;
    auto* playHead = getPlayHead();
    if (playHead == nullptr)
        return beat;
    const auto position = playHead->getPosition();
    if (! position.hasValue())
        return beat;
    hostPlaying.store (position->getIsPlaying(), std::memory_order_relaxed);
    if (const auto ppq = position->getPpqPosition())
    {
        beat.valid = true;
        beat.positionBeats = *ppq;
        beat.tempo = position->getBpm().orFallback (120.0);
    }
    return beat;
}

void KestrunelProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    applyMidiControl (midi);
    const auto controls = EngineControls::fromParameters (parameterRefs);
    const auto beat = readBeatInfo();
    engineHost.process (buffer, controls, beat);
}

void KestrunelProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    engineHost.processBypassed (buffer);
}

juce::AudioProcessorEditor* KestrunelProcessor::createEditor() { return new PlainEditor (*this); }

void KestrunelProcessor::getStateInformation (juce::MemoryBlock&) {}

void KestrunelProcessor::setStateInformation (const void*, int) {}
} // namespace Kestrunel

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new Kestrunel::KestrunelProcessor();
}
