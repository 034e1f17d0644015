/*
 * Tests pitch detection two ways: end to end through an `Engine` at every host rate, and as unit
 * checks on a standalone detector. The end-to-end tests feed synthetic vowels, silence and
 * sub-range sines, then read each frame's candidate, clarity and voicing. The unit tests construct
 * a `Detector`, which owns a config and a `PitchDetection`. They then probe each stage on fixed
 * inputs: rate decimation, the normalised correlator and its high-pass, dip and peak picking, the
 * comb, harmonic scoring, candidate scoring with the prior, and prepare and clarity.
 */
#include "alloc_counter.h"
#include "analysis_runner.h"
#include "audio_kit.h"
#include "engine_test_support.h"
#include "pitch_detection.h"
#include "voice_signals.h"
#include "vocoder_utils.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <vector>

using analysis_runner::Engine;
using analysis_runner::FrameRecord;
using analysis_runner::kHostRates;
using voice_signals::sine;

namespace
{
// Builds a constant-pitch vowel by passing one pitch value per sample to `sungVowel`. For example,
// 0.4 s at 48000 Hz gives a vector of 19200 copies of `hz`; the cast truncates any fraction of a
// sample.
std::vector<float> steadyVowel (double hz, int32_t rate, double seconds, double levelDb = -20.0)
{
    const size_t n = (size_t) (seconds * rate);
    return voice_signals::sungVowel (std::vector<double> (n, hz), rate, voice_signals::vowelA(), levelDb);
}
} // namespace

TEST (PitchDetection, HarmonicTonesWithinFiveCentsAtEveryHostRate)
{
    // The pitches run from 80 Hz to 1000 Hz, so both ends of the detectable range are exercised at
    // every rate.
    const double pitches[] = { 80, 98, 131, 165, 220, 262, 330, 440, 523, 660, 784, 880, 1000 };
    for (int32_t rate : kHostRates)
        for (double hz : pitches)
        {
            // A fresh engine per tone keeps state such as the prior and the best lag from carrying
            // over between cases.
            Engine e (rate);
            ASSERT_NE (e.v, nullptr);
            const std::vector<FrameRecord> frames = e.run (steadyVowel (hz, rate, 0.4));
            double worst = 0.0;
            int32_t counted = 0;
            for (size_t i = 4; i < frames.size(); ++i) // past the frames that still hold silence
            {
                // A frame with no candidate (candidate not above 0) counts as 1e9 cents, so a
                // single missed frame fails the 5-cent bound.
                const double c = frames[i].candidate > 0 ? voice_signals::cents (frames[i].candidate, hz) : 1e9;
                worst = std::max (worst, std::fabs (c));
                ++counted;
            }
            // Guards against a run that yields no more than four frames, where the loop would
            // check nothing and `worst` would stay 0.
            EXPECT_GT (counted, 0);
            EXPECT_LT (worst, 5.0) << rate << " Hz rate, " << hz << " Hz tone";
        }
}

namespace
{
/** A detector on its own, for the unit checks. */
struct Detector
{
    // Owned by the `Detector` and released in the destructor; it is null when `buildConfig` fails,
    // and then no detector is created.
    VocoderConfig* config;
    // Stays null unless the config was built, so tests assert it before using it.
    PitchDetection* pd;

    // The FFT preparation runs before `pitch_detection_new`, and the detector is only created from
    // a non-null config.
    explicit Detector (int32_t rate) : config (engine_test::buildConfig (rate, 1024)), pd (nullptr)
    {
        vocoder_fft_prepare();
        if (config != nullptr)
            pd = pitch_detection_new (config);
    }
    // Destroys the detector only if it exists, then frees the config; the detector goes first
    // because it was made from the config.
    ~Detector()
    {
        if (pd != nullptr)
            pitch_detection_destroy (pd);
        setup_builder_free_config (config);
    }
    // Copying is deleted because two copies would each destroy the same detector and free the same
    // config.
    Detector (const Detector&) = delete;
    Detector& operator= (const Detector&) = delete;
};

/** The normalised correlation straight from its definition, in double. */
std::vector<double> naiveCorrelation (const float* x, int32_t w)
{
    // The reference window is the second half, x[half..w). Lag k compares it with the same span
    // shifted back k samples, so for w = 384 the lags run 0 to 191.
    const int32_t half = w / 2;
    std::vector<double> out ((size_t) half, 0.0);
    double e0 = 0.0;
    for (int32_t m = half; m < w; ++m)
        e0 += (double) x[m] * x[m];
    for (int32_t k = 0; k < half; ++k)
    {
        double r = 0.0, ek = 0.0;
        for (int32_t m = half; m < w; ++m)
        {
            r += (double) x[m] * x[m - k];
            ek += (double) x[m - k] * x[m - k];
        }
        // Each lag is normalised by the energies of both windows. A product at or below 1e-10
        // gives 0 instead of a division by near-zero; at lag 0 r equals e0 equals ek, so the value
        // is 1.
        out[(size_t) k] = std::sqrt (e0 * ek) > 1e-10 ? r / std::sqrt (e0 * ek) : 0.0;
    }
    return out;
}
} // namespace

