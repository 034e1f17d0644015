#include "KestrunelProcessor.h"
#include "BuiltInPresets.h"

#include "services/AccountService.h"
#include "services/Analytics.h"
#include "services/ServiceSupport.h"
#include "services/SharedInstance.h"

#include <cmath>
#include <utility>

namespace Kestrunel
{
namespace
{
/** The words for a preset the engine could not take. */
juce::String failureText (const PresetCheck& check)
{
    if (check.message.isNotEmpty())
        return check.message;
    if (check.status == 2)
        return "needs a newer version of Kestrunel";
    return "The engine couldn't read the preset";
}

} // namespace

/** A parsed preset (or the reason it failed) on its way from the preset loader to the message
    thread. The preset is freed with the message unless the processor takes it. */
class KestrunelProcessor::LoadResultMessage : public juce::CallbackMessage
{
public:
    LoadResultMessage (juce::WeakReference<KestrunelProcessor> p, PresetInfo i, std::unique_ptr<PendingPreset> pe,
                       const KnobSnapshot& s, const KnobSnapshot& k, int g, juce::String f, bool e, bool ge)
        : processor (std::move (p)), info (std::move (i)), pending (std::move (pe)), snapshot (s), knobsAtRequest (k),
          generation (g), failure (std::move (f)), forEngine (e), gesture (ge)
    {
    }

    void messageCallback() override
    {
        if (auto* p = processor.get())
            p->receiveLoadResult (info, std::move (pending), snapshot, knobsAtRequest, generation, failure, forEngine,
                                  gesture);
    }

private:
    juce::WeakReference<KestrunelProcessor> processor;
    PresetInfo info;
    std::unique_ptr<PendingPreset> pending;
    KnobSnapshot snapshot, knobsAtRequest;
    int generation;
    juce::String failure;
    bool forEngine, gesture;
};

/** The knob values of the engine a preparation built, for the message thread. */
class KestrunelProcessor::SnapshotMessage : public juce::CallbackMessage
{
public:
    SnapshotMessage (juce::WeakReference<KestrunelProcessor> p, const KnobSnapshot& s, int g, bool r)
        : processor (std::move (p)), snapshot (s), generation (g), reload (r)
    {
    }

    void messageCallback() override
    {
        auto* p = processor.get();
        if (p == nullptr)
            return;
        {
            const juce::ScopedLock lock (p->knobWriteLock);
            if (p->loadGeneration.load() != generation)
                return;
            if (reload)
                p->setParametersToHandedOverKnobs();
            else
                p->storeKnobSnapshot (snapshot);
        }
        p->sendChangeMessage();
    }

private:
    juce::WeakReference<KestrunelProcessor> processor;
    KnobSnapshot snapshot;
    int generation;
    bool reload;
};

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
      account (SharedInstance<AccountService>::get()),
      analytics (SharedInstance<Analytics>::get()),
      currentPreset (makeStarterPresets().getFirst())
{
    reloadKnobsBefore = liveKnobs();
    parameterRefs.keyScaleEditLock = &announceLock;
    // The weak-reference master exists before the host's thread or the loader asks for one.
    juce::WeakReference<KestrunelProcessor> self (this);
    presetLoader = std::make_unique<WorkerThreads> ("Kestrunel preset loader", 1);
    // Presets the audio thread has finished with are freed here, on the message thread.
    startTimer (250);
}

KestrunelProcessor::~KestrunelProcessor()
{
    stopTimer();
    // A load in progress runs to its end (a parse and an engine's creation): the loader's thread
    // is waited for, never stopped by force.
    presetLoader->cancelAll();
    // Messages still on their way find no processor.
    masterReference.clear();
    presetLoader.reset();
}

void KestrunelProcessor::timerCallback()
{
    engineHost.freeRetiredPresets();
    announceMidiKeyAndScale();
    // The latency grows on the audio thread when the standalone program's device changes its
    // block size while it runs; the host hears of it here.
    if (engineHost.takeLatencyChange() && engineHost.getLatency() != getLatencySamples())
        setLatencySamples (engineHost.getLatency());
}

const juce::String KestrunelProcessor::getName() const { return JucePlugin_Name; }

void KestrunelProcessor::reportEngineInit (double sampleRate, int samplesPerBlock)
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

