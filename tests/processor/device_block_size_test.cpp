// A device that changes its block size while it plays, without a new preparation (JACK servers
// change their period when another program asks for one): the voice and the dry voice the FX
// switch crossfades to stay in line with each other and with the reported latency, through the
// processor as the standalone program and a plug-in host drive it.
#include "processor_test_support.h"
#include "alloc_counter.h"
#include "eventually.h"
#include "signal_lag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

using namespace Kestrunel;
using namespace KestrunelTest;

namespace
{
/** A processor made as the given wrapper makes it. */
std::unique_ptr<KestrunelProcessor> makeProcessorAs (juce::AudioProcessor::WrapperType wrapper)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin (wrapper);
    auto p = std::make_unique<KestrunelProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    return p;
}

/** The device's blocks: the prepared size up to the change at changeAt, then the sizes in
    order with the last repeated. */
constexpr int changeAt = 6144;

struct Played
{
    std::vector<float> out;
    int latencyBefore = 0; // reported after preparing
    int latencyAfter = 0;  // reported once the message thread has run after the blocks
    std::uint64_t allocations = 0, frees = 0;
};

/** Plays input through a processor of the given wrapper, with the polish modules off and the FX
    switch as given, in the given blocks; empty out when the preset did not load. */
Played play (juce::AudioProcessor::WrapperType wrapper, double rate, int prepared, const std::vector<int>& sizes,
             bool fx, const std::vector<float>& input)
{
    Played r;
    const auto processor = makeProcessorAs (wrapper);
    auto& p = *processor;
    if (p.wrapperType != wrapper)
        return r;
    p.prepareToPlay (rate, prepared);
    runPostedMessages();
    // The starter preset that leaves the voice as it is.
    const auto starters = makeStarterPresets();
    const auto* noEffect = std::find_if (starters.begin(), starters.end(),
                                         [] (const PresetInfo& i) { return i.data == factoryPresetJson ("no_effect"); });
    if (noEffect == starters.end() || p.loadPreset (*noEffect).status != 0 || ! settle (p)
        || p.getCurrentPreset().id != noEffect->id)
        return r;
    for (int slot = 0; slot < numEffectSlots; ++slot)
        p.getParameterRefs().setValue (bypassParameterIds()[(size_t) slot], slot == slotFx && fx ? 0.0f : 1.0f, false);
    r.latencyBefore = p.getLatencySamples();

    const int most = juce::jmax (prepared, *std::max_element (sizes.begin(), sizes.end()));
    juce::AudioBuffer<float> storage (2, most);
    juce::MidiBuffer midi;
    size_t next = 0;
    for (size_t done = 0;;)
    {
        const int n = done < (size_t) changeAt ? prepared : sizes[std::min (next++, sizes.size() - 1)];
        if (done + (size_t) n > input.size())
            break;
        juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), 2, n);
        block.copyFrom (0, 0, input.data() + done, n);
        block.copyFrom (1, 0, input.data() + done, n);
        {
            AllocationCounter::Scope count;
            p.processBlock (block, midi);
            r.allocations += count.allocations();
            r.frees += count.frees();
        }
        r.out.insert (r.out.end(), block.getReadPointer (0), block.getReadPointer (0) + n);
        done += (size_t) n;
    }
    // The host hears of a latency the blocks changed from the message thread.
    Testing::eventually ([&]
    {
        runPostedMessages();
        return p.getLatencySamples() == p.getEngineHost().getLatency();
    });
    r.latencyAfter = p.getLatencySamples();
    return r;
}

/** The silent stretches (at least 32 samples below -120 dB) of out from..to, as [start, end). */
std::vector<std::pair<size_t, size_t>> silences (const std::vector<float>& out, size_t from, size_t to)
{
    std::vector<std::pair<size_t, size_t>> found;
    size_t start = from;
    for (size_t i = from; i <= to; ++i)
    {
        if (i < to && std::abs (out[i]) < 1.0e-6f)
            continue;
        if (i - start >= 32)
            found.push_back ({ start, i });
        start = i + 1;
    }
    return found;
}
} // namespace

