#pragma once

#include "EngineControls.h"
#include "EngineHost.h"
#include "ParameterLayout.h"
#include "PresetInfo.h"
#include "PresetValidator.h"

#include "services/WorkerThreads.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace Kestrunel
{
class AccountService;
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

    /** The process-wide account service that this processor holds (the editor reaches it here). */
    AccountService& getAccount() const { return *account; }

    /** The host's transport was playing at the last block (relaxed read on the message thread). */
    bool isHostPlaying() const { return hostPlaying.load (std::memory_order_relaxed); }

    /** Analytics of a preparation: "session_start" on this processor's first, "engine_init"
        whenever the rate or block size differs from the last one reported. */
    void reportEngineInit (double sampleRate, int samplesPerBlock);

    /** Reads MIDI control changes 102 (key) and 103 (scale) on any channel into the parameters. */
    void applyMidiControl (const juce::MidiBuffer& midi);
    /** Tells the host, as an edit of Key and Scale, that MIDI control changes moved them since
        the last call: on the message thread (the processor's timer) and on the host's thread as
        it saves the state, where the VST3 layer hands the edit to the host's edit controller and
        component handler. One announcement runs at a time: the message thread waits for a
        save's; a save goes on without announcing while the message thread announces or a user
        edits Key or Scale. A call made inside such an edit's call into the host on the same
        thread (a host that saves in its endEdit) returns at once: the edit under way, or the next
        announcement, tells the host what it would have. A control change that arrives while the
        host hears of the previous one wins: the announcement goes again with the value the
        control change set. No other lock of ours is held while the host is called. */
    void announceMidiKeyAndScale();

    /** The host's musical position for this block; also records whether the host is playing. */
    BeatInfo readBeatInfo();

    /** The engine host: meters, clip flag, detected pitch and latency for the editor and tests. */
    EngineHost& getEngineHost() noexcept { return engineHost; }
    bool isPrepared() const noexcept { return prepared.load(); }

    //==============================================================================
    // Presets (message thread unless said otherwise)

    /** Makes a preset current once it expands and validates; its engine is built on the preset
        loader. Returns the check that refused it, or status 0. */
    PresetCheck loadPreset (const PresetInfo& info);
    /** A copy of the current preset (any thread). */
    PresetInfo getCurrentPreset() const;
    /** Takes over the identifier, name and file of info; the preset data stays. */
    void setCurrentPresetIdentity (const PresetInfo& info);
    /** The current sound as preset JSON text, empty when it cannot be written. */
    juce::String renderCurrentPresetData();
    /** Whether Strength, Speed or a bypass switch differs from the loaded preset's own value. */
    bool isModifiedFromSnapshot() const;
    /** Makes snapshot the loaded preset's knob values and sets Strength, Speed and the five
        bypass switches to them; with gesture the host records a user edit. Message thread or
        the host's thread. */
    void applyKnobSnapshot (const KnobSnapshot& snapshot, bool gesture);
    /** The loaded preset's knob values and whether they belong to the current preset (any thread). */
    KnobSnapshot getKnobSnapshot() const;
    bool isSnapshotValid() const;
    /** As the window opens, on the message thread: while no engine runs and the current preset's knob
        values are not known yet (the first sound, a restored one, a load on its way), reads them
        now at 48000 Hz and 512-sample blocks: the snapshot takes them, and the knobs too while
        they wait for them (as the first preparation would set them), without host gestures. */
    void readKnobsWithoutEngine();
    /** Queues a load of info on the preset loader. While no engine runs, the loader reads only
        the preset's knob values (at 48000 Hz and 512-sample blocks) for the parameters, and the
        next prepareToPlay builds the engine for it. */
    void loadPresetAsync (const PresetInfo& info);
    /** Why the last preset could not be built, empty when it could; a change message announces
        it. After a load the current preset goes back to the one still playing; after a
        preparation (which plays the first starter) or a state restore it stays. */
    juce::String getLoadFailure() const;

    /** The preset parsed for an engine at rate and block, its knob values in snapshot; null
        when it cannot be read or no engine runs at that rate (any thread). */
    static std::unique_ptr<PendingPreset> parsePresetForEngine (const PresetInfo& info, int rate, int block,
                                                                KnobSnapshot& snapshot);
    /** A ready engine at the engine host's rate with info applied, or null with the reason in check. */
    std::unique_ptr<EngineInstance> buildEngineForPreset (const PresetInfo& info, PresetCheck& check);

    /** Moved by every queued load, preparation and state restore; a load result applies only
        while it still holds its own value. */
    int getLoadGeneration() const noexcept { return loadGeneration.load(); }
    /** Loads queued or running on the preset loader. */
    int getNumQueuedLoads() const;

    static constexpr int loaderWaitMs = 10000;
    /** How long a state restore waits for knob values being written on the message thread. */
    static constexpr int knobWriterWaitMs = 1000;

    /** The editor's logical content size, kept per processor (message thread only). */
    int editorWidth = 760;
    int editorHeight = 480;

private:
    void timerCallback() override;
    /** Queues the preset loader's job for info with generation: it parses the preset and reads
        its knob values, for the engine or (without one) for the parameters alone. */
    void queueLoad (const PresetInfo& info, int generation, bool forEngine, bool gesture);
    /** Message thread: a load result, or a failed load when pending is null. Without an engine
        the knobs take the values while a reload is pending (with gesture, a user's load), and
        otherwise only the snapshot does. */
    void receiveLoadResult (const PresetInfo& info, std::unique_ptr<PendingPreset> pending,
                            const KnobSnapshot& snapshot, const KnobSnapshot& knobsAtRequest, int generation,
                            const juce::String& failure, bool forEngine, bool gesture);
    /** Before a state is written on the message thread: a Key or Scale that MIDI moved and knob
        values a preparation handed over reach the parameters and the host first, so that the
        host's parameters read what the state holds. */
    void bringParametersUpToDate();
    /** Takes the knob write lock, waiting up to knobWriterWaitMs; false when it could not. */
    bool enterKnobWriteLock();
    /** Makes snapshot the loaded preset's knob values and sets each knob to it that still holds
        its value in knobsBefore (taken when the preset was asked for). */
    void applyLoadedKnobs (const KnobSnapshot& snapshot, const KnobSnapshot& knobsBefore, bool gesture);
    /** Strength, Speed and the bypass switches as they stand (any thread). */
    KnobSnapshot liveKnobs() const;
    /** The knob values the engine plays: the live ones, merged with the last preparation's until
        the message thread has set the parameters to those (any thread). */
    KnobSnapshot knobsThatPlay() const;
    /** Message thread: sets the parameters to the knob values the last preparation handed over,
        while its offer stands; returns whether it did. */
    bool setParametersToHandedOverKnobs();
    /** The engine host's rate and block size, or 48000 Hz and 512 samples while it has none. */
    std::pair<int, int> renderRateAndBlock() const;
    static std::unique_ptr<PendingPreset> parseForEngine (const PresetInfo& info, int rate, int block,
                                                          KnobSnapshot& snapshot, PresetCheck& check);
    /** Records the preset whose engine now plays (and failure as the load report); returns and
        clears reload pending. */
    bool startPlaying (const PresetInfo& preset, const KnobSnapshot& snapshot, const juce::String& failure);
    /** The loaded preset's knob values, now valid, without touching the parameters. */
    void storeKnobSnapshot (const KnobSnapshot& snapshot);

    class LoadResultMessage;
    class SnapshotMessage;

    juce::AudioProcessorValueTreeState parameters;
    ParameterRefs parameterRefs;
    EngineHost engineHost;
    // The process-wide services; analytics is released before the account.
    std::shared_ptr<AccountService> account;
    std::shared_ptr<Analytics> analytics;
    bool startReported = false;
    double lastReportedSampleRate = 0.0;
    int lastReportedBlockSize = 0;
    std::atomic<bool> hostPlaying { false };
    std::atomic<bool> prepared { false };
    // Moves of the Key (0) or Scale (1) by MIDI, counted on the audio thread with the index the
    // last control change set (kept apart from the parameter, which the host may write meanwhile),
    // and how many of them the message thread has announced to the host.
    struct MidiMoves
    {
        std::atomic<juce::uint32> moves { 0 };
        std::atomic<int> index { 0 };
        std::atomic<juce::uint32> announced { 0 };
    };
    std::array<MidiMoves, 2> midiMoves;
    // Held by an announcement and by a user's edit of Key or Scale (ParameterRefs::chooseByUser).
    KeyScaleEditLock announceLock;

    // The preset lock guards the current preset, the knob snapshot and what goes with them.
    // It is held only to copy or assign them.
    juce::CriticalSection presetLock;
    PresetInfo currentPreset;
    bool reloadPending = true;
    // The knobs when the reload was asked for: the reload leaves those moved since as they are.
    KnobSnapshot reloadKnobsBefore;
    KnobSnapshot knobSnapshot;
    bool snapshotValid = false;
    // The preset whose engine plays and its knob values: what a failed load returns to.
    PresetInfo playingPreset;
    KnobSnapshot playingSnapshot;
    bool playingKnown = false;
    juce::String loadFailure;

    std::atomic<int> loadGeneration { 0 };
    // The message thread's writes to the parameters (a load result and a preparation's hand-over,
    // which check loadGeneration) happen under this lock; a state restore moves the generation
    // and writes its values under it, so nothing older lands after.
    juce::CriticalSection knobWriteLock;
    KnobHandOver knobHandOver;
    std::unique_ptr<WorkerThreads> presetLoader;

    JUCE_DECLARE_WEAK_REFERENCEABLE (KestrunelProcessor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestrunelProcessor)
};
} // namespace Kestrunel