    if (sampleRate != lastReportedSampleRate || samplesPerBlock != lastReportedBlockSize)
    {
        lastReportedSampleRate = sampleRate;
        lastReportedBlockSize = samplesPerBlock;
        juce::NamedValueSet properties;
        properties.set ("sample_rate", sampleRate);
        properties.set ("buffer_size", samplesPerBlock);
        analytics->track ("engine_init", properties);
    }
}

void KestrunelProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    reportEngineInit (sampleRate, samplesPerBlock);
    // Knob values the last preparation handed over but the message thread has not set yet go to
    // this preparation's engine instead: the reload they carry is not done.
    const bool handOverUnapplied = knobHandOver.isOffered (loadGeneration.load());
    ++loadGeneration;
    presetLoader->cancelAll (loaderWaitMs);
    // The standalone program's audio device hands every block at the prepared size; a plug-in
    // host may hand any size.
    engineHost.prepare (sampleRate, samplesPerBlock, getTotalNumInputChannels(),
                        wrapperType == wrapperType_Standalone ? EngineHost::HostBlocks::fixedSize
                                                              : EngineHost::HostBlocks::mayVary);
    {
        const juce::ScopedLock lock (presetLock);
        playingKnown = false;
    }

    if (engineHost.getEngineRate() > 0)
    {
        PresetInfo playing = getCurrentPreset();
        PresetCheck check;
        auto engine = buildEngineForPreset (playing, check);
        const bool fellBack = engine == nullptr;
        if (fellBack)
        {
            playing = makeStarterPresets().getFirst();
            PresetCheck starterCheck;
            engine = buildEngineForPreset (playing, starterCheck);
        }

        if (engine != nullptr)
        {
            const auto snapshot = engine->getKnobSnapshot();
            const int generation = loadGeneration.load();
            const auto knobsBefore = [this]
            {
                const juce::ScopedLock lock (presetLock);
                return reloadKnobsBefore;
            }();
            const bool reload = startPlaying (playing, snapshot, fellBack ? failureText (check) : juce::String())
                                || handOverUnapplied;
            // The engine plays the sound's own knob values from its first block, whenever the
            // message thread gets to set the parameters to them.
            if (reload)
                knobHandOver.offer (snapshot, knobsBefore, generation);
            (new SnapshotMessage (this, snapshot, generation, reload))->post();
        }
        engineHost.installEngine (std::move (engine));
    }

    if (engineHost.getLatency() != getLatencySamples())
        setLatencySamples (engineHost.getLatency());
    prepared = true;
}

void KestrunelProcessor::releaseResources() {}

bool KestrunelProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // As a VST3 the input stays stereo. Some hosts (Ardour 7) ask for a mono input on a mono
    // track and then still hand over the two channels the default bus had; JUCE's wrapper takes
    // such a block for a broken one and processes silence instead. Refused, the host keeps the
    // stereo bus and feeds the track to its first channel, which is where the voice is read.
    const auto in = layouts.getMainInputChannelSet();
    const bool monoInput = in == juce::AudioChannelSet::mono() && wrapperType != wrapperType_VST3;
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
        && (monoInput || in == juce::AudioChannelSet::stereo());
}

void KestrunelProcessor::applyMidiControl (const juce::MidiBuffer& midi)
{
    for (const auto event : midi)
    {
        const auto* data = event.data;
        if (event.numBytes < 3 || (data[0] & 0xf0) != 0xb0)
            continue;
        const int controller = data[1];
        if (controller != 102 && controller != 103)
            continue;
        const bool key = controller == 102;
        auto& moved = midiMoves[key ? 0 : 1];
        const int index = juce::jmin ((int) data[2], (key ? numKeys : numScales) - 1);
        if (index == (key ? parameterRefs.getKey() : parameterRefs.getScale()))
            continue;
        // Kept and counted before the parameter is written: an announcement under way sees the
        // move as soon as the parameter can hold it, whoever else writes the parameter meanwhile.
        moved.index.store (index, std::memory_order_relaxed);
        moved.moves.fetch_add (1, std::memory_order_release);
        if (key)
            parameterRefs.setKey (index);
        else
            parameterRefs.setScale (index);
    }
}