TEST (PitchDetection, DecimationServesEveryRateWithThe384SampleCorrelation)
{
    struct Row
    {
        int32_t rate, factor, decimated;
    };
    // Each factor brings the rate into 8000 to 12000 Hz, and rate divided by factor gives the
    // decimated column; for example 44100 / 4 = 11025 and 192000 / 16 = 12000.
    const Row rows[] = { { 8000, 1, 8000 },   { 11025, 1, 11025 }, { 16000, 2, 8000 },   { 22050, 2, 11025 },
                         { 24000, 2, 12000 }, { 32000, 4, 8000 },  { 44100, 4, 11025 },  { 48000, 4, 12000 },
                         { 88200, 8, 11025 }, { 96000, 8, 12000 }, { 176400, 16, 11025 }, { 192000, 16, 12000 } };
    for (const Row& row : rows)
    {
        Detector d (row.rate);
        ASSERT_NE (d.pd, nullptr) << row.rate;
        EXPECT_EQ (d.pd->decimation.factor, row.factor) << row.rate;
        EXPECT_EQ (d.pd->decimation.rate, row.decimated) << row.rate;
        EXPECT_EQ (d.pd->decimation.length, 384) << row.rate;
        EXPECT_EQ (d.pd->decimation.lags, 192) << row.rate;
        // A new detector has no candidate yet.
        EXPECT_EQ (d.pd->bestLag, -1);
        // One-pole low-pass with its corner at 5000 Hz: b = 1 - a, c = -a.
        EXPECT_NEAR (d.pd->lowpassGain, 1.0f + d.pd->lowpassFeedback, 1e-6f);
    }
}

TEST (PitchDetection, CorrelationMatchesItsDefinitionAndStaysWithinOne)
{
    Detector d (44100);
    ASSERT_NE (d.pd, nullptr);
    const int32_t w = d.pd->decimation.length;
    std::vector<float> out (2048);
    // A noisy frame and a frame whose note starts in its last third (the windows of the longest lags
    // are then nearly silent).
    std::vector<float> noisy = engine_test::noise ((size_t) w, 3);
    std::vector<float> onset ((size_t) w, 0.0f);
    const std::vector<float> tone = sine (300.0, 11025, (size_t) w);
    // The note ramps from silence at sample 250 up to 133/134 of full level at sample 383, so only
    // the last 134 samples carry signal.
    for (int32_t i = 250; i < w; ++i)
        onset[(size_t) i] = tone[(size_t) i] * (float) (i - 250) / 134.0f;
    for (const std::vector<float>* frame : { &noisy, &onset })
    {
        ASSERT_EQ (normalized_correlator_process (d.pd->correlator, frame->data(), out.data()), 1);
        const std::vector<double> reference = naiveCorrelation (frame->data(), w);
        for (int32_t k = 0; k < w / 2; ++k)
        {
            EXPECT_LE (std::fabs (out[(size_t) k]), 1.0f) << k;
            // Only the noisy frame is compared with the double-precision reference; the onset
            // frame is held only to the bound of 1.
            if (frame == &noisy)
                EXPECT_NEAR (out[(size_t) k], reference[(size_t) k], 2e-4) << k;
        }
        // Lag 0 compares the window with itself, so it must be 1 for both frames.
        EXPECT_NEAR (out[0], 1.0f, 1e-5f);
    }
    // A silent or non-finite reference window fails and leaves the output cleared.
    std::vector<float> silent ((size_t) w, 0.0f);
    // Filling with 7 makes it visible whether the failing call clears the output, including
    // entries past w / 2 such as index 511.
    out.assign (out.size(), 7.0f);
    EXPECT_EQ (normalized_correlator_process (d.pd->correlator, silent.data(), out.data()), 0);
    EXPECT_EQ (out[0], 0.0f);
    EXPECT_EQ (out[511], 0.0f);
    // The infinity sits in the last sample, which lies inside the reference half, so the reference
    // energy becomes non-finite.
    noisy[(size_t) w - 1] = INFINITY;
    EXPECT_EQ (normalized_correlator_process (d.pd->correlator, noisy.data(), out.data()), 0);
}

