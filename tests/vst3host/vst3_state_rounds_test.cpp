// Host state saved and restored through the real VST3 bundle, round after round, the way a
// validating host drives it: the host moves parameters, plays blocks (some carrying MIDI control
// changes 102 and 103), prepares again or loads a preset, saves the state, moves every parameter
// again and restores the state. Whatever was under way, each of the ten parameters must then read
// what the host read when it saved, and the plug-in must hold the values its state holds.
#include "plugin_host.h"
#include "eventually.h"
#include "x11_errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

using namespace KestrunelHost;

namespace
{
constexpr int numPluginParameters = 10;

/** What the host reads for a parameter, on the parameter's steps when it has steps: a host that
    set a switch to 0.3 still shows 0.3, while the plug-in holds the switch off (0). */
float hostReading (const juce::AudioProcessorParameter& parameter)
{
    const float value = parameter.getValue();
    const int steps = parameter.getNumSteps();
    if (! parameter.isDiscrete() || steps < 2 || steps > 1000)
        return value;
    const float last = (float) (steps - 1);
    return std::floor (value * last + 0.5f) / last;
}

std::vector<float> hostReadings (juce::AudioPluginInstance& plugin)
{
    std::vector<float> readings;
    for (int i = 0; i < numPluginParameters; ++i)
        readings.push_back (hostReading (*plugin.getParameters()[i]));
    return readings;
}

/** The plug-in's own chunk inside the host's state (the wrapper's private block follows a NUL). */
juce::var pluginParamsOf (const juce::MemoryBlock& hostState)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (xml == nullptr || xml->getChildByName ("IComponent") == nullptr)
        return {};
    juce::MemoryBlock component;
    component.fromBase64Encoding (xml->getChildByName ("IComponent")->getAllSubText());
    const auto* bytes = static_cast<const char*> (component.getData());
    return juce::JSON::parse (juce::String::fromUTF8 (bytes, (int) strnlen (bytes, component.getSize())))["params"];
}

const char* const parameterIds[numPluginParameters] = { "key", "scale", "strength", "speed", "output",
                                                        "bypass_fx", "bypass_comp", "bypass_eq", "bypass_echo", "bypass_reverb" };

/** The first difference between two "params" objects, empty when they agree. */
juce::String paramsDifference (const juce::var& expected, const juce::var& actual)
{
    for (const char* id : parameterIds)
    {
        const double a = expected[id], b = actual[id];
        if (! expected.hasProperty (id) || ! actual.hasProperty (id) || std::abs (a - b) > 1.0e-4)
            return juce::String (id) + " " + juce::String (a) + " -> " + juce::String (b);
    }
    return {};
}

/** The first parameter whose reading differs from expected, empty when none does. */
juce::String readingsDifference (juce::AudioPluginInstance& plugin, const std::vector<float>& expected)
{
    const auto now = hostReadings (plugin);
    for (int i = 0; i < numPluginParameters; ++i)
        if (std::abs (now[(size_t) i] - expected[(size_t) i]) > 1.0e-3f)
            return plugin.getParameters()[i]->getName (100) + " expected " + juce::String (expected[(size_t) i], 5)
                 + ", read " + juce::String (now[(size_t) i], 5);
    return {};
}

void randomiseSome (juce::AudioPluginInstance& plugin, juce::Random& random, bool all)
{
    for (int i = 0; i < numPluginParameters; ++i)
        if (all || random.nextInt (3) == 0)
            plugin.getParameters()[i]->setValue (random.nextFloat());
}

/** A MIDI control change 102 (key) or 103 (scale) with a random value on a random channel. */
juce::MidiMessage keyOrScaleChange (juce::Random& random)
{
    const int controller = random.nextBool() ? 102 : 103;
    const int value = random.nextInt (3) == 0 ? random.nextInt (128) : random.nextInt (controller == 102 ? 12 : 15);
    return juce::MidiMessage::controllerEvent (1 + random.nextInt (16), controller, value);
}

/** How many rounds a test runs: every one of them up to a floor that means something, then more
    until either the full count or the time budget is reached, so that a slow or busy machine runs
    fewer of them and none runs into CTest's time-out (tests/vst3host/CMakeLists.txt). */
struct RoundsBudget
{
    int atLeast, atMost;
    double seconds;
    double startMs = juce::Time::getMillisecondCounterHiRes();

    bool goesOn (int round) const
    {
        return round < atLeast || (round < atMost && elapsedSeconds() < seconds);
    }