void KestrunelProcessor::announceMidiKeyAndScale()
{
    // A change made on the audio thread reaches a VST3 host only as an output value of that
    // block, which many hosts do not show; announced again here, as an edit, every host displays
    // it, and the host's edit controller holds it too.
    bool pending = false;
    for (const auto& moved : midiMoves)
        pending = pending || moved.moves.load (std::memory_order_acquire) != moved.announced.load();
    if (! pending)
        return;
    // A host that saves inside the endEdit of our own edit (an announcement's or a user's choice of
    // Key or Scale) calls in here on the thread that holds the lock: the pass under way goes again
    // for anything that moved meanwhile, and what is left waits for the next announcement.
    if (announceLock.isHeldByThisThread())
        return;
    // One announcement at a time. The message thread waits for a save's, which waits for nothing
    // of it; a host's thread that saves goes on without announcing while the message thread
    // announces, since that may be inside a call of the host's handler waiting for a lock the host
    // holds as it saves (and JUCE holds the parameter's listener lock meanwhile).
    const bool onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
    std::unique_lock<KeyScaleEditLock> oneAtATime (announceLock, std::defer_lock);
    if (onMessageThread)
        oneAtATime.lock();
    else if (! oneAtATime.try_lock())
        return;
    // No lock but this one is held while the host hears of the edit. The parameter may move
    // meanwhile, and then the announcement goes again: a control change that arrived while the host
    // heard of the previous value is announced with the index it set, written into the parameter
    // where anything else (a host that hands the older announced value back to the processor)
    // has written over it. A state restore wins over a control change it met, and any other value
    // written meanwhile is announced as the parameter holds it (the restore's own values also reach
    // the host as the restore writes them). A stream of control changes that overtakes every pass
    // is left to the next call.
    const int generation = loadGeneration.load();
    std::array<juce::uint32, 2> covered {};
    std::array<bool, 2> midiOvertook {};
    bool overtaken = true;
    constexpr int maxPasses = 8;
    for (int pass = 0; pass < maxPasses && overtaken; ++pass)
    {
        overtaken = false;
        for (size_t slot = 0; slot < midiMoves.size(); ++slot)
        {
            auto* parameter = slot == 0 ? parameterRefs.keyParameter : parameterRefs.scaleParameter;
            if (parameter == nullptr)
                continue;
            auto& moved = midiMoves[slot];
            covered[slot] = moved.moves.load (std::memory_order_acquire);
            const bool fromMidi = midiOvertook[slot] && loadGeneration.load() == generation;
            const float value = fromMidi ? parameter->convertTo0to1 ((float) moved.index.load (std::memory_order_relaxed))
                                         : parameter->getValue();
            parameter->beginChangeGesture();
            if (fromMidi && parameter->getValue() != value)
                parameter->setValueNotifyingHost (value);
            else
                parameter->sendValueChangedMessageToListeners (value);
            parameter->endChangeGesture();
            midiOvertook[slot] = midiOvertook[slot] || moved.moves.load (std::memory_order_acquire) != covered[slot];
            overtaken = overtaken || moved.moves.load (std::memory_order_acquire) != covered[slot] || parameter->getValue() != value;
        }
    }
    // Only the message thread's announcement counts as made. On the host's thread, as it saves,
    // the VST3 layer tells the host only when no other thread is inside a call of its handler,
    // which it does not wait for: the message thread announces the same values once more.
    if (! overtaken && onMessageThread)
        for (size_t slot = 0; slot < midiMoves.size(); ++slot)
            midiMoves[slot].announced.store (covered[slot]);
}

BeatInfo KestrunelProcessor::readBeatInfo()
{
    BeatInfo beat;
    auto* head = getPlayHead();
    if (head == nullptr)
        return beat;
    const auto position = head->getPosition();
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
    auto controls = EngineControls::fromParameters (parameterRefs);
    controls.setKnobs (knobsThatPlay());
    const auto beat = readBeatInfo();
    engineHost.process (buffer, controls, beat);
}

void KestrunelProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    engineHost.processBypassed (buffer);
}

