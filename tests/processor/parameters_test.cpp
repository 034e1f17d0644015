// The ten parameters, their texts, ParameterRefs and MIDI key and scale control.
#include "processor/KestrunelProcessor.h"
#include "alloc_counter.h"
#include "processor_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace Kestrunel;

namespace
{
// Builds a juce::String by reading the bytes as UTF-8, so that expected texts written as escaped
// UTF-8 byte literals compare equal to the parameters' own non-ASCII texts.
juce::String utf8 (const char* s) { return juce::String::fromUTF8 (s); }

/** Counts what a parameter tells its listeners (and so the host). */
struct ParameterSpy : juce::AudioProcessorParameter::Listener
{
    // Registers itself on construction and unregisters in the destructor, so a spy must not
    // outlive the parameter it watches.
    explicit ParameterSpy (juce::AudioProcessorParameter& p) : parameter (p) { parameter.addListener (this); }
    ~ParameterSpy() override { parameter.removeListener (this); }
    void parameterValueChanged (int, float) override { ++changes; }
    // A gesture start counts in begins and its end in ends; one begins and one ends together mean
    // one wrapped edit.
    void parameterGestureChanged (int, bool starting) override { (starting ? begins : ends)++; }
    juce::AudioProcessorParameter& parameter;
    int changes = 0, begins = 0, ends = 0;
};

struct FakePlayHead : juce::AudioPlayHead
{
    // Returns whatever position the test last stored, including an empty Optional, which the
    // processor sees as "no position".
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    juce::Optional<PositionInfo> position;
};

// Each array is {channel, controller number, value}; the events go at sample positions 0, 1, 2 and
// so on, so the processor reads them in the order they are listed.
juce::MidiBuffer controlChanges (std::initializer_list<std::array<int, 3>> events)
{
    juce::MidiBuffer midi;
    int time = 0;
    for (const auto& e : events)
        midi.addEvent (juce::MidiMessage::controllerEvent (e[0], e[1], e[2]), time++);
    return midi;
}

/** A host that saves the plug-in's state as each gesture ends (in its endEdit), on the thread
    that ends it, and keeps the Key and Scale of every state it saved. Before its first save it
    runs first (a host whose endEdit runs the plug-in window's events, where a person edits). */
struct SavingHost : juce::AudioProcessorListener
{
    // The function f is held in first and runs at most once, at the first gesture end, before that
    // first save.
    SavingHost (KestrunelProcessor& p, std::function<void()> f) : processor (p), first (std::move (f))
    {
        processor.addListener (this);
    }
    ~SavingHost() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override
    {
        // std::exchange clears first before run is called, so a gesture that ends inside run()
        // saves without running first again.
        if (auto run = std::exchange (first, nullptr))
            run();
        juce::MemoryBlock state;
        processor.getStateInformation (state);
        // Reads back only the Key and Scale from the saved state's "params" object, the two values
        // the save test checks.
        const auto params = juce::JSON::parse (state.toString())["params"];
        saved.push_back ({ (int) params["key"], (int) params["scale"] });
    }

    KestrunelProcessor& processor;
    std::function<void()> first;
    std::vector<std::pair<int, int>> saved;
};

/** Runs call on this thread. A call that waits for itself never returns: when it has not after
    a minute, the run ends here with its name rather than at the test's time limit. */
void returnsOrEndsTheRun (const char* what, const std::function<void()>& call)
{
    // Shared by this thread and the watchdog; returned is only read or written under mutex.
    std::mutex mutex;
    std::condition_variable returnedChanged;
    bool returned = false;
    std::thread watchdog ([&]
    {
        std::unique_lock<std::mutex> lock (mutex);
        // The predicate covers both a spurious wake-up and a notify that comes before the watchdog
        // starts waiting.
        if (! returnedChanged.wait_for (lock, std::chrono::seconds (60), [&] { return returned; }))
        {
            std::fprintf (stderr, "%s has not returned after 60 s\n", what);
            // std::_Exit ends the process without unwinding, because the thread stuck in call can
            // be neither joined nor stopped.
            std::_Exit (1);
        }
    });
    call();
    {
        const std::lock_guard<std::mutex> lock (mutex);
        returned = true;
    }
    // Notifies after releasing the lock, then joins, so the watchdog is never left running once
    // this function returns.
    returnedChanged.notify_one();
    watchdog.join();
}
} // namespace