TEST (PitchDetection, HighpassRemovesTheBandBelowItsCutoff)
{
    Detector d (48000);
    ASSERT_NE (d.pd, nullptr);
    const int32_t w = d.pd->decimation.length;
    // At 48000 Hz the decimated rate is 12000, so the tones are built at that rate: 100 Hz lies
    // below the 175 Hz cutoff, and 1500 Hz lies well above it.
    const std::vector<float> low = sine (100.0, 12000, (size_t) w, 0.5);
    const std::vector<float> high = sine (1500.0, 12000, (size_t) w, 0.5);
    std::vector<float> x ((size_t) w);
    for (int32_t i = 0; i < w; ++i)
        x[(size_t) i] = low[(size_t) i] + high[(size_t) i];
    normalized_correlator_highpass (d.pd->correlator, x.data(), 12000.0f, 175.0f);
    // Measured by a plain DFT of the 512-point zero-padded result, at the bins of both tones.
    auto binMagnitude = [&] (int32_t bin) {
        double re = 0.0, im = 0.0;
        for (int32_t i = 0; i < w; ++i)
        {
            // Only the w = 384 samples are summed against a 512-point basis, which equals
            // zero-padding the rest.
            re += x[(size_t) i] * std::cos (2.0 * M_PI * bin * i / 512.0);
            im -= x[(size_t) i] * std::sin (2.0 * M_PI * bin * i / 512.0);
        }
        return std::hypot (re, im);
    };
    // 100 * 512 / 12000 = 4.27 rounds to bin 4, and 1500 * 512 / 12000 = 64 exactly.
    const int32_t lowBin = (int32_t) std::lround (100.0 * 512 / 12000), highBin = (int32_t) std::lround (1500.0 * 512 / 12000);
    // The filtered low tone must fall below 2% of the high tone's magnitude.
    EXPECT_LT (binMagnitude (lowBin), 0.02 * binMagnitude (highBin));
    EXPECT_GT (binMagnitude (highBin), 0.0);
}

TEST (PitchDetection, PeakAfterDip)
{
    struct Case
    {
        std::vector<float> p;
        float expected;
    };
    const Case cases[] = {
        { { 1.0f, 0.5f, 0.2f, 0.6f, 0.9f, 0.4f }, 0.9f },  // dip at 2, then the largest value
        { { 1.0f, 0.8f, 0.6f, 0.4f }, 0.0f },              // falls throughout: no dip
        { { 1.0f, 0.5f, 0.5f, 0.7f }, 0.0f },              // a flat bottom is no strict dip
        { { 1.0f, -0.5f, -0.2f, -0.4f }, 0.0f },           // values below 0 never count
        { { 1.0f, 0.2f, 0.3f }, 0.3f },                    // the shortest array with a dip
        { { 1.0f, 0.2f }, 0.0f },                          // too short
    };
    // Each case pairs an input with the value `pitch_detection_peak_after_dip` must return; 0
    // stands for no qualifying peak.
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ (pitch_detection_peak_after_dip (c.p.data(), (int32_t) c.p.size()), c.expected);
}