//==============================================================================
PresetCheck KestrunelProcessor::loadPreset (const PresetInfo& info)
{
    PresetInfo copy = info;
    copy.data = expandEffectReference (info.data);
    if (copy.data.isEmpty())
    {
        PresetCheck missing;
        missing.status = 1;
        missing.engineVersion = 0;
        missing.message = "names a factory effect this version of Kestrunel doesn't have";
        return missing;
    }

    const auto check = validatePreset (copy.data);
    if (check.status != 0)
        return check;

    {
        const juce::ScopedLock lock (presetLock);
        currentPreset = copy;
        snapshotValid = false;
        loadFailure = {};
    }
    loadPresetAsync (copy);
    sendChangeMessage();
    return check;
}

void KestrunelProcessor::loadPresetAsync (const PresetInfo& info)
{
    // The knob values a preparation handed over reach the parameters first, as their message
    // would have set them: the load starts from the knobs that play.
    setParametersToHandedOverKnobs();
    const int generation = ++loadGeneration;
    const bool forEngine = prepared.load() && engineHost.getEngineRate() > 0;
    if (! forEngine)
    {
        // No engine runs yet (no audio device, or a host that has not prepared): the knobs take
        // the preset's values as soon as the loader has read them, and the next prepareToPlay
        // builds the engine for it.
        const juce::ScopedLock lock (presetLock);
        reloadPending = true;
        reloadKnobsBefore = liveKnobs();
    }

    queueLoad (info, generation, forEngine, true);
}

void KestrunelProcessor::queueLoad (const PresetInfo& info, int generation, bool forEngine, bool gesture)
{
    const auto [rate, block] = renderRateAndBlock();
    juce::WeakReference<KestrunelProcessor> self (this);
    presetLoader->add ([self, info, generation, rate = rate, block = block, forEngine, gesture, atRequest = liveKnobs()] (const WorkerThreads::StopTest&)
    {
        KnobSnapshot snapshot;
        PresetCheck check;
        auto pending = parseForEngine (info, rate, block, snapshot, check);
        const auto failure = pending != nullptr ? juce::String() : failureText (check);
        (new LoadResultMessage (self, info, std::move (pending), snapshot, atRequest, generation, failure, forEngine,
                                gesture))
            ->post();
    });
}

void KestrunelProcessor::receiveLoadResult (const PresetInfo& info, std::unique_ptr<PendingPreset> pending,
                                            const KnobSnapshot& snapshot, const KnobSnapshot& knobsAtRequest,
                                            int generation, const juce::String& failure, bool forEngine, bool gesture)
{
    const juce::ScopedLock writeLock (knobWriteLock);
    if (loadGeneration.load() != generation)
        return;

    if (pending == nullptr)
    {
        // The engine keeps the sound it has, so the current preset goes back to that sound's
        // preset and the editor learns why.
        {
            const juce::ScopedLock lock (presetLock);
            loadFailure = failure;
            if (playingKnown)
            {
                currentPreset = playingPreset;
                knobSnapshot = playingSnapshot;
                snapshotValid = true;
            }
        }
        sendChangeMessage();
        return;
    }

    if (! forEngine)
    {
        // The knobs take the preset's values when they wait for them (a load, the first sound, a
        // restore without parameters); the engine the next preparation builds plays the preset
        // and leaves them as they are then. A restored state's own values stay, and the snapshot
        // shows where they differ from the preset's.
        const bool reload = [this]
        {
            const juce::ScopedLock lock (presetLock);
            return std::exchange (reloadPending, false);
        }();
        if (reload)
            applyLoadedKnobs (snapshot, knobsAtRequest, gesture);
        else
            storeKnobSnapshot (snapshot);
        sendChangeMessage();
        return;
    }
    applyLoadedKnobs (snapshot, knobsAtRequest, gesture);
    startPlaying (info, snapshot, {}); // a prepared processor with a running loader has no reload pending
    sendChangeMessage();
    engineHost.postPendingPreset (std::move (pending));
}

std::unique_ptr<PendingPreset> KestrunelProcessor::parseForEngine (const PresetInfo& info, int rate, int block,
                                                                   KnobSnapshot& snapshot, PresetCheck& check)
{
    check = PresetCheck();
    auto pending = parsePendingPreset (info.data, check);
    if (pending == nullptr)
        return {};
    auto trial = EngineInstance::create (rate, block);
    if (trial == nullptr)
    {
        check.status = 1;
        check.message = "The engine couldn't start at this sample rate";
        return {};
    }
    // The trial engine only reads the knob values the preset implies.
    trial->applyPendingPreset (*pending);
    snapshot = trial->getKnobSnapshot();
    return pending;
}

