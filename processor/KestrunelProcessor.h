#pragma once

#include "EngineControls.h"
#include "EngineHost.h"
#include "ParameterLayout.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

namespace Kestrunel
{
class Analytics;

/** The audio processor shared by the VST3 plug-in and the standalone program. */
class KestrunelProcessor : public juce::AudioProcessor,
                           private juce::Timer,
                           public juce::ChangeBroadcaster
{
public:
    KestrunelProcessor();
    ~KestrunelProcessor() override;

    static BusesProperties makeBusesProperties();

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    const juce::String getName() const override;
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    juce::AudioProcessorValueTreeState& getParameterTree() { return parameters; }
    const ParameterRefs& getParameterRefs() const { return parameterRefs; }

    /** The host's transport was playing at the last block (relaxed read on the message thread). */
    bool isHostPlaying() const { return hostPlaying.load (std::memory_order_relaxed); }

    /** Analytics of a preparation: "session_start" on this processor's first, "engine_init"
        whenever the rate or block size differs from the last one reported. */
    void reportEngineInit (double sampleRate, int blockSize);

    /** Reads MIDI control changes 102 (key) and 103 (scale) on any channel into the parameters. */
    void applyMidiControl (const juce::MidiBuffer& midi);

    /** The host's musical position for this block; also records whether the host is playing. */
    BeatInfo readBeatInfo();

    /** The engine host: meters, clip flag, detected pitch and latency for the editor and tests. */
    EngineHost& getEngineHost() noexcept { return engineHost; }
    bool isPrepared() const noexcept { return prepared.load(); }

    /** The editor's logical content size, kept per processor (message thread only). */
    int editorWidth = 760;
    int editorHeight = 480;

private:
    void timerCallback() override;

    juce::AudioProcessorValueTreeState parameters;
    ParameterRefs parameterRefs;
    EngineHost engineHost;
    std::shared_ptr<Analytics> analytics;
    bool startReported = false;
    double lastReportedSampleRate = 0.0;
    int lastReportedBlockSize = 0;
    std::atomic<bool> hostPlaying { false };
    std::atomic<bool> prepared { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestrunelProcessor)
};
} // namespace Kestrunel