TEST (Parameters, TenParametersInHostOrderWithTheirTexts)
{
    KestrunelProcessor p;
    const auto& params = p.getParameters();
    // Hosts address parameters by index, so both the count and the order below are checked.
    ASSERT_EQ (params.size(), 10);

    struct Expected { const char* id; const char* name; float defaultPlain; const char* defaultText; };
    const Expected expected[] = {
        { "key", "Key", 0.0f, "C" },
        { "scale", "Scale", 0.0f, "Major" },
        { "strength", "Strength", 1.0f, "1.00" },
        { "speed", "Speed", 1.0f, "1.00" },
        { "output", "Output", 0.0f, "0.0" },
        { "bypass_fx", "FX Bypass", 0.0f, "Off" },
        { "bypass_comp", "Comp Bypass", 0.0f, "Off" },
        { "bypass_eq", "EQ Bypass", 0.0f, "Off" },
        { "bypass_echo", "Echo Bypass", 0.0f, "Off" },
        { "bypass_reverb", "Reverb Bypass", 0.0f, "Off" },
    };
    for (int i = 0; i < 10; ++i)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (ranged, nullptr);
        EXPECT_EQ (ranged->getParameterID(), expected[i].id);
        EXPECT_EQ (ranged->getVersionHint(), 1);
        EXPECT_EQ (ranged->getName (100), expected[i].name);
        // The default is stored normalised; convertFrom0to1 turns it back to the plain value, for
        // example Output's default 0 dB.
        EXPECT_NEAR (ranged->convertFrom0to1 (ranged->getDefaultValue()), expected[i].defaultPlain, 1e-6f) << expected[i].id;
        EXPECT_EQ (ranged->getCurrentValueAsText(), expected[i].defaultText) << expected[i].id;
    }

    auto* key = dynamic_cast<juce::AudioParameterChoice*> (params[0]);
    ASSERT_NE (key, nullptr);
    EXPECT_EQ (key->choices.size(), 12);
    EXPECT_EQ (key->choices[1], utf8 ("C\xe2\x99\xaf/D\xe2\x99\xad"));
    EXPECT_EQ (key->choices[11], "B");
    auto* scale = dynamic_cast<juce::AudioParameterChoice*> (params[1]);
    ASSERT_NE (scale, nullptr);
    EXPECT_EQ (scale->choices.size(), 15);
    EXPECT_EQ (scale->choices[7], "Chromatic");
    EXPECT_EQ (scale->choices[14], "Just Intonation Minor");

    auto* output = dynamic_cast<juce::RangedAudioParameter*> (params[4]);
    EXPECT_EQ (output->getLabel(), "dB");
    // The Output range is -60.5 to 9 dB, 69.5 dB wide, and the middle of the control sits at -12
    // dB, which is 48.5 dB above the bottom.
    EXPECT_NEAR (output->convertFrom0to1 (0.5f), -12.0f, 1e-3f);
    EXPECT_FLOAT_EQ (output->convertFrom0to1 (0.0f), -60.5f);
    EXPECT_FLOAT_EQ (output->convertFrom0to1 (1.0f), 9.0f);
    // JUCE maps a normalised value v to start + width * v^(1/skew), so requiring 0.5 to land
    // 48.5/69.5 of the way up gives skew = log 0.5 / log(48.5 / 69.5).
    EXPECT_NEAR (output->getNormalisableRange().skew, std::log (0.5) / std::log (48.5 / 69.5), 1e-5);
    // The lowest value shows its own text rather than a number.
    EXPECT_EQ (output->getText (0.0f, 100), utf8 ("\xe2\x88\x92\xe2\x88\x9e"));
    // Strength text round-trips through getValueForText at two decimals.
    EXPECT_EQ (params[2]->getText (params[2]->getValueForText ("0.75"), 100), "0.75");
}