    double elapsedSeconds() const { return (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0; }

    /** "N rounds in T s", for the test's output. */
    juce::String report (int rounds) const
    {
        return juce::String (rounds) + " rounds in " + juce::String (elapsedSeconds(), 1) + " s";
    }
};

/** The host's side of the rounds: one plug-in, played on the message thread between its steps. */
struct Rounds
{
    juce::AudioPluginInstance& plugin;
    juce::Random random;
    int blockSize = 512;
    int blocksPlayed = 0;
    juce::StringArray log; // the steps of the current round, for a failure's message

    void play (int blocks, bool withMidi)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        for (int b = 0; b < blocks; ++b)
        {
            juce::MidiBuffer midi;
            if (withMidi)
                midi.addEvent (keyOrScaleChange (random), random.nextInt (blockSize));
            fillTestSignal (buffer, 48000.0, blocksPlayed * blockSize);
            plugin.processBlock (buffer, midi);
            ++blocksPlayed;
        }
        log.add (juce::String (blocks) + (withMidi ? " blocks with MIDI" : " blocks"));
    }

    void prepare()
    {
        const double rates[] = { 44100.0, 48000.0, 96000.0 };
        const int sizes[] = { 64, 256, 512, 1024 };
        const double rate = rates[random.nextInt (3)];
        blockSize = sizes[random.nextInt (4)];
        plugin.releaseResources();
        plugin.prepareToPlay (rate, blockSize); // its message to the message thread waits
        log.add ("prepare " + juce::String (rate) + "/" + juce::String (blockSize));
    }

    void loadPreset()
    {
        static const char* const uids[] = { "chain_doubler", "fx_wide_chorus" };
        const juce::String uid = uids[random.nextInt (2)];
        restoreComponentState (plugin, factoryPresetChunk (uid));
        log.add ("load " + uid);
    }

    /** One of the things a host and its user do between saves, chosen at random. */
    void somethingUnderWay()
    {
        // Preparations and loads build engines, the dearest steps, and come less often.
        switch (random.nextInt (12))
        {
            case 0: case 1: randomiseSome (plugin, random, false); log.add ("edit some"); break;
            case 2: case 3: randomiseSome (plugin, random, true); log.add ("edit all"); break;
            case 4: case 5: play (1 + random.nextInt (3), false); break;
            case 6: case 7: play (1 + random.nextInt (2), true); break;
            case 8: case 9: juce::MessageManager::getInstance()->runDispatchLoopUntil (1); log.add ("messages"); break;
            case 10: loadPreset(); break;
            default: prepare(); break;
        }
    }
};
} // namespace

// The host plays its blocks on its message thread between its steps, so that every step lands
// exactly where it was put, and it shows the plug-in's window meanwhile, as a DAW does while the
// user works: the plug-in's messages then run on the host's message thread, so that its edits
// reach the host in the order they were made. Runs under Xvfb (CTest runs it with xvfb-run);
// without a display it is skipped.
TEST (Vst3StateRounds, EveryRestoreGivesBackWhatTheHostSavedWhateverWasUnderWay)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display (run under xvfb-run)";
    KestrunelTest::ignoreXErrors();
    const auto settings = useFreshSettings ("kestrunel-vst3-state-");

    // Two instances at least, each a fresh one with its window open.
    constexpr int roundsPerInstance = 100;
    const RoundsBudget budget { 2 * roundsPerInstance, 1000, 120.0 };
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::optional<Rounds> rounds;
    const auto closeEditor = [&]
    {
        if (editor == nullptr)
            return;
        editor->removeFromDesktop();
        plugin->editorBeingDeleted (editor.get());
        editor.reset();
    };

    int round = 0;
    for (; budget.goesOn (round); ++round)
    {
        if (round % roundsPerInstance == 0)
        {
            // A fresh instance with its window open, prepared, whose first message has not run.
            rounds.reset();
            closeEditor();
            plugin = createInstance (48000.0, 512, error);
            ASSERT_NE (plugin, nullptr) << error;
            editor.reset (plugin->createEditorIfNeeded());
            ASSERT_NE (editor, nullptr);
            KestrunelTest::ignoreXErrors(); // once the windowing library is loaded
            editor->addToDesktop (0);
            editor->setVisible (true);
            plugin->prepareToPlay (48000.0, 512);
            rounds.emplace (Rounds { *plugin, juce::Random (0x37d85fa + round) });
        }
        auto& r = *rounds;
        r.log.clear();

        for (int n = r.random.nextInt (4); --n >= 0;)
            r.somethingUnderWay();
        juce::MemoryBlock saved;
        plugin->getStateInformation (saved);
        const auto expected = hostReadings (*plugin);
        const auto savedParams = pluginParamsOf (saved);
        ASSERT_TRUE (savedParams.isObject());

        randomiseSome (*plugin, r.random, true);
        r.log.add ("| edit all");
        for (int n = r.random.nextInt (3); --n >= 0;)
            r.somethingUnderWay();
        plugin->setStateInformation (saved.getData(), (int) saved.getSize());

        const auto misread = readingsDifference (*plugin, expected);
        ASSERT_TRUE (misread.isEmpty()) << "round " << round << " (" << r.log.joinIntoString (", ") << "): " << misread;
        // The plug-in itself holds the stored values too, and the next block changes none of them.
        r.play (1, false);
        juce::MemoryBlock after;
        plugin->getStateInformation (after);
        const auto differs = paramsDifference (savedParams, pluginParamsOf (after));
        ASSERT_TRUE (differs.isEmpty()) << "round " << round << " (" << r.log.joinIntoString (", ") << "): " << differs;
    }
    rounds.reset();
    closeEditor();
    runMessagesFor (100);
    plugin.reset();
    settings.deleteRecursively();
    std::cout << budget.report (round) << std::endl;
}