std::unique_ptr<PendingPreset> KestrunelProcessor::parsePresetForEngine (const PresetInfo& info, int rate, int block,
                                                                         KnobSnapshot& snapshot)
{
    PresetCheck check;
    return parseForEngine (info, rate, block, snapshot, check);
}

std::unique_ptr<EngineInstance> KestrunelProcessor::buildEngineForPreset (const PresetInfo& info, PresetCheck& check)
{
    auto engine = EngineInstance::create (engineHost.getEngineRate(), engineHost.getEngineBlockSize());
    if (engine == nullptr)
        return {};
    PresetCheck local;
    local.status = 1;
    local.engineVersion = 0;
    if (auto pending = parsePendingPreset (info.data, local))
        engine->applyPendingPreset (*pending);
    check = local;
    if (check.status != 0)
        return {};
    return engine;
}

bool KestrunelProcessor::startPlaying (const PresetInfo& preset, const KnobSnapshot& snapshot,
                                       const juce::String& failure)
{
    const juce::ScopedLock lock (presetLock);
    playingPreset = preset;
    playingSnapshot = snapshot;
    playingKnown = true;
    loadFailure = failure;
    return std::exchange (reloadPending, false);
}

void KestrunelProcessor::storeKnobSnapshot (const KnobSnapshot& snapshot)
{
    const juce::ScopedLock lock (presetLock);
    knobSnapshot = snapshot;
    snapshotValid = true;
}

void KestrunelProcessor::applyKnobSnapshot (const KnobSnapshot& snapshot, bool gesture)
{
    applyLoadedKnobs (snapshot, liveKnobs(), gesture);
}

void KestrunelProcessor::applyLoadedKnobs (const KnobSnapshot& snapshot, const KnobSnapshot& knobsBefore, bool gesture)
{
    // A preset arrives a moment after it was asked for; a knob the user or the host's automation
    // moved in that moment keeps where it was put, and the preset marks it edited.
    storeKnobSnapshot (snapshot);
    const auto live = liveKnobs();
    const auto knobs = mergeLoadedKnobs (live, knobsBefore, snapshot);
    if (knobs.strength != live.strength)
        parameterRefs.setValue ("strength", knobs.strength, gesture);
    if (knobs.speed != live.speed)
        parameterRefs.setValue ("speed", knobs.speed, gesture);
    for (size_t slot = 0; slot < (size_t) numEffectSlots; ++slot)
        if (knobs.enabled[slot] != live.enabled[slot])
            parameterRefs.setValue (bypassParameterIds()[slot], knobs.enabled[slot] ? 0.0f : 1.0f, gesture);
}

void KestrunelProcessor::readKnobsWithoutEngine()
{
    if (prepared.load() && engineHost.getEngineRate() > 0)
        return; // the engine's preparation hands them over
    // Off the message thread (a VST3 host may ask for the window on a thread of its own before
    // the plug-in's messages run there) a parameter write would not reach the host's own
    // parameters; the first preparation hands the values over instead.
    if (! juce::MessageManager::existsAndIsCurrentThread())
        return;
    const juce::ScopedLock writeLock (knobWriteLock);
    PresetInfo preset;
    KnobSnapshot knobsBefore;
    bool reload = false;
    {
        const juce::ScopedLock lock (presetLock);
        if (snapshotValid)
            return;
        preset = currentPreset;
        knobsBefore = reloadKnobsBefore;
        reload = reloadPending;
    }
    const auto [rate, block] = renderRateAndBlock();
    KnobSnapshot snapshot;
    PresetCheck check;
    if (parseForEngine (preset, rate, block, snapshot, check) == nullptr)
        return;
    if (! reload)
    {
        storeKnobSnapshot (snapshot);
        return;
    }
    // As the first preparation would: the knobs take the sound's own values without a gesture,
    // and the engine built later leaves them as they are then.
    applyLoadedKnobs (snapshot, knobsBefore, false);
    const juce::ScopedLock lock (presetLock);
    reloadPending = false;
}