TEST (Parameters, DecibelTextAndLevelGain)
{
    const std::pair<float, const char*> cases[] = {
        { -60.5f, "\xe2\x88\x92\xe2\x88\x9e" }, { -60.0f, "\xe2\x88\x92" "60.0" }, { 0.04f, "0.0" },
        { 0.05f, "+0.1" }, { -0.04f, "0.0" }, { 9.0f, "+9.0" }, { 3.5f, "+3.5" }, { -12.0f, "\xe2\x88\x92" "12.0" },
        { -0.05f, "\xe2\x88\x92" "0.1" },
    };
    for (const auto& [dB, text] : cases)
        EXPECT_EQ (decibelText (dB), utf8 (text)) << dB;

    // The bottom of the range is exact silence, not a very small gain.
    EXPECT_EQ (decibelsToOutputGain (-60.5f), 0.0f);
    // Above the bottom the gain is 10^(dB/20): -60 dB gives 0.001 and -6 dB gives about 0.501.
    EXPECT_NEAR (decibelsToOutputGain (-60.0f), 0.001f, 1e-7f);
    EXPECT_NEAR (decibelsToOutputGain (-6.0f), 0.501187f, 1e-5f);
    EXPECT_EQ (effectSlotName (0), "FX");
    EXPECT_EQ (effectSlotName (4), "Reverb");
    // A slot index outside 0 to 4 gives an empty name rather than failing.
    EXPECT_EQ (effectSlotName (5), "");
    EXPECT_EQ (effectSlotName (-1), "");
}

// A host that types back the Output's own text, with the minus sign U+2212 or "−∞", sets that
// level, not 0 dB.
TEST (Parameters, OutputReadsBackItsOwnTexts)
{
    KestrunelProcessor processor;
    auto* output = processor.getParameterTree().getParameter ("output");
    ASSERT_NE (output, nullptr);
    const auto plainOf = [output] (const char* utf8Text) { return output->convertFrom0to1 (output->getValueForText (utf8 (utf8Text))); };
    EXPECT_NEAR (plainOf ("\xe2\x88\x92" "4.5"), -4.5f, 1e-3f);
    EXPECT_NEAR (plainOf ("\xe2\x88\x92\xe2\x88\x9e"), outputMinDb, 1e-3f);
    // Plain ASCII "-inf" is accepted as well as the parameter's own text for the lowest value.
    EXPECT_NEAR (plainOf ("-inf"), outputMinDb, 1e-3f);
    EXPECT_NEAR (plainOf ("+3.0"), 3.0f, 1e-3f);
    // Leading spaces and a trailing unit are tolerated.
    EXPECT_NEAR (plainOf (" -12.5 dB"), -12.5f, 1e-3f);
    EXPECT_NEAR (plainOf ("0.0"), 0.0f, 1e-3f);

    // Every text the parameter shows reads back to a value showing the same text.
    for (float dB = outputMinDb; dB <= outputMaxDb; dB += 0.37f)
    {
        const auto text = output->getText (output->convertTo0to1 (dB), 100);
        EXPECT_EQ (output->getText (output->getValueForText (text), 100), text) << dB;
    }
}

