/*
 * Tests the voicing model in five ways: its band bin limits and identity, each hand-computed
 * feature, the five-frame level history, the cepstral peak of a synthetic dB ripple, and the
 * network's handling of a NaN input. A final test runs the full engine and checks its
 * probabilities on sung vowels against noise and silence. The Fixture owns the config and model
 * and points the analyzer and detector at its own vectors, so a test changes inputs by writing
 * into those vectors before calling features. Each features call also feeds the model's level
 * history, so the order of calls within a test matters.
 */
#include "analysis_runner.h"
#include "analyzer.h"
#include "audio_kit.h"
#include "engine_test_support.h"
#include "pitch_detection.h"
#include "voice_signals.h"
#include "voicing_model.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using analysis_runner::Engine;
using analysis_runner::FrameRecord;
using analysis_runner::kHostRates;

namespace
{
/** A model with hand-made inputs: the analyzer's long-frame spectra, the detector's correlation and
    best score, and the analysis record. */
struct Fixture
{
    // Owned by the fixture and released in the destructor, after the model.
    VocoderConfig* config;
    VoicingModel* model;
    FrameAnalyzer analyzer {};
    PitchDetection detector {};
    FrameAnalysis analysis {};
    std::vector<float> magnitude, db, correlation;

    // The model is created only after vocoder_fft_prepare has run; all three vectors span fftSize
    // entries, and db starts at -120 rather than 0.
    explicit Fixture (int32_t rate) : config (engine_test::buildConfig (rate, 1024)), model (nullptr)
    {
        vocoder_fft_prepare();
        model = voicing_model_new (config);
        const int32_t m = config->fftSize;
        magnitude.assign ((size_t) m, 0.0f);
        db.assign ((size_t) m, -120.0f);
        correlation.assign ((size_t) m, 0.0f);
        analyzer.config = config;
        analyzer.longMagnitude = magnitude.data();
        analyzer.longDb = db.data();
        detector.correlation = correlation.data();
        // Bounds the lag range that counts correlation peaks, so the test peak at lag 191 falls
        // outside it.
        detector.decimation.lags = 192;
    }
    ~Fixture()
    {
        voicing_model_free (model);
        setup_builder_free_config (config);
    }
    // Copying is deleted because the destructor frees model and config, and a copy would free them
    // twice.
    Fixture (const Fixture&) = delete;
    Fixture& operator= (const Fixture&) = delete;

    // Reads features from the fixture's current vectors and analysis record, with pitchHz as the
    // candidate, and returns them by value.
    VoicingFeatures features (float pitchHz)
    {
        VoicingFeatures f;
        voicing_model_features (model, &analyzer, &detector, &analysis, pitchHz, &f);
        return f;
    }
};
} // namespace

TEST (VoicingModel, BandBinsAndIdentity)
{
    Fixture f (44100);
    ASSERT_NE (f.model, nullptr);
    // At 44100 Hz these limits give 43 bins in the low band (4 .. 46) and 182 bins in the voice
    // and flatness bands (4 .. 185).
    EXPECT_EQ (f.model->lowFirstBin, 4);
    EXPECT_EQ (f.model->lowLastBin, 46);
    EXPECT_EQ (f.model->voiceFirstBin, 4);
    EXPECT_EQ (f.model->voiceLastBin, 185);
    EXPECT_EQ (f.model->flatnessFirstBin, 4);
    EXPECT_EQ (f.model->flatnessLastBin, 185);
    EXPECT_EQ (f.model->halfSize, 1024);
    EXPECT_EQ (f.model->version, 3);
    EXPECT_STREQ (f.model->identifier, voicing_model_identifier);
    EXPECT_NE (std::string (voicing_model_identifier), "v3-mlp-ptdb-20260909"); // names our own training
}