TEST (PitchDetection, CombHasItsShape)
{
    // `PITCH_DETECTION_COMB_SIZE` is at least 512, since index 511 is read below.
    float w[PITCH_DETECTION_COMB_SIZE];
    pitch_detection_fill_comb (w);
    EXPECT_NEAR (w[0], 0.0891f, 1e-6f);
    EXPECT_NEAR (w[511], -0.0763f, 1e-6f);
    const struct
    {
        int32_t position;
        float weight;
    } rows[] = { { 24, 1.1591f },  { 12, -0.2631f }, { 48, 0.5811f },  { 36, -0.3559f }, { 72, 0.6411f },
                 { 60, -0.3437f }, { 95, 0.4376f },  { 84, -0.2693f }, { 119, 0.4194f }, { 108, -0.2835f },
                 { 142, 0.1354f }, { 132, -0.2204f }, { 169, 0.2385f }, { 149, -0.1051f } };
    for (const auto& row : rows)
    {
        EXPECT_NEAR (w[row.position], row.weight, 1e-6f) << row.position;
        // Each lobe and dip is a local extreme of the comb.
        if (row.weight > 0)
            EXPECT_TRUE (w[row.position] >= w[row.position - 1] && w[row.position] >= w[row.position + 1]) << row.position;
        else
            EXPECT_TRUE (w[row.position] <= w[row.position - 1] && w[row.position] <= w[row.position + 1]) << row.position;
    }
    double sum = 0.0;
    float largest = -1.0f, smallest = 1.0f;
    int32_t largestAt = -1, smallestAt = -1;
    // One pass sums the comb, finds where it peaks and bottoms out, and bounds every weight from
    // index 192 on to at most 0.153 in magnitude.
    for (int32_t k = 0; k < PITCH_DETECTION_COMB_SIZE; ++k)
    {
        sum += w[k];
        if (w[k] > largest)
            largest = w[k], largestAt = k;
        if (w[k] < smallest)
            smallest = w[k], smallestAt = k;
        if (k >= 192)
            EXPECT_LE (std::fabs (w[k]), 0.153f) << k;
    }
    EXPECT_NEAR (sum, 0.3345, 1e-4);
    EXPECT_EQ (largestAt, 24);
    EXPECT_EQ (smallestAt, 36);
    // Beyond the seventh harmonic the lobes stay at the multiples of 24 and shrink.
    for (int32_t h = 8; 24 * (h + 1) < PITCH_DETECTION_COMB_SIZE; ++h)
    {
        EXPECT_GT (w[24 * h], 0.0f) << h;
        EXPECT_LT (w[24 * h + 12], 0.0f) << h;
        EXPECT_GT (w[24 * h], w[24 * (h + 1)]) << h;
    }
}

TEST (PitchDetection, HarmonicScorePrefersTheTrueFundamentalOverItsOctaves)
{
    Detector d (44100);
    ASSERT_NE (d.pd, nullptr);
    const VocoderConfig* c = d.config;
    // One FFT bin spans sampleRate / fftSize Hz.
    const float binHz = (float) c->sampleRate / (float) c->fftSize;
    for (float f0 : { 110.0f, 220.0f, 440.0f })
    {
        // A compressed spectrum with a peak (three bins wide) at each harmonic, falling with k.
        std::vector<float> s ((size_t) c->fftSize, 0.0f);
        // Harmonics are placed up to 0.45 of the rate; at 44100 Hz that is 19845 Hz, so 440 Hz
        // gets 45 harmonics.
        for (int32_t k = 1; k * f0 < 0.45f * (float) c->sampleRate; ++k)
        {
            const int32_t bin = (int32_t) std::lround (k * f0 / binHz);
            // Each peak is 4/k at its centre bin and 2/k on each side, so higher harmonics weigh
            // less.
            s[(size_t) bin] += 4.0f / (float) k;
            s[(size_t) bin - 1] += 2.0f / (float) k;
            s[(size_t) bin + 1] += 2.0f / (float) k;
        }
        const float truth = pitch_detection_harmonic_score (d.pd, s.data(), f0);
        // Half, double and one and a half times the fundamental must all score lower than the
        // fundamental itself.
        EXPECT_GT (truth, pitch_detection_harmonic_score (d.pd, s.data(), f0 / 2)) << f0;
        EXPECT_GT (truth, pitch_detection_harmonic_score (d.pd, s.data(), f0 * 2)) << f0;
        EXPECT_GT (truth, pitch_detection_harmonic_score (d.pd, s.data(), f0 * 1.5f)) << f0;
        EXPECT_GT (truth, 0.0f);
    }
}

