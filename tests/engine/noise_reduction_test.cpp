// Noise reduction: a learned stationary noise floor is lowered while a steady tone keeps its
// level; region targets and weights, the hangover, learning rules and the non-finite reset.
#include "alloc_counter.h"
#include "engine_test_support.h"
#include "noise_reduction.h"
#include "vocoder_utils.h"

#include <gtest/gtest.h>
#include <cmath>
#include <numeric>
#include <vector>

namespace
{
constexpr float kThreshold = 12.0f;

class NoiseReductionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config = engine_test::buildConfig (44100, 512);
        ASSERT_NE (config, nullptr);
        nr = noise_reduction_new (config);
        ASSERT_NE (nr, nullptr);
        bins = config->fftSize / 2;
    }
    void TearDown() override
    {
        noise_reduction_destroy (nr);
        setup_builder_free_config (config);
    }
    // The dB spectrum of complex Gaussian noise (a Rayleigh magnitude per bin) around meanDb.
    std::vector<float> noiseSpectrum (float meanDb)
    {
        std::vector<float> s ((size_t) bins);
        for (float& v : s)
        {
            const double u1 = (next() + 1.0) / 4294967297.0, u2 = next() / 4294967296.0;
            const double r = sqrt (-2.0 * log (u1)); // Rayleigh with unit scale
            (void) u2;
            v = meanDb + (float) (20.0 * log10 (r));
        }
        return s;
    }
    // A flat spectrum with one triangular peak d dB above floor plus threshold at bin c.
    std::vector<float> peakSpectrum (float floorDb, int32_t c, float d)
    {
        std::vector<float> s ((size_t) bins, floorDb - 30.0f);
        const float top = floorDb + kThreshold + d;
        for (int32_t j = c - 10; j <= c + 10; ++j)
            s[(size_t) j] = top - (float) abs (j - c);
        return s;
    }
    void learnFlat (float floorDb, int32_t frames)
    {
        std::vector<float> s ((size_t) bins, floorDb);
        for (int32_t i = 0; i < frames; ++i)
            noise_reduction_learn (nr, s.data(), -60.0f);
    }
    double next()
    {
        state = state * 1664525u + 1013904223u;
        return (double) state;
    }
    VocoderConfig* config = nullptr;
    NoiseReduction* nr = nullptr;
    int32_t bins = 0;
    uint32_t state = 12345u;
};

TEST_F (NoiseReductionTest, StationaryNoiseIsLoweredWhileASteadyToneKeepsItsLevel)
{
    // Quiet frames teach the floor; then a tone 50 dB above the noise sounds over the same noise.
    for (int32_t i = 0; i < 60; ++i)
    {
        std::vector<float> s = noiseSpectrum (-70.0f);
        noise_reduction_learn (nr, s.data(), -60.0f);
        noise_reduction_process (nr, s.data(), kThreshold, 2.0f, bins, 0.1f);
    }
    const int32_t toneBin = 300;
    double noiseIn = 0.0, noiseOut = 0.0;
    int32_t measured = 0;
    float toneIn = 0.0f, toneOut = 0.0f;
    for (int32_t i = 0; i < 40; ++i)
    {
        std::vector<float> s = noiseSpectrum (-70.0f);
        for (int32_t j = -4; j <= 4; ++j)
            s[(size_t) (toneBin + j)] = -20.0f - 6.0f * (float) (j * j) / 4.0f; // a main lobe
        const std::vector<float> in = s;
        noise_reduction_learn (nr, s.data(), -20.0f); // too loud to learn from
        noise_reduction_process (nr, s.data(), kThreshold, 2.0f, bins, 0.1f);
        if (i < 20)
            continue; // settling
        for (int32_t k = 10; k < bins - 10; ++k)
            if (abs (k - toneBin) > 40)
            {
                noiseIn += pow (10.0, in[(size_t) k] / 10.0);
                noiseOut += pow (10.0, s[(size_t) k] / 10.0);
                ++measured;
            }
        toneIn = in[(size_t) toneBin];
        toneOut = s[(size_t) toneBin];
    }
    ASSERT_GT (measured, 0);
    const double loweredDb = 10.0 * log10 (noiseIn / noiseOut);
    EXPECT_GE (loweredDb, kThreshold) << "noise power lowered by " << loweredDb << " dB";
    EXPECT_NEAR (toneOut, toneIn, 1.0f);
    // The floor learned is the noise's mean dB level (a Rayleigh magnitude averages 0.5 dB above
    // its scale).
    EXPECT_NEAR (nr->noiseFloor[500], -69.5f, 1.5f);
}

TEST_F (NoiseReductionTest, RegionTargetsAndWeights)
{
    learnFlat (-80.0f, 200); // floor -80, line at -68
    ASSERT_NEAR (nr->noiseFloor[100], -80.0f, 1e-3f);
    struct Case
    {
        float d;      // peak over the line, dB
        float target; // dB
        float weight;
    };
    const Case cases[] = {
        { 30.0f, 0.0f, 0.5f },    // loud peak in a quiet band: attenuation halves
        { 10.0f, 0.0f, 0.15f },   // 6 .. 15 dB over the line
        { -5.0f, -10.0f, 0.2f },
        { -20.0f, -24.0f, 0.2f }, // twice the -12 clamp
    };
    for (const Case& c : cases)
    {
        vocoder_utils_fill (nr->attenuation, -6.0f, bins);
        std::vector<float> s = peakSpectrum (-80.0f, 100, c.d);
        const float peakIn = s[100];
        noise_reduction_process (nr, s.data(), kThreshold, 2.0f, bins, 0.0f);
        const float expected = (1.0f - c.weight) * -6.0f + c.weight * c.target;
        EXPECT_NEAR (nr->attenuation[100], expected, 1e-4f) << "peak " << c.d;
        EXPECT_NEAR (nr->attenuation[92], expected, 1e-4f) << "peak " << c.d; // same region
        EXPECT_NEAR (s[100], peakIn + expected, 1e-4f);
        // Bins outside every region move toward 0 dB with weight 0.2.
        EXPECT_NEAR (nr->attenuation[0], 0.8f * -6.0f, 1e-4f);
    }
}