TEST (VoicingModel, FeaturesOfKnownFrames)
{
    Fixture f (44100);
    ASSERT_NE (f.model, nullptr);
    const int32_t half = 1024;
    // The pitch is given as a bin index times binWidth, so bin 20 lands exactly on the raised
    // magnitude.
    const float binHz = f.config->binWidth; // 21.53 Hz
    // Magnitude 1 everywhere but 4 at 430.66 Hz (bin 20) and 2 at bin 10.
    for (int32_t k = 0; k < half; ++k)
        f.magnitude[(size_t) k] = 1.0f;
    f.magnitude[20] = 4.0f;
    f.magnitude[10] = 2.0f;
    f.analysis.level = -30.0f;
    f.analysis.spectralCentroid = 1234.5f;
    f.analysis.clarity = 0.85f;
    f.detector.bestScore = 7.5f;
    // Correlation peaks above 0.3 at lags 20, 40 and 60, one at 0.3 (not above), one at lag 4
    // (below the range) and one at lag 191 (beyond it).
    for (int32_t lag : { 20, 40, 60, 80, 4, 191 })
        f.correlation[(size_t) lag] = lag == 80 ? 0.3f : 0.9f;

    // Level, centroid, clarity and best score are passed through unchanged; the remaining features
    // are derived from the spectra and correlation.
    const VoicingFeatures a = f.features (20.0f * binHz);
    EXPECT_EQ (a.values[VOICING_LEVEL], -30.0f);
    EXPECT_EQ (a.values[VOICING_CENTROID], 1234.5f);
    EXPECT_EQ (a.values[VOICING_CLARITY], 0.85f);
    EXPECT_EQ (a.values[VOICING_BEST_SCORE], 7.5f);
    EXPECT_NEAR (a.values[VOICING_SUBHARMONIC_RATIO], 0.5f, 1e-5f); // 2 at f/2 over 4 at f
    EXPECT_EQ (a.values[VOICING_CORRELATION_PEAKS], 3.0f);
    // Flatness over bins 4 .. 185 (182 bins, two of them raised), from its definition.
    double logSum = 0.0, sum = 0.0;
    // Computed in double with log10, i.e. geometric mean over arithmetic mean; bins 10 and 20 lift
    // both sums.
    for (int32_t k = 4; k <= 185; ++k)
    {
        logSum += std::log10 ((double) f.magnitude[(size_t) k]);
        sum += f.magnitude[(size_t) k];
    }
    EXPECT_NEAR (a.values[VOICING_FLATNESS], std::pow (10.0, logSum / 182.0) / (sum / 182.0), 1e-5);
    // The denominator totals 1023 unit bins plus the extra 3 at bin 20 and 1 at bin 10, giving
    // 1027; each band adds 4 for the same two raised bins.
    const double total = 1023.0 + 3.0 + 1.0;
    EXPECT_NEAR (a.values[VOICING_LOW_BAND_RATIO], (43.0 + 4.0) / total, 1e-5);
    EXPECT_NEAR (a.values[VOICING_VOICE_BAND_RATIO], (182.0 + 4.0) / total, 1e-5);
    EXPECT_EQ (a.values[VOICING_LEVEL_CHANGE], 0.0f); // the first frame has no history

    // No candidate: subharmonic ratio 0. Between two bins the magnitude is interpolated.
    EXPECT_EQ (f.features (0.0f).values[VOICING_SUBHARMONIC_RATIO], 0.0f);
    // Bin 9.75 interpolates 1 and 2 to 1.75, and bin 19.5 interpolates 1 and 4 to 2.5, giving a
    // ratio of 0.7.
    EXPECT_NEAR (f.features (19.5f * binHz).values[VOICING_SUBHARMONIC_RATIO], 1.75f / 2.5f, 1e-5f); // bins 9.75 and 19.5
    // A ratio is capped at 1.5.
    f.magnitude[10] = 40.0f;
    // Here the raw ratio would be 40 / 4 = 10.
    EXPECT_EQ (f.features (20.0f * binHz).values[VOICING_SUBHARMONIC_RATIO], 1.5f);

    // A silent spectrum: flatness and band ratios are 0.
    std::fill (f.magnitude.begin(), f.magnitude.end(), 0.0f);
    // With all magnitudes zero, this checks that every ratio yields 0 and not a division of zero
    // by zero.
    const VoicingFeatures s = f.features (100.0f);
    EXPECT_EQ (s.values[VOICING_FLATNESS], 0.0f);
    EXPECT_EQ (s.values[VOICING_LOW_BAND_RATIO], 0.0f);
    EXPECT_EQ (s.values[VOICING_VOICE_BAND_RATIO], 0.0f);
    EXPECT_EQ (s.values[VOICING_SUBHARMONIC_RATIO], 0.0f);
}

TEST (VoicingModel, LevelChangeUsesTheFiveFramesBefore)
{
    Fixture f (48000);
    ASSERT_NE (f.model, nullptr);
    const float levels[] = { -40, -30, -20, -10, 0, -50, -60 };
    float expected[7];
    for (int i = 0; i < 7; ++i)
    {
        float mean = 0.0f;
        // The expected change is the level minus the mean of up to five earlier levels; e.g. frame
        // 5 (-50) minus the mean -20 of frames 0 .. 4 gives -30, and frame 6 (-60) minus the mean
        // -22 of frames 1 .. 5 gives -38.
        const int from = i - 5 > 0 ? i - 5 : 0;
        for (int j = from; j < i; ++j)
            mean += levels[j];
        expected[i] = i == 0 ? 0.0f : levels[i] - mean / (float) (i - from);
    }
    for (int i = 0; i < 7; ++i)
    {
        f.analysis.level = levels[i];
        // Each call pushes this level into the model's history, so the seven calls must run in
        // order.
        EXPECT_NEAR (f.features (0.0f).values[VOICING_LEVEL_CHANGE], expected[i], 1e-4f) << i;
    }
    // After seven frames the history holds only five, so it is capped there.
    EXPECT_EQ (f.model->historyCount, 5);
}