KnobSnapshot KestrunelProcessor::liveKnobs() const
{
    KnobSnapshot knobs;
    knobs.strength = parameterRefs.getStrength();
    knobs.speed = parameterRefs.getSpeed();
    for (int slot = 0; slot < numEffectSlots; ++slot)
        knobs.enabled[(size_t) slot] = ! parameterRefs.isBypassed (slot);
    return knobs;
}

bool KestrunelProcessor::setParametersToHandedOverKnobs()
{
    const juce::ScopedLock lock (knobWriteLock);
    const int generation = loadGeneration.load();
    KnobSnapshot loaded, before;
    if (! knobHandOver.read (generation, loaded, before))
        return false;
    applyLoadedKnobs (loaded, before, false);
    // The parameters now hold what the block function has played since the preparation.
    knobHandOver.withdraw (generation);
    return true;
}

KnobSnapshot KestrunelProcessor::knobsThatPlay() const
{
    return knobHandOver.resolve (liveKnobs(), loadGeneration.load());
}

KnobSnapshot KestrunelProcessor::getKnobSnapshot() const
{
    const juce::ScopedLock lock (presetLock);
    return knobSnapshot;
}

bool KestrunelProcessor::isSnapshotValid() const
{
    const juce::ScopedLock lock (presetLock);
    return snapshotValid;
}

juce::String KestrunelProcessor::getLoadFailure() const
{
    const juce::ScopedLock lock (presetLock);
    return loadFailure;
}

int KestrunelProcessor::getNumQueuedLoads() const { return presetLoader->getNumJobs(); }

bool KestrunelProcessor::isModifiedFromSnapshot() const
{
    KnobSnapshot snapshot;
    {
        const juce::ScopedLock lock (presetLock);
        if (! snapshotValid)
            return false;
        snapshot = knobSnapshot;
    }
    if (std::abs (parameterRefs.getStrength() - snapshot.strength) > 0.002f
        || std::abs (parameterRefs.getSpeed() - snapshot.speed) > 0.002f)
        return true;
    for (int slot = 0; slot < numEffectSlots; ++slot)
        if (parameterRefs.isBypassed (slot) == snapshot.enabled[(size_t) slot])
            return true;
    return false;
}

std::pair<int, int> KestrunelProcessor::renderRateAndBlock() const
{
    const int rate = engineHost.getEngineRate();
    const int block = engineHost.getEngineBlockSize();
    return { rate > 0 ? rate : 48000, block > 0 ? block : 512 };
}

juce::String KestrunelProcessor::renderCurrentPresetData()
{
    const auto [rate, block] = renderRateAndBlock();
    auto engine = EngineInstance::create (rate, block);
    if (engine == nullptr)
        return {};
    if (engine->loadPresetJson (getCurrentPreset().data).status != 0)
        return {};
    const auto knobs = knobsThatPlay();
    engine->setStrengthAndSpeed (knobs.strength, knobs.speed);
    for (int slot = 0; slot < numEffectSlots; ++slot)
        engine->setEffectEnabled (slot, knobs.enabled[(size_t) slot]);
    return engine->stateJson();
}

PresetInfo KestrunelProcessor::getCurrentPreset() const
{
    const juce::ScopedLock lock (presetLock);
    return currentPreset;
}

void KestrunelProcessor::setCurrentPresetIdentity (const PresetInfo& info)
{
    {
        const juce::ScopedLock lock (presetLock);
        currentPreset.id = info.id;
        currentPreset.name = info.name;
        currentPreset.file_path = info.file_path;
    }
    sendChangeMessage();
}

//==============================================================================
void KestrunelProcessor::bringParametersUpToDate()
{
    // A Key or Scale that MIDI moved is announced on the thread that saves: the message thread,
    // or the host's own thread, where the VST3 layer tells the host's edit controller and
    // component handler of it as the host saves. The knob values a preparation handed over are
    // written under knobWriteLock, which no call into the host may run under, so only the message
    // thread sets them now; elsewhere the state keeps the values that play.
    announceMidiKeyAndScale();
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager != nullptr && messageManager->isThisTheMessageThread())
        setParametersToHandedOverKnobs();
}