TEST_F (NoiseReductionTest, HangoverLimitsTheTargetAbove1500HzAndOpensLoudRegionsAtOnce)
{
    learnFlat (-80.0f, 200);
    for (int32_t i = 0; i < 3; ++i)
    {
        std::vector<float> s ((size_t) bins, -100.0f);
        noise_reduction_process (nr, s.data(), kThreshold, 2.0f, bins, 0.9f);
    }
    EXPECT_EQ (nr->hangover, 24);
    struct Case
    {
        int32_t bin;
        float d, target, weight;
    };
    const Case cases[] = {
        { 120, -20.0f, -12.0f, 0.2f }, // 2.6 kHz: not below -12 during a hangover
        { 40, -20.0f, -24.0f, 0.2f },  // 860 Hz: down to -24
        { 120, 30.0f, 0.0f, 1.0f },    // a loud region opens at once
    };
    for (const Case& c : cases)
    {
        vocoder_utils_fill (nr->attenuation, -6.0f, bins);
        std::vector<float> s = peakSpectrum (-80.0f, c.bin, c.d);
        noise_reduction_process (nr, s.data(), kThreshold, 2.0f, bins, 0.9f);
        EXPECT_NEAR (nr->attenuation[c.bin], (1.0f - c.weight) * -6.0f + c.weight * c.target, 1e-4f) << c.bin << " " << c.d;
    }
    // The hangover runs out one frame at a time once the periodicity falls.
    std::vector<float> s ((size_t) bins, -100.0f);
    noise_reduction_process (nr, s.data(), kThreshold, 2.0f, bins, 0.5f);
    EXPECT_EQ (nr->hangover, 23);
    EXPECT_EQ (nr->periodicRun, 0);
}

TEST_F (NoiseReductionTest, LearningFollowsTheQuietFramesOnly)
{
    std::vector<float> s ((size_t) bins, -70.0f);
    // The reference walks down 1 dB per quieter learned frame for 25 frames, then jumps.
    for (int32_t i = 0; i < 25; ++i)
        noise_reduction_learn (nr, s.data(), -50.0f);
    EXPECT_FLOAT_EQ (nr->levelReference, -25.0f);
    noise_reduction_learn (nr, s.data(), -50.0f);
    EXPECT_FLOAT_EQ (nr->levelReference, -50.0f);
    EXPECT_EQ (nr->learnedFrames, 26);
    // Louder than reference + 4 dB, silent or not a number: not learned.
    const float before = nr->noiseEstimate[10];
    std::vector<float> loud ((size_t) bins, -10.0f);
    for (float level : { -45.9f, -120.0f, NAN, INFINITY })
        noise_reduction_learn (nr, loud.data(), level);
    EXPECT_EQ (nr->noiseEstimate[10], before);
    EXPECT_EQ (nr->learnedFrames, 26);
    noise_reduction_learn (nr, loud.data(), -46.0f);
    EXPECT_EQ (nr->learnedFrames, 27);
    EXPECT_FLOAT_EQ (nr->noiseEstimate[10], 0.1f * -10.0f + 0.9f * before);
}

TEST_F (NoiseReductionTest, RatioChangesNothingAndNonFiniteInputResets)
{
    NoiseReduction* other = noise_reduction_new (config);
    ASSERT_NE (other, nullptr);
    for (int32_t i = 0; i < 30; ++i)
    {
        std::vector<float> s = noiseSpectrum (-60.0f);
        std::vector<float> t = s;
        noise_reduction_learn (nr, s.data(), -50.0f);
        noise_reduction_learn (other, t.data(), -50.0f);
        noise_reduction_process (nr, s.data(), kThreshold, 2.0f, bins, 0.3f);
        noise_reduction_process (other, t.data(), kThreshold, 10.0f, bins, 0.3f);
        ASSERT_EQ (s, t);
    }
    noise_reduction_destroy (other);

    // Checked spectra keep every value finite; a corrupted attenuation resets the whole state.
    nr->attenuation[50] = NAN;
    std::vector<float> s = noiseSpectrum (-60.0f);
    noise_reduction_process (nr, s.data(), kThreshold, 2.0f, bins, 0.3f);
    EXPECT_EQ (nr->learnedFrames, 0);
    EXPECT_EQ (nr->levelReference, 0.0f);
    for (int32_t k = 0; k < bins; ++k)
        ASSERT_TRUE (nr->noiseFloor[k] == -120.0f && nr->attenuation[k] == 0.0f && nr->noiseEstimate[k] == -120.0f);
}

TEST_F (NoiseReductionTest, NothingAllocatesPerFrame)
{
    std::vector<float> s = noiseSpectrum (-60.0f);
    size_t allocations = 0;
    {
        AllocationCounter::Scope scope;
        for (int32_t i = 0; i < 20; ++i)
        {
            noise_reduction_learn (nr, s.data(), -50.0f);
            noise_reduction_process (nr, s.data(), kThreshold, 2.0f, bins, i % 2 ? 0.9f : 0.1f);
        }
        allocations = scope.allocations();
    }
    EXPECT_EQ (allocations, 0u);
}
} // namespace
