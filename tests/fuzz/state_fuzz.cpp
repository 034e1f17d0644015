// Fuzz target over the processor's host state and the preset validator, with the standard
// LLVMFuzzerTestOneInput entry point: it builds with libFuzzer under clang as well as with our own
// driver (fuzz_driver.cpp) in the sanitizer builds. No editor is ever created.
//
// Each input, besides surviving every sanitizer, must keep these properties:
// - the validator gives status 0, 1 or 2, a message exactly for status 1 and a version above the
//   supported one exactly for status 2, also for the input expanded as an effect reference;
// - a preset's own strength is -1 or within 0 to 1;
// - restored as a host state chunk into an unprepared and into a prepared processor, the state
//   written afterwards is a JSON object with "kestrunel_state" 1, a "preset" object and every
//   parameter at a finite value within its range;
// - that written state, restored into another processor, is written back the same way every time
//   after the first restore;
// - the prepared processor then plays a block into finite output.
//
// In debug builds the framework's JSON reader prints "JUCE Assertion failure" lines for some
// hostile text (an empty member name, a minus sign without digits); they are expected and harmless.
#include "processor/BuiltInPresets.h"
#include "processor/KestrunelProcessor.h"
#include "processor/PresetValidator.h"

#include <juce_events/juce_events.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
using namespace Kestrunel;

[[noreturn]] void broken (const char* property)
{
    std::fprintf (stderr, "state_fuzz: broken property: %s\n", property);
    std::fflush (stderr);
    std::abort();
}

void require (bool holds, const char* property)
{
    if (! holds)
        broken (property);
}

void checkVerdict (const PresetCheck& check)
{
    require (check.status >= 0 && check.status <= 2, "status is 0, 1 or 2");
    require ((check.status == 1) == check.message.isNotEmpty(), "a message exactly for status 1");
    require ((check.status == 2) == (check.engineVersion > 16), "a newer engine exactly for status 2");
}

/** Everything the target keeps between inputs. */
struct Fixture
{
    Fixture()
    {
        // Nothing leaves the machine, and nothing is written where the user keeps settings.
        ::setenv ("KESTRUNEL_ANALYTICS", "0", 1);
        settingsFolder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                             .getNonexistentChildFile ("kestrunel-state-fuzz", "", false);
        settingsFolder.createDirectory();
        ::setenv ("KESTRUNEL_SETTINGS_DIR", settingsFolder.getFullPathName().toRawUTF8(), 1);

        juceInitialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        unprepared = std::make_unique<KestrunelProcessor>();
        prepared = std::make_unique<KestrunelProcessor>();
        prepared->prepareToPlay (48000.0, 64);
        restored = std::make_unique<KestrunelProcessor>();
        buffer.setSize (2, 64);
        runMessages();
    }

    ~Fixture()
    {
        runMessages();
        restored.reset();
        prepared.reset();
        unprepared.reset();
        runMessages();
        juceInitialiser.reset();
        juce::DeletedAtShutdown::deleteAll();
        std::fprintf (stderr, "state_fuzz: %d inputs; validator verdicts 0, 1, 2: %lld, %lld, %lld\n", inputs,
                      verdicts[0], verdicts[1], verdicts[2]);
        settingsFolder.deleteRecursively();
    }

    /** Runs what the processors posted to the message thread: change messages and the timer that
        frees presets the audio thread has finished with. */
    static void runMessages()
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
    }

    juce::File settingsFolder;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceInitialiser;
    std::unique_ptr<KestrunelProcessor> unprepared, prepared, restored;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int inputs = 0;
    std::array<long long, 3> verdicts {};
};

Fixture* fixture = nullptr;

void tearDown()
{
    delete fixture;
    fixture = nullptr;
}

juce::MemoryBlock stateOf (KestrunelProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

void checkWrittenState (KestrunelProcessor& p, const juce::MemoryBlock& state)
{
    const auto root = parsePresetJson (state.toString());
    require (root.isObject(), "the written state is a JSON object");
    require ((int) root["kestrunel_state"] == 1, "the written state has version 1");
    require (root["preset"].isObject(), "the written state has a preset");
    const auto* params = root["params"].getDynamicObject();
    require (params != nullptr, "the written state has parameters");
    for (auto* parameter : p.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
        {
            const auto value = params->getProperty (ranged->paramID);
            require (value.isDouble() || value.isInt() || value.isInt64(), "every parameter is written");
            const double plain = value;
            const auto& range = ranged->getNormalisableRange();
            require (std::isfinite (plain) && plain >= range.start && plain <= range.end,
                     "every written parameter is finite and within its range");
        }
}

void restore (KestrunelProcessor& p, const juce::MemoryBlock& state)
{
    p.setStateInformation (state.getData(), (int) state.getSize());
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    if (fixture == nullptr)
    {
        fixture = new Fixture();
        // Registered after the processors exist, so it runs before the leak checks that their
        // construction set up.
        std::atexit (tearDown);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (fixture == nullptr)
        LLVMFuzzerInitialize (nullptr, nullptr);
    if (size > (size_t) std::numeric_limits<int>::max())
        return 0;
    auto& f = *fixture;

    // The input as a preset document, directly and as an effect reference, read as text the way
    // the program reads text from outside.
    const auto text = textFromUtf8Bytes (data, size);
    const auto verdict = validatePreset (text);
    checkVerdict (verdict);
    ++f.verdicts[(size_t) verdict.status];
    // The preset carried inside a state chunk goes to the validator on its own as well.
    if (const auto document = parseStateChunk (data, size)["preset"]["data"]; document.isObject())
    {
        const auto inner = validatePreset (juce::JSON::toString (document, true));
        checkVerdict (inner);
        ++f.verdicts[(size_t) inner.status];
    }
    const auto expanded = expandEffectReference (text);
    if (expanded.isNotEmpty())
        checkVerdict (validatePreset (expanded));
    const float strength = presetStrengthOf (text);
    require (strength == -1.0f || (strength >= 0.0f && strength <= 1.0f), "a preset's strength is -1 or within 0 to 1");

    // The input as a host state chunk, raw bytes as the host hands them over.
    for (auto* p : { f.unprepared.get(), f.prepared.get() })
    {
        p->setStateInformation (data, (int) size);
        const auto written = stateOf (*p);
        checkWrittenState (*p, written);

        restore (*f.restored, written);
        const auto once = stateOf (*f.restored);
        checkWrittenState (*f.restored, once);
        restore (*f.restored, once);
        require (stateOf (*f.restored) == once, "a written state restores to itself");
    }

    // The prepared processor takes the restored preset on the audio thread.
    f.buffer.clear();
    f.prepared->processBlock (f.buffer, f.midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < f.buffer.getNumSamples(); ++i)
            require (std::isfinite (f.buffer.getSample (c, i)), "the prepared processor plays finite output");

    if (++f.inputs % 32 == 0)
        Fixture::runMessages();
    return 0;
}
