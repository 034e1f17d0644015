// Voice effect benchmarks: one 512-sample block of a group through each effect, and through all
// five in the block flow's order.
#include "engine_test_support.h"
#include "chopper.h"
#include "setup_builder.h"
#include "vibrato.h"
#include "zarmik_preset_loader.h"

#include <benchmark/benchmark.h>
#include <vector>
#include <xmmintrin.h>

namespace
{
// Block length used for the config, the vibrato and every process call, and the size of the source
// and the two channel buffers.
constexpr int32_t kBlock = 512;

/** Every effect of one group, switched on, at 48 kHz. */
struct Group
{
    // Owned by the Group and built first; the chopper and the ring modulator are created from it.
    VocoderConfig* config = nullptr;
    GroupParams params {};
    Chopper* chopper = nullptr;
    Vibrato* vibrato = nullptr;
    RingModulator* ring = nullptr;
    Chorus* chorus = nullptr;

    Group()
    {
        config = engine_test::buildConfig (48000, kBlock);
        params.distortionOn = 1;
        params.distortionFunction = 4;
        params.distortionMultiplier = 3.0f;
        params.distortionPostGain = 0.5f;
        params.chopperOn = 1;
        // Gate steps alternate 0, 1, 0, 1 across all 16 steps.
        for (int32_t i = 0; i < 16; ++i)
            params.gateSequencer[i] = i % 2;
        params.gateSequencerLength = 16;
        params.gateAttackTime = params.gateHoldTime = params.gateReleaseTime = 0.3f;
        params.chorusEnabled = 1;
        params.chorusLfoPeriodBeats = 2.0f;
        params.chorusLfoDepthSec = 0.01f;
        params.chorusFbLeftDb = params.chorusFbRightDb = -6.0f;
        params.chorusWetMixLeftDb = params.chorusWetMixRightDb = -3.0f;
        chopper = chopper_new (config);
        chopper_set_tempo (chopper, 120.0f);
        chopper_apply_group (chopper, &params);
        vibrato = vibrato_new (48000, kBlock);
        vibrato->enabled = 1;
        vibrato_set (vibrato, 5.0f, 0.1f);
        ring = ring_modulator_new (config);
        ring->enabled = 1;
        ring_modulator_set_f0_mul (ring, 1.0f);
        chorus = chorus_new (48000);
        chorus_apply_group (chorus, &params);
    }
    // Frees the effects before the config they were built from.
    ~Group()
    {
        chopper_destroy (chopper);
        vibrato_destroy (vibrato);
        ring_modulator_free (ring);
        chorus_free (chorus);
        setup_builder_free_config (config);
    }
};

// Argument: 0 distortion, 1 vibrato, 2 ring modulator, 3 chorus, 4 chopper, 5 all five in order.
void BM_VoiceEffect48k512 (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    Group g;
    // Seeded noise, so every run processes the same input block.
    const std::vector<float> source = engine_test::noise (kBlock, 777u);
    std::vector<float> l (kBlock), r (kBlock);
    const int64_t which = state.range (0);
    int32_t block = 0;
    for (auto _ : state)
    {
        // Restoring both channels each iteration keeps the effects working on the same noise
        // instead of on their own output from the last iteration.
        std::copy (source.begin(), source.end(), l.begin());
        std::copy (source.begin(), source.end(), r.begin());
        // With argument 5, all five effects run in turn on the same buffers, each taking the
        // previous one's output.
        if (which == 0 || which == 5)
            distortion_process_group (&g.params, l.data(), r.data(), kBlock);
        if (which == 1 || which == 5)
            vibrato_process (g.vibrato, l.data(), r.data(), kBlock);
        if (which == 2 || which == 5)
            ring_modulator_process (g.ring, l.data(), r.data(), kBlock, 220.0f);
        if (which == 3 || which == 5)
            chorus_process (g.chorus, l.data(), r.data(), kBlock);
        if (which == 4 || which == 5)
        {
            // Counts only the iterations that run the chopper.
            ++block;
            // The first argument stays on a step for 43 blocks and wraps at 32 (block 86 gives
            // step 2); the second gives 72 at block 86, wrapping at 100.
            chopper_update_step (g.chopper, (block / 43) % 32, (block * 2) % 100, 0.08f);
            chopper_process (g.chopper, l.data(), r.data(), kBlock);
        }
        benchmark::DoNotOptimize (l.data());
        benchmark::DoNotOptimize (r.data());
    }
    // Items are samples per channel, so the rate reads as samples per second.
    state.SetItemsProcessed (state.iterations() * kBlock);
}
BENCHMARK (BM_VoiceEffect48k512)->DenseRange (0, 5);
} // namespace