TEST (Parameters, SetValueSnapsSkipsRepeatsAndWrapsOneGesture)
{
    KestrunelProcessor p;
    const auto& refs = p.getParameterRefs();
    auto* strength = p.getParameterTree().getParameter ("strength");
    ParameterSpy spy (*strength);

    // Each call that changes the value is wrapped in one begin/end gesture; the repeated 0.5 sends
    // nothing, so exactly one change and one gesture pair are counted.
    refs.setValue ("strength", 0.5f, true);
    refs.setValue ("strength", 0.5f, true);
    EXPECT_EQ (spy.changes, 1);
    EXPECT_EQ (spy.begins, 1);
    EXPECT_EQ (spy.ends, 1);
    EXPECT_FLOAT_EQ (refs.getStrength(), 0.5f);

    // An unknown ID is ignored, with no exception and no change to any parameter.
    refs.setValue ("no_such_parameter", 1.0f, true); // nothing happens

    // Key is a choice, so the plain value 4.6 rounds to the nearest index, 5.
    refs.setValue ("key", 4.6f, false);
    EXPECT_EQ (refs.getKey(), 5);
    // Out-of-range indices clamp: 15 becomes the last key, 11, and -3 becomes scale 0.
    refs.setKey (15);
    EXPECT_EQ (refs.getKey(), 11);
    refs.setScale (-3);
    EXPECT_EQ (refs.getScale(), 0);
    refs.setScale (9);
    EXPECT_EQ (refs.getScale(), 9);

    refs.setValue ("bypass_eq", 1.0f, false);
    EXPECT_TRUE (refs.isBypassed (slotEq));
    EXPECT_FALSE (refs.isBypassed (slotEcho));
    EXPECT_FALSE (refs.isBypassed (7));

    // The snapshot copies every value set above; bypass_eq on makes slot 2 disabled in enabled,
    // while the other four slots stay on.
    const auto controls = EngineControls::fromParameters (refs);
    EXPECT_EQ (controls.key, 11);
    EXPECT_EQ (controls.scale, 9);
    EXPECT_FLOAT_EQ (controls.strength, 0.5f);
    EXPECT_FLOAT_EQ (controls.speed, 1.0f);
    EXPECT_FLOAT_EQ (controls.output, 0.0f);
    EXPECT_EQ (controls.enabled, (std::array<bool, 5> { true, true, false, true, true }));
}

TEST (Parameters, MidiControlChangesSetKeyAndScaleOnAnyChannel)
{
    KestrunelProcessor p;
    const auto& refs = p.getParameterRefs();

    // Controller 102 sets Key and controller 103 sets Scale, on any channel from 1 to 16.
    p.applyMidiControl (controlChanges ({ { 10, 102, 5 } }));
    EXPECT_EQ (refs.getKey(), 5);
    // The value 100 is above the last key, so it clamps to 11; likewise 20 on controller 103
    // clamps to the last scale, 14.
    p.applyMidiControl (controlChanges ({ { 1, 102, 100 } }));
    EXPECT_EQ (refs.getKey(), 11);
    p.applyMidiControl (controlChanges ({ { 16, 103, 20 } }));
    EXPECT_EQ (refs.getScale(), 14);
    p.applyMidiControl (controlChanges ({ { 1, 103, 3 }, { 1, 7, 100 } }));
    EXPECT_EQ (refs.getScale(), 3);

    // The key already selected writes nothing to the host; controller 7 changes nothing.
    ParameterSpy keySpy (*p.getParameterTree().getParameter ("key"));
    ParameterSpy scaleSpy (*p.getParameterTree().getParameter ("scale"));
    // Key 11 is already selected, so nothing is reported to the host, and controller 7 is not
    // handled at all.
    p.applyMidiControl (controlChanges ({ { 3, 102, 11 }, { 3, 7, 64 } }));
    EXPECT_EQ (keySpy.changes, 0);
    EXPECT_EQ (scaleSpy.changes, 0);
}

