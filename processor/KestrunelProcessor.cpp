#include "KestrunelProcessor.h"

namespace Kestrunel
{
namespace
{
constexpr int editorWidth = 760;
constexpr int editorHeight = 480;

/** Placeholder window content until the full editor is in place. */
class PlainEditor : public juce::AudioProcessorEditor
{
public:
    explicit PlainEditor (KestrunelProcessor& p) : juce::AudioProcessorEditor (p)
    {
        setSize (editorWidth, editorHeight);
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

KestrunelProcessor::KestrunelProcessor() : juce::AudioProcessor (makeBusesProperties()) {}

KestrunelProcessor::~KestrunelProcessor() = default;

const juce::String KestrunelProcessor::getName() const { return JucePlugin_Name; }

void KestrunelProcessor::prepareToPlay (double, int) {}

void KestrunelProcessor::releaseResources() {}

bool KestrunelProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
        && (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo());
}

void KestrunelProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    // A mono input reaches both output channels.
    if (getTotalNumInputChannels() == 1 && buffer.getNumChannels() > 1)
        buffer.copyFrom (1, 0, buffer, 0, 0, buffer.getNumSamples());
}

juce::AudioProcessorEditor* KestrunelProcessor::createEditor() { return new PlainEditor (*this); }

void KestrunelProcessor::getStateInformation (juce::MemoryBlock&) {}

void KestrunelProcessor::setStateInformation (const void*, int) {}
} // namespace Kestrunel

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new Kestrunel::KestrunelProcessor();
}