TEST (VoicingModel, CepstralPeakOfARippledSpectrum)
{
    // A dB spectrum with a harmonic ripple, a cosine over the M points at quefrency q0 (the period of
    // a 200 Hz voice): the real transform (twice the DFT) peaks there at A M, and the regression line
    // through the rest of the range is about 0.
    for (int32_t rate : { 24000, 44100 })
    {
        Fixture f (rate);
        ASSERT_NE (f.model, nullptr);
        const int32_t m = f.config->fftSize;
        // At 24000 Hz this puts q0 at 120, and at 44100 Hz at 220; the tolerance is 1% of A M.
        const int32_t q0 = rate / 200; // a 200 Hz voice
        const double amplitude = 3.0;
        for (int32_t k = 0; k < m; ++k)
            f.db[(size_t) k] = (float) (-40.0 + amplitude * std::cos (2.0 * M_PI * q0 * k / m));
        const float cpp = voicing_model_cepstral_peak (f.model, f.db.data());
        EXPECT_NEAR (cpp, amplitude * m, 0.01 * amplitude * m) << rate;
        // A flat spectrum has no peak.
        std::fill (f.db.begin(), f.db.end(), -40.0f);
        // A constant spectrum leaves no ripple for the transform to find.
        EXPECT_NEAR (voicing_model_cepstral_peak (f.model, f.db.data()), 0.0f, 1e-2f) << rate;
    }
}

TEST (VoicingModel, NotANumberSilencesTheFirstLayer)
{
    Fixture f (44100);
    ASSERT_NE (f.model, nullptr);
    VoicingFeatures x;
    for (float& v : x.values)
        v = 0.0f;
    // Every other feature is 0, so only the NaN differs from an all-zero input.
    x.values[VOICING_CENTROID] = NAN;
    // The expected output is the network with all first-layer outputs at zero: the second layer
    // sees only its biases, passes them through ReLU, then goes through the output weights and a
    // sigmoid.
    double y0 = voicing_model_b3;
    for (int32_t o = 0; o < VOICING_MODEL_HIDDEN2; ++o)
        y0 += voicing_model_w3[o] * std::max (0.0f, voicing_model_b2[o]);
    const float p = voicing_model_probability (f.model, &x);
    EXPECT_NEAR (p, 1.0 / (1.0 + std::exp (-y0)), 1e-6);
    // 0.7 is the voicing threshold used by the engine test below, so a NaN frame is not called
    // voiced.
    EXPECT_LT (p, 0.7f);
}

TEST (VoicingModel, VoicedVowelsAboveThresholdNoiseAndSilenceBelow)
{
    for (int32_t rate : kHostRates)
    {
        // Each signal is 0.4 seconds at the host rate.
        const size_t n = (size_t) (0.4 * rate);
        struct Item
        {
            const char* name;
            std::vector<float> signal;
            bool voiced;
        };
        std::vector<Item> items;
        const double pitches[] = { 98.0, 196.0, 330.0, 660.0 };
        const std::vector<voice_signals::Formant> vowels[] = { voice_signals::vowelA(), voice_signals::vowelI(),
                                                               voice_signals::vowelU(), voice_signals::vowelO() };
        for (int i = 0; i < 4; ++i)
            items.push_back ({ "vowel", voice_signals::sungVowel (std::vector<double> (n, pitches[i]), rate, vowels[i], -15.0 - 8.0 * i), true });
        items.push_back ({ "white noise -20 dB", voice_signals::whiteNoise (n, 11, -20.0), false });
        items.push_back ({ "white noise -50 dB", voice_signals::whiteNoise (n, 12, -50.0), false });
        items.push_back ({ "near-silence -95 dB", voice_signals::whiteNoise (n, 13, -95.0), false });
        items.push_back ({ "digital silence", std::vector<float> (n, 0.0f), false });
        for (const Item& item : items)
        {
            // A fresh engine per item keeps level history from one signal out of the next.
            Engine e (rate);
            ASSERT_NE (e.v, nullptr);
            const std::vector<FrameRecord> frames = e.run (item.signal);
            // Frames 0 .. 3 are not checked; each later frame must fall on the expected side of
            // 0.7.
            for (size_t i = 4; i < frames.size(); ++i)
            {
                if (item.voiced)
                    EXPECT_GT (frames[i].probability, 0.7f) << item.name << " at " << rate << " frame " << i;
                else
                    EXPECT_LT (frames[i].probability, 0.7f) << item.name << " at " << rate << " frame " << i;
            }
        }
    }
}