TEST (PitchDetection, CandidatesAreScoredByCombPriorAndCorrelation)
{
    Detector d (44100);
    ASSERT_NE (d.pd, nullptr);
    PitchDetection* pd = d.pd;
    const int32_t half = d.config->fftSize / 2;
    // An all-zero spectrum gives a comb score of 0, so only the correlation and the prior decide.
    std::vector<float> flat ((size_t) half, 0.0f); // no spectrum: the comb scores 0
    auto setPeaks = [&] (std::initializer_list<std::pair<int32_t, float>> peaks) {
        // Clears the first 512 correlation entries, so earlier peaks cannot linger between cases.
        std::fill (pd->correlation, pd->correlation + 512, 0.0f);
        for (const auto& p : peaks)
        {
            pd->correlation[p.first] = p.second;
            // The neighbours are set 0.05 lower, so each planted value is a strict local peak.
            pd->correlation[p.first - 1] = p.second - 0.05f;
            pd->correlation[p.first + 1] = p.second - 0.05f;
        }
    };
    // Lag 50 at 11025 Hz is 220.5 Hz, lag 100 is 110.25 Hz: with no comb and no prior the higher
    // correlation wins, and the best score is 4 times it.
    setPeaks ({ { 50, 0.8f }, { 100, 0.9f } });
    // The frequency is 11025 / 100 = 110.25 Hz, and the score is 4 * 0.9 = 3.6.
    EXPECT_NEAR (pitch_detection_detect (pd, flat.data()), 110.25f, 0.01f);
    EXPECT_EQ (pd->bestLag, 100);
    EXPECT_NEAR (pd->bestScore, 3.6f, 1e-5f);

    // A prior at 220.5 Hz outweighs the difference: 0.35 x prior.
    const float midi = vocoder_utils_hz_to_midi (220.5f);
    // The prior is indexed by (midi - 35.5) * 4. 220.5 Hz is about MIDI 57.04, which lands in bin
    // 86; the score 3.2 + 0.7 = 3.9 beats 3.6.
    pd->prior[(int32_t) ((midi - 35.5f) * 4.0f)] = 2.0f;
    EXPECT_NEAR (pitch_detection_detect (pd, flat.data()), 220.5f, 0.01f);
    EXPECT_NEAR (pd->bestScore, 4.0f * 0.8f + 0.35f * 2.0f, 1e-5f);
    // Clears the prior so the next case sees correlation alone.
    std::fill (pd->prior, pd->prior + PITCH_DETECTION_PRIOR_BINS, 0.0f);

    // Peaks above 1684 Hz (lag 6 at 11025 Hz is 1837 Hz), at or below 0.1, or beyond the lag range
    // are never candidates; without a candidate the best lag is -1 and the best score stays.
    setPeaks ({ { 6, 0.95f }, { 80, 0.1f } });
    // Lag 6 is too high in frequency and 0.1 is not above the threshold, so nothing qualifies.
    // `bestScore` keeps 3.9 from the previous call.
    EXPECT_EQ (pitch_detection_detect (pd, flat.data()), -1.0f);
    EXPECT_EQ (pd->bestLag, -1);
    EXPECT_NEAR (pd->bestScore, 3.2f + 0.7f, 1e-5f);
}

TEST (PitchDetection, PriorGrowsAsATriangleAndDecays)
{
    Detector d (44100);
    ASSERT_NE (d.pd, nullptr);
    PitchDetection* pd = d.pd;
    // No candidate in the last detection: the update does nothing.
    pitch_detection_update_prior (pd, 261.63f);
    for (float p : pd->prior)
        EXPECT_EQ (p, 0.0f);

    // Plants a candidate whose correlation, 0.8, becomes the triangle's peak height.
    pd->bestLag = 42;
    pd->correlation[42] = 0.8f;
    pitch_detection_update_prior (pd, vocoder_utils_midi_to_hz (60.0f) * 1.0001f);
    int32_t largest = 0;
    for (int32_t b = 0; b < PITCH_DETECTION_PRIOR_BINS; ++b)
    {
        if (pd->prior[b] > pd->prior[largest])
            largest = b;
        if (b >= 65 && b <= 127)
            EXPECT_GT (pd->prior[b], 0.0f) << b;
        else
            EXPECT_EQ (pd->prior[b], 0.0f) << b;
    }
    // The triangle peaks at bin 96 and reaches zero 32 bins away: bin 80 is 16 bins off and gets
    // 0.8 * (1 - 16/32) = 0.4, and bins 65 to 127 stay positive.
    EXPECT_EQ (largest, 96);
    EXPECT_NEAR (pd->prior[96], 0.8f, 1e-6f);
    EXPECT_NEAR (pd->prior[80], 0.8f * 0.5f, 1e-6f);
    const float before = pd->prior[100];
    for (int i = 0; i < 10; ++i)
        pitch_detection_decay_prior (pd);
    // Each decay multiplies every bin by 0.95, so ten decays leave 0.95^10, about 0.599, of the
    // value.
    EXPECT_NEAR (pd->prior[100], before * std::pow (0.95f, 10.0f), 1e-6f);
}