// Key and scale moved by MIDI on the audio thread are announced to the host from the message
// thread as edits (with gestures), so that hosts which ignore a block's output values show them.
TEST (Parameters, MidiKeyAndScaleAreAnnouncedToTheHost)
{
    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 128);
    // Runs what prepareToPlay posted before the recorder attaches, so the recorder sees only what
    // follows.
    KestrunelTest::runPostedMessages();
    KestrunelTest::HostRecorder recorder (p);
    juce::AudioBuffer<float> buffer (2, 128);
    buffer.clear();
    auto midi = controlChanges ({ { 1, 102, 4 }, { 2, 103, 9 } });
    // The block runs on a thread of its own, as it would on a host's audio thread.
    std::thread audio ([&] { p.processBlock (buffer, midi); });
    audio.join();
    // Drops what was recorded while the block ran, so only the message-thread announcements are
    // counted below.
    recorder.clear();

    const auto until = juce::Time::getMillisecondCounter() + 2000;
    // Polls the message queue for up to 2 s, since the announcements are posted from the block and
    // not sent straight away.
    while (recorder.gestures < 2 && juce::Time::getMillisecondCounter() < until)
    {
        KestrunelTest::runPostedMessages();
        juce::Thread::sleep (5);
    }
    EXPECT_EQ (recorder.gestures, 2);
    const auto* key = p.getParameterTree().getParameter ("key");
    const auto* scale = p.getParameterTree().getParameter ("scale");
    ASSERT_EQ (recorder.changes.size(), 2u);
    // Each announcement carries the value that the MIDI change stored, key first and then scale.
    EXPECT_EQ (recorder.changes[0], std::make_pair (key->getParameterIndex(), key->getValue()));
    EXPECT_EQ (recorder.changes[1], std::make_pair (scale->getParameterIndex(), scale->getValue()));
    // Key index 4 shows as "E" and scale index 9 as "Mixolydian".
    EXPECT_EQ (key->getCurrentValueAsText(), "E");
    EXPECT_EQ (scale->getCurrentValueAsText(), "Mixolydian");

    // Nothing moved: nothing announced.
    recorder.clear();
    // A second announcement with no MIDI change since the last one reports nothing.
    p.announceMidiKeyAndScale();
    EXPECT_TRUE (recorder.changes.empty());
}