// The same while the host plays blocks on an audio thread of its own, as a DAW does during
// playback: the host's edits and MIDI control changes reach the plug-in in those blocks, and the
// host saves on its message thread meanwhile. For a restore it holds its blocks back, as a DAW
// does when it loads a project or a preset: JUCE's host reads its queued edits for a block before
// the block runs, and one read before a restore would reach the plug-in after it.
TEST (Vst3StateRounds, EveryRestoreGivesBackWhatTheHostSavedWhileItPlays)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display (run under xvfb-run)";
    const auto settings = useFreshSettings ("kestrunel-vst3-state-");
    const RoundsBudget budget { 100, 1000, 120.0 };

    juce::String error;
    auto plugin = createInstance (48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    KestrunelTest::ignoreXErrors();
    editor->addToDesktop (0);
    editor->setVisible (true);
    plugin->prepareToPlay (48000.0, 512);

    std::atomic<bool> stop { false }, holdBack { false }, heldBack { false };
    std::atomic<int> blocksPlayed { 0 };
    std::atomic<int> pendingChange { -1 }; // controller * 128 + value, or -1
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 512);
        for (int n = 0; ! stop;)
        {
            heldBack = holdBack.load();
            if (heldBack)
            {
                std::this_thread::yield();
                continue;
            }
            juce::MidiBuffer midi;
            if (const int change = pendingChange.exchange (-1); change >= 0)
                midi.addEvent (juce::MidiMessage::controllerEvent (1 + n % 16, change / 128, change % 128), n % 512);
            fillTestSignal (buffer, 48000.0, (n % 1024) * 512);
            plugin->processBlock (buffer, midi);
            ++n;
            ++blocksPlayed;
        }
    });
    // The blocks that carry what was just done have been played.
    const auto played = [&] (int blocks)
    {
        const int target = blocksPlayed.load() + blocks;
        return Kestrunel::Testing::eventually ([&] { return blocksPlayed.load() >= target; }, 10000, 1);
    };

    juce::Random random (0x37d85fa);
    juce::String failure;
    int round = 0;
    for (; budget.goesOn (round) && failure.isEmpty(); ++round)
    {
        randomiseSome (*plugin, random, random.nextBool());
        if (random.nextBool())
        {
            const auto change = keyOrScaleChange (random);
            pendingChange = change.getControllerNumber() * 128 + change.getControllerValue();
        }
        if (! played (2))
            failure = "the audio thread stopped";
        juce::MemoryBlock saved;
        plugin->getStateInformation (saved);
        const auto expected = hostReadings (*plugin);

        randomiseSome (*plugin, random, true);
        if (random.nextBool() && ! played (1))
            failure = "the audio thread stopped";
        holdBack = true;
        if (! Kestrunel::Testing::eventually ([&] { return heldBack.load(); }, 10000, 1))
            failure = "the audio thread went on";
        plugin->setStateInformation (saved.getData(), (int) saved.getSize());
        holdBack = false;
        if (const auto misread = readingsDifference (*plugin, expected); misread.isNotEmpty())
            failure = "round " + juce::String (round) + ": " + misread;
    }
    stop = true;
    audio.join();
    EXPECT_TRUE (failure.isEmpty()) << failure;

    editor->removeFromDesktop();
    plugin->editorBeingDeleted (editor.get());
    editor.reset();
    runMessagesFor (100);
    plugin.reset();
    settings.deleteRecursively();
    std::cout << budget.report (round) << " while playing" << std::endl;
}
