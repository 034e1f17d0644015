/*
 * Checks a new KestrunelProcessor: its name, one stereo input bus and one stereo output bus, and
 * MIDI in but not out. It also checks that all processors share one AccountService that lives
 * until the last processor goes. Finally, a mono input layout must reach both output channels in
 * processBlock without a single heap allocation or free.
 */
#include "processor/KestrunelProcessor.h"
#include "services/AccountService.h"
#include "services/SharedInstance.h"
#include "alloc_counter.h"

#include <gtest/gtest.h>

using Kestrunel::KestrunelProcessor;

TEST (KestrunelProcessor, DeclaresTheProductBuses)
{
    KestrunelProcessor p;
    EXPECT_EQ (p.getName(), "Zarmik Kestrunel");
    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getMainBusNumInputChannels(), 2);
    EXPECT_EQ (p.getMainBusNumOutputChannels(), 2);
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
}

TEST (KestrunelProcessor, ProcessorsShareOneAccountServiceThatTheLastOneReleases)
{
    using Kestrunel::AccountService;
    using Kestrunel::SharedInstance;

    {
        // first is held by unique_ptr so that it can be destroyed while second is still alive.
        auto first = std::make_unique<KestrunelProcessor>();
        KestrunelProcessor second;
        EXPECT_EQ (&first->getAccount(), &second.getAccount());
        EXPECT_EQ (SharedInstance<AccountService>::getIfAlive().get(), &second.getAccount());

        // Destroying first leaves the service alive because second still holds it; once second
        // leaves the scope, getIfAlive returns null.
        first.reset();
        EXPECT_NE (SharedInstance<AccountService>::getIfAlive(), nullptr);
    }

    EXPECT_EQ (SharedInstance<AccountService>::getIfAlive(), nullptr);
}

TEST (KestrunelProcessor, MonoInputReachesBothOutputsWithoutAllocating)
{
    KestrunelProcessor p;
    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses.add (juce::AudioChannelSet::mono());
    mono.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (p.setBusesLayout (mono));
    p.prepareToPlay (48000.0, 256);

    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    for (int i = 0; i < 256; ++i)
        buffer.setSample (0, i, std::sin (0.05f * (float) i));
    // Channel 1 starts silent, so equal samples afterwards can only come from processBlock copying
    // the mono input.
    buffer.clear (1, 0, 256);

    // Only processBlock runs inside the counting scope; the allocations of prepareToPlay and of
    // the buffers above fall outside it.
    AllocationCounter::Scope scope;
    p.processBlock (buffer, midi);
    EXPECT_EQ (scope.allocations(), 0u);
    EXPECT_EQ (scope.frees(), 0u);

    // Exact equality: every sample of the right output must match the left one.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ (buffer.getSample (1, i), buffer.getSample (0, i));
}