TEST (Parameters, AHostThatSavesInItsEndEditWhileAControlChangeWaitsSavesTheControlChangesKey)
{
    // The host's save comes back into the processor on the thread of the edit the host hears of:
    // the message thread's announcement of what MIDI moved, or a user's choice of the Scale (also
    // one made inside the announcement's endEdit).
    const auto chooseScale = [] (KestrunelProcessor& p)
    { p.getParameterRefs().chooseByUser (p.getParameterRefs().scaleParameter, 2); };
    // The third case calls chooseByUser from inside the first endEdit of an announcement; the
    // watchdog catches the run if that nesting waits on itself.
    const auto announce = [] (KestrunelProcessor& p) { p.announceMidiKeyAndScale(); };
    const struct
    {
        const char* what;
        std::function<void (KestrunelProcessor&)> edit, inFirstEndEdit;
        // MIDI sets scale 9; a user's choice of 2 is the last one saved in the cases that make it.
        int scale; // the Scale of the last state saved
    } cases[] = {
        { "announceMidiKeyAndScale", announce, {}, 9 },
        { "chooseByUser", chooseScale, {}, 2 },
        { "chooseByUser inside announceMidiKeyAndScale", announce, chooseScale, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        KestrunelProcessor p;
        p.prepareToPlay (48000.0, 128);
        KestrunelTest::runPostedMessages();
        juce::AudioBuffer<float> buffer (2, 128);
        buffer.clear();
        auto midi = controlChanges ({ { 1, 102, 4 }, { 2, 103, 9 } });
        std::thread audio ([&] { p.processBlock (buffer, midi); });
        audio.join();

        // The host saves at every gesture end and, at the first one only, runs the case's nested
        // edit.
        SavingHost host (p, [&] { if (c.inFirstEndEdit) c.inFirstEndEdit (p); });
        KestrunelTest::HostRecorder recorder (p);
        // Ends the whole run, naming the case, if the edit never returns.
        returnsOrEndsTheRun (c.what, [&] { c.edit (p); });
        ASSERT_FALSE (host.saved.empty());
        // Every saved state already holds the MIDI Key 4, so no save ever captured the Key from
        // before the control change.
        for (const auto& [key, scale] : host.saved)
            EXPECT_EQ (key, 4) << "the control change's Key";
        EXPECT_EQ (host.saved.back().second, c.scale);

        // What the saves inside the edit did not announce, the next announcement does; then
        // nothing is left.
        returnsOrEndsTheRun ("the next announceMidiKeyAndScale", [&] { p.announceMidiKeyAndScale(); });
        const auto* keyParameter = p.getParameterTree().getParameter ("key");
        EXPECT_NE (std::find (recorder.changes.begin(), recorder.changes.end(),
                              std::make_pair (keyParameter->getParameterIndex(), keyParameter->getValue())),
                   recorder.changes.end());
        EXPECT_EQ (p.getParameterRefs().getKey(), 4);
        EXPECT_EQ (p.getParameterRefs().getScale(), c.scale);
        recorder.clear();
        // Once everything has been announced, a further call reports nothing.
        p.announceMidiKeyAndScale();
        EXPECT_TRUE (recorder.changes.empty());
    }
}

TEST (Parameters, MidiControlInTheBlockFunctionDoesNotAllocate)
{
    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 128);
    juce::AudioBuffer<float> buffer (2, 128);
    buffer.clear();
    // The last Key change (7, on channel 5) wins over the earlier 3, and controller 7 is ignored.
    auto midi = controlChanges ({ { 1, 102, 3 }, { 2, 103, 4 }, { 5, 102, 7 }, { 5, 7, 1 } });

    std::uint64_t allocations = 0;
    {
        // The scope counts only the heap allocations made while processBlock runs, so the buffers
        // built above are not counted.
        AllocationCounter::Scope scope;
        p.processBlock (buffer, midi);
        allocations = scope.allocations();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (p.getParameterRefs().getKey(), 7);
    EXPECT_EQ (p.getParameterRefs().getScale(), 4);
    // The MIDI is read, not consumed; all four events are still in the buffer.
    EXPECT_EQ (midi.getNumEvents(), 4); // the MIDI buffer is left as it was
}

TEST (Parameters, BeatInfoFromThePlayHead)
{
    KestrunelProcessor p;
    // With no play head there is no beat info.
    EXPECT_FALSE (p.readBeatInfo().valid); // no play head

    FakePlayHead head;
    p.setPlayHead (&head);
    EXPECT_FALSE (p.readBeatInfo().valid); // no position

    juce::AudioPlayHead::PositionInfo info;
    info.setIsPlaying (true);
    head.position = info;
    // A position whose playing flag is set but which has no PPQ gives no beat info, although
    // isHostPlaying still reports it as playing.
    EXPECT_FALSE (p.readBeatInfo().valid); // no musical position
    EXPECT_TRUE (p.isHostPlaying());

    info.setPpqPosition (17.25);
    info.setIsPlaying (false);
    head.position = info;
    // Only the PPQ position is needed for valid beat info; the playing flag is separate and is now
    // false.
    auto beat = p.readBeatInfo();
    EXPECT_TRUE (beat.valid);
    EXPECT_DOUBLE_EQ (beat.positionBeats, 17.25);
    EXPECT_DOUBLE_EQ (beat.tempo, 120.0); // a position without tempo means 120
    EXPECT_FALSE (p.isHostPlaying());

    info.setBpm (97.0);
    head.position = info;
    EXPECT_DOUBLE_EQ (p.readBeatInfo().tempo, 97.0);
    // Detaches the play head before head, which was declared after p, is destroyed first and would
    // leave p pointing at a destroyed object.
    p.setPlayHead (nullptr);
}