bool KestrunelProcessor::enterKnobWriteLock()
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) knobWriterWaitMs;
    while (! knobWriteLock.tryEnter())
    {
        // A message-thread writer inside a host call that waits for this thread: go on without it.
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::Thread::sleep (1);
    }
    return true;
}

void KestrunelProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The state holds what the host's parameters read: edits still on their way to the host
    // (a Key or Scale set by MIDI, a preparation's knob values) reach it first.
    bringParametersUpToDate();
    auto params = std::make_unique<juce::DynamicObject>();
    for (auto* parameter : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
        {
            const auto& range = ranged->getNormalisableRange();
            const float normalised = juce::jlimit (0.0f, 1.0f, ranged->getValue());
            const float plain = range.snapToLegalValue (range.convertFrom0to1 (normalised));
            params->setProperty (ranged->paramID, (double) plain);
        }
    if (knobHandOver.isOffered (loadGeneration.load()))
    {
        // The preparation's knob values are still on their way to the parameters (the message
        // thread did not come in time): the state keeps the sound that plays.
        const auto knobs = knobsThatPlay();
        params->setProperty ("strength", (double) knobs.strength);
        params->setProperty ("speed", (double) knobs.speed);
        for (size_t slot = 0; slot < (size_t) numEffectSlots; ++slot)
            params->setProperty (bypassParameterIds()[slot], knobs.enabled[slot] ? 0.0 : 1.0);
    }

    auto root = std::make_unique<juce::DynamicObject>();
    // The parameters come before the preset: a chunk cut short or damaged further on keeps them.
    root->setProperty ("kestrunel_state", 1);
    root->setProperty ("params", juce::var (params.release()));
    root->setProperty ("preset", presetInfoToVar (getCurrentPreset()));

    const auto text = toJsonText (juce::var (root.release()));
    destData.reset();
    destData.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

void KestrunelProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Host chunks come from project files: a flaw in one string costs that string, not the
    // project's parameters, and nesting is bounded before any recursive reader runs.
    const auto root = sizeInBytes > 0 ? parseStateChunk (data, (size_t) sizeInBytes) : juce::var();
    if (! root.isObject())
        return;
    const double version = root["kestrunel_state"];
    if (! (version >= 1.0))
        return;

    PresetInfo info = presetInfoFromVar (root["preset"]);
    if (info.data.isEmpty())
        info = makeStarterPresets().getFirst();

    // A load, a preparation's hand-over or a MIDI announcement on its way is overtaken by the
    // restored state: the generation moves before any value is written, and whatever the message
    // thread is writing finishes first.
    ++loadGeneration;
    const bool locked = enterKnobWriteLock();
    const juce::ScopeGuard unlock { [&] { if (locked) knobWriteLock.exit(); } };
    const auto& params = root["params"];
    if (auto* object = params.getDynamicObject())
        for (const auto& member : object->getProperties())
        {
            const double value = member.value;
            if (std::isfinite (value))
                parameterRefs.setValue (member.name.toString(), (float) value, false);
        }

    {
        const juce::ScopedLock lock (presetLock);
        currentPreset = info;
        reloadPending = ! params.isObject();
        reloadKnobsBefore = liveKnobs();
        snapshotValid = false;
        loadFailure = {};
    }

    const int rate = engineHost.getEngineRate();
    const int block = engineHost.getEngineBlockSize();
    if (prepared.load() && rate > 0)
    {
        KnobSnapshot snapshot;
        PresetCheck check;
        if (auto pending = parseForEngine (info, rate, block, snapshot, check))
        {
            if (startPlaying (info, snapshot, {}))
                applyKnobSnapshot (snapshot, false);
            else
                storeKnobSnapshot (snapshot);
            engineHost.postPendingPreset (std::move (pending));
        }
        else
        {
            // The stored preset stays current so that the project keeps it; the old sound plays.
            const juce::ScopedLock lock (presetLock);
            loadFailure = failureText (check);
        }
    }
    else
    {
        // No engine runs: the loader reads the preset's knob values for the snapshot (and, for a
        // state without parameters, for the knobs) as it does for a load.
        queueLoad (info, loadGeneration.load(), false, false);
    }
    sendChangeMessage();
}
} // namespace Kestrunel

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new Kestrunel::KestrunelProcessor();
}