// Whatever block sizes the device turns to, the voice (FX on) and the dry voice (FX off) come
// out equally late, and as late as the processor reports. The standalone program starts half a
// hop behind the input while the device's blocks are whole hops; the first block of another
// size moves both a hop later for good (the voice engine leaves a hop of silence there, and the
// dry voice is silent within that same hop), even if the blocks go back to the first size. A
// plug-in is a hop later from the start and never moves.
TEST (KestrunelProcessor, VoiceAndDryVoiceStayInLineWhenTheDeviceChangesItsBlockSize)
{
    constexpr auto standalone = juce::AudioProcessor::wrapperType_Standalone;
    constexpr auto vst3 = juce::AudioProcessor::wrapperType_VST3;
    const struct
    {
        const char* name;
        juce::AudioProcessor::WrapperType wrapper;
        int prepared;
        std::vector<int> sizes;
        // Latency before and after the change, at 48 kHz and at 22.05 kHz.
        std::array<std::pair<int, int>, 2> latency;
    } cases[] = {
        { "512 then 256", standalone, 512, { 256 }, { { { 256, 768 }, { 128, 384 } } } },
        { "512 then 480", standalone, 512, { 480 }, { { { 256, 768 }, { 128, 384 } } } },
        { "512 then odd sizes", standalone, 512, { 333, 17, 1000, 511 }, { { { 256, 768 }, { 128, 384 } } } },
        { "512, two of 256, 512 again", standalone, 512, { 256, 256, 512 }, { { { 256, 768 }, { 128, 384 } } } },
        { "1024 then 512", standalone, 1024, { 512 }, { { { 256, 768 }, { 128, 384 } } } },
        { "256 then 1024", standalone, 256, { 1024 }, { { { 768, 768 }, { 128, 128 } } } },
        { "512 throughout", standalone, 512, { 512 }, { { { 256, 256 }, { 128, 128 } } } },
        { "plug-in, 512 then 256", vst3, 512, { 256 }, { { { 768, 768 }, { 384, 384 } } } },
        { "plug-in, 512 then odd sizes", vst3, 512, { 333, 17, 1000, 511 }, { { { 768, 768 }, { 384, 384 } } } },
    };
    const double rates[] = { 48000.0, 22050.0 };
    for (size_t r = 0; r < 2; ++r)
    {
        const double rate = rates[r];
        const int hop = rate > 30000.0 ? 512 : 256;
        const auto input = glide (rate, (changeAt + 0.4 * rate) / rate);
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, " + c.name);
            const auto [before, after] = c.latency[r];
            const auto voice = play (c.wrapper, rate, c.prepared, c.sizes, true, input);
            const auto dry = play (c.wrapper, rate, c.prepared, c.sizes, false, input);
            if (voice.out.empty() || dry.out.empty())
            {
                ADD_FAILURE() << "the preset did not load";
                continue;
            }
            for (const auto* played : { &voice, &dry })
            {
                EXPECT_EQ (played->latencyBefore, before);
                EXPECT_EQ (played->latencyAfter, after);
                EXPECT_EQ (played->allocations, 0u);
                EXPECT_EQ (played->frees, 0u);
            }

            const auto lag = [&] (const Played& p, size_t from, size_t to)
            { return bestLag (input, p.out, from, juce::jmin (to, p.out.size()), 2000); };
            // Before the change (past the voice engine's first blocks) and well after it. A lost or
            // extra hop is hundreds of samples; the match may lean a few samples early.
            const size_t later = (size_t) changeAt + (size_t) (0.1 * rate);
            EXPECT_NEAR (lag (voice, 4608, changeAt), before, 4);
            EXPECT_NEAR (lag (dry, 4608, changeAt), before, 4);
            EXPECT_NEAR (lag (voice, later, voice.out.size()), after, 4);
            EXPECT_NEAR (lag (dry, later, dry.out.size()), after, 4);

            // The only silence around the change: the hop where the voice moves later, in both.
            const auto voiceGaps = silences (voice.out, changeAt - 1024, changeAt + 3 * (size_t) hop);
            const auto dryGaps = silences (dry.out, changeAt - 1024, changeAt + 3 * (size_t) hop);
            if (before == after)
            {
                EXPECT_TRUE (voiceGaps.empty());
                EXPECT_TRUE (dryGaps.empty());
            }
            else
            {
                EXPECT_EQ (voiceGaps.size(), 1u);
                EXPECT_EQ (dryGaps.size(), 1u);
                if (voiceGaps.size() == 1 && dryGaps.size() == 1)
                {
                    EXPECT_LE (voiceGaps[0].first, dryGaps[0].first);
                    EXPECT_GE (voiceGaps[0].second, dryGaps[0].second);
                    EXPECT_GE (dryGaps[0].second - dryGaps[0].first, (size_t) hop / 2);
                }
            }
        }
    }
}