TEST (PitchDetection, SilenceAndTonesBelowTheRangeGiveNoPitch)
{
    for (int32_t rate : kHostRates)
    {
        Engine silent (rate);
        ASSERT_NE (silent.v, nullptr);
        // A quarter second of zeros must give no candidate, zero clarity and no voicing in any
        // frame.
        for (const FrameRecord& f : silent.run (std::vector<float> ((size_t) rate / 4, 0.0f)))
        {
            EXPECT_EQ (f.candidate, -1.0f) << rate;
            EXPECT_EQ (f.clarity, 0.0f) << rate;
            EXPECT_EQ (f.voiced, 0) << rate;
        }
        EXPECT_EQ (silent.v->pitchDetection->bestLag, -1);
        // Sines at 30 to 50 Hz lie below the detection range, so from the fifth frame on no frame
        // may report a pitch or voicing.
        for (double hz : { 30.0, 40.0, 50.0 })
        {
            Engine e (rate);
            const std::vector<FrameRecord> frames = e.run (sine (hz, rate, (size_t) rate / 2));
            for (size_t i = 4; i < frames.size(); ++i)
            {
                EXPECT_EQ (frames[i].candidate, -1.0f) << rate << " Hz rate, " << hz << " Hz tone";
                EXPECT_EQ (frames[i].voiced, 0) << rate << " Hz rate, " << hz << " Hz tone";
            }
        }
    }
}

TEST (PitchDetection, PureToneAt220GivesItsLag)
{
    Detector d (44100);
    ASSERT_NE (d.pd, nullptr);
    const std::vector<float> x = sine (220.0, 44100, (size_t) d.config->longFrameSize);
    // `prepare` decimates by 4 to 11025 Hz and fills the correlation array read below.
    pitch_detection_prepare (d.pd, x.data());
    // Only lags 40 to 59 are searched, which brackets the expected lag of 50.
    int32_t peak = 40;
    for (int32_t k = 40; k < 60; ++k)
        if (d.pd->correlation[k] > d.pd->correlation[peak])
            peak = k;
    EXPECT_EQ (peak, 50); // 11025 / 220 = 50.1
    // Lag 50 maps to 11025 / 50 = 220.5 Hz, within the 0.3% bound of 0.66 Hz.
    EXPECT_NEAR (pitch_detection_lag_to_hz (d.pd, peak), 220.0f, 220.0f * 0.003f);
    EXPECT_GT (pitch_detection_clarity (d.pd), 0.95f);
}

TEST (PitchDetection, DestroyOfNullIsQuiet)
{
    // Captures log output so any message from the null calls would show up.
    engine_test::LogCapture log;
    pitch_detection_destroy (nullptr);
    normalized_correlator_free (nullptr);
    // Draining flushes queued log entries into the capture before it is checked.
    vocoder_log_drain();
    EXPECT_TRUE (log.lines().empty()); // level 1 lies below the log's threshold
}

TEST (PitchDetection, NoteOnsetAfterSilenceKeepsTheCorrelationWithinOne)
{
    // The longest lags then compare against windows that are silent but for rounding; the ratio of
    // rounding to rounding must not become a correlation far above 1 (which would outscore the note).
    for (int32_t rate : kHostRates)
        for (double hz : { 220.0, 880.0 })
        {
            Detector d (rate);
            ASSERT_NE (d.pd, nullptr);
            const size_t l = (size_t) d.config->longFrameSize;
            const std::vector<float> vowel = steadyVowel (hz, rate, 0.1);
            // The note starts at one half, two thirds or three quarters of the long frame, so the
            // longest lags reach back into the silent part.
            for (size_t start : { l / 2, l * 2 / 3, l * 3 / 4 })
            {
                std::vector<float> frame (l, 0.0f);
                // The first l - start samples of the vowel fill the tail of the frame, and the
                // frame stays zero before `start`.
                std::copy (vowel.begin(), vowel.begin() + (long) (l - start), frame.begin() + (long) start);
                pitch_detection_prepare (d.pd, frame.data());
                // Every lag the detector uses is checked, and `ASSERT` stops the test at the first
                // value above 1.
                for (int32_t k = 0; k < d.pd->decimation.lags; ++k)
                    ASSERT_LE (std::fabs (d.pd->correlation[k]), 1.0f) << rate << " " << hz << " " << start << " lag " << k;
                EXPECT_LE (pitch_detection_clarity (d.pd), 1.0f);
            }
        }
}
