// The voicing model: features and the network.
#include "voicing_model.h"

#include "analyzer.h"
#include "audio_kit.h"
#include "pitch_detection.h"
#include "setup_builder.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

const float voicing_model_centre[VOICING_MODEL_FEATURES] = {
    -63.046383f, 2646.235f, 0.6497127f, 5.944607f, 0.022120234f, 5.7996206f,
    0.5541126f, 0.31922534f, 0.53352475f, 0.0029992042f, 2134.5315f,
};
const float voicing_model_scale[VOICING_MODEL_FEATURES] = {
    22.459074f, 1257.8722f, 0.24663027f, 6.144748f, 0.0904388f, 6.5388556f,
    0.2203878f, 0.24616204f, 0.27145943f, 3.5972297f, 1063.2544f,
};

namespace
{
constexpr int32_t kVersion = 3;

// Bin of hz with the fraction dropped, capped at M/2 - 1; with M = 2048 at 48000 Hz, 1000 Hz gives
// 42.67, so bin 42, and 4000 Hz gives bin 170.
int32_t lastBin (double hz, int32_t m, int32_t rate)
{
    const int32_t b = (int32_t) (hz * m / rate);
    return b < m / 2 - 1 ? b : m / 2 - 1;
}

// Linear interpolation of mag at a fractional bin; 0 outside (0, M/2).
float magnitudeAt (const float* mag, int32_t half, float position)
{
    // Negated tests so a NaN position also gives 0; a position of exactly 0 or half is outside
    // too.
    if (! (position > 0.0f) || ! (position < (float) half))
        return 0.0f;
    const int32_t q = (int32_t) position;
    // At the last bin there is no neighbour inside the half spectrum, so the value is held flat
    // rather than reading mag[half].
    const float next = q + 1 < half ? mag[q + 1] : mag[q];
    return mag[q] + (next - mag[q]) * (position - (float) q);
}

// Magnitude at half the pitch over magnitude at the pitch, capped at 1.5 (g = 2, s = 4 gives 2,
// returned as 1.5); 0 for a non-positive or NaN pitch or a near-silent pitch bin.
float subharmonicRatio (const float* mag, int32_t half, float binHz, float f)
{
    if (! (f > 0.0f))
        return 0.0f;
    const float g = magnitudeAt (mag, half, f / binHz);
    const float s = magnitudeAt (mag, half, f / (2.0f * binHz));
    if (g < 1e-10f)
        return 0.0f;
    const float r = s / g;
    return r < 1.5f ? r : 1.5f;
}

float correlationPeaks (const float* c, int32_t lags)
{
    int32_t count = 0;
    // Local maxima above 0.3 from lag 5 on; stopping at lags - 2 keeps c[i + 1] inside the lags
    // values.
    for (int32_t i = 5; i <= lags - 2; ++i)
        if (c[i] > 0.3f && c[i] > c[i - 1] && c[i] > c[i + 1])
            ++count;
    return (float) count;
}

// Geometric over arithmetic mean of the band, taken through log10 sums; a bin at or below 1e-10
// counts as log -10. Mags 1 and 100 give 10 / 50.5, about 0.198. Empty bands and silent bands give
// 0.
float flatness (const float* mag, int32_t first, int32_t last)
{
    const int32_t n = last - first + 1;
    if (n <= 0)
        return 0.0f;
    double logSum = 0.0, sum = 0.0;
    for (int32_t k = first; k <= last; ++k)
    {
        sum += mag[k];
        logSum += mag[k] > 1e-10f ? log10 ((double) mag[k]) : -10.0;
    }
    const double mean = sum / n;
    if (mean < 1e-10)
        return 0.0f;
    return (float) (pow (10.0, logSum / n) / mean);
}

double bandSum (const float* mag, int32_t first, int32_t last)
{
    double sum = 0.0;
    for (int32_t k = first; k <= last; ++k)
        sum += mag[k];
    return sum;
}
} // namespace

VoicingModel* voicing_model_new (const VocoderConfig* config)
{
    VoicingModel* model = (VoicingModel*) calloc (1, sizeof (VoicingModel));
    if (model == nullptr)
        return nullptr;
    const int32_t m = config->fftSize;
    const int32_t rate = config->sampleRate;
    model->config = config;
    model->version = kVersion;
    model->identifier = voicing_model_identifier;
    // First bin at or above 80 Hz, rounded up: 80 x 2048 / 48000 = 3.41 gives bin 4. The low,
    // voice and flatness bands all start there.
    int32_t b80 = (int32_t) ceil (80.0 * m / rate);
    if (b80 < 0)
        b80 = 0;
    model->lowFirstBin = model->voiceFirstBin = model->flatnessFirstBin = b80;
    model->lowLastBin = lastBin (1000.0, m, rate);
    model->voiceLastBin = model->flatnessLastBin = lastBin (4000.0, m, rate);
    model->halfSize = m / 2;
    // Only the half spectrum of the transform is kept, so these hold M / 2 values each.
    model->real = (float*) calloc ((size_t) (m / 2), sizeof (float));
    model->imaginary = (float*) calloc ((size_t) (m / 2), sizeof (float));
    if (model->real == nullptr || model->imaginary == nullptr)
    {
        voicing_model_free (model);
        return nullptr;
    }
    return model;
}

void voicing_model_free (VoicingModel* model)
{
    if (model == nullptr)
        return;
    free (model->real);
    free (model->imaginary);
    free (model);
}

float voicing_model_cepstral_peak (VoicingModel* model, const float* db)
{
    const VocoderConfig* config = model->config;
    const int32_t m = config->fftSize;
    const int32_t half = m / 2;
    const int32_t rate = config->sampleRate;
    vocoder_fft_real_forward_from_with (config->fftScratch, db, model->real, model->imaginary, config->log2FftSize);
    const float* c = model->real;

    // Quefrency search range for pitches of 500 Hz down to 50 Hz: at 48000 Hz, 96 to 960, the top
    // held below half.
    const int32_t qlo = rate / 500 > 2 ? rate / 500 : 2;
    const int32_t qhi = rate / 50 < half ? rate / 50 : half - 1;
    if (qlo >= qhi)
        return 0.0f;
    float cmax = c[qlo];
    int32_t qmax = qlo;
    double sq = 0.0, sc = 0.0, sqq = 0.0, sqc = 0.0;
    for (int32_t q = qlo; q <= qhi; ++q)
    {
        if (c[q] > cmax)
        {
            cmax = c[q];
            qmax = q;
        }
        sq += q;
        sc += c[q];
        sqq += (double) q * q;
        sqc += (double) q * c[q];
    }
    // Least-squares line over the searched cepstrum; the result is the peak's height above that
    // line at the peak's own quefrency, so a sloping cepstrum does not inflate it.
    const double n = qhi - qlo + 1;
    const double meanQ = sq / n, meanC = sc / n;
    const double sxx = sqq - n * meanQ * meanQ;
    const double sxy = sqc - n * meanQ * meanC;
    const double slope = sxx > 1e-12 ? sxy / sxx : 0.0;
    return (float) (cmax - (meanC - slope * meanQ + slope * qmax));
}

void voicing_model_features (VoicingModel* model, const FrameAnalyzer* analyzer, const PitchDetection* pitchDetection,
                             const FrameAnalysis* analysis, float pitchHz, VoicingFeatures* features)
{
    const int32_t half = model->halfSize;
    const float* mag = analyzer->longMagnitude;
    float* x = features->values;
    x[VOICING_LEVEL] = analysis->level;
    x[VOICING_CENTROID] = analysis->spectralCentroid;
    x[VOICING_CLARITY] = analysis->clarity;
    x[VOICING_BEST_SCORE] = pitchDetection->bestScore;
    x[VOICING_SUBHARMONIC_RATIO] = subharmonicRatio (mag, half, model->config->binWidth, pitchHz);
    x[VOICING_CORRELATION_PEAKS] = correlationPeaks (pitchDetection->correlation, pitchDetection->decimation.lags);
    x[VOICING_FLATNESS] = flatness (mag, model->flatnessFirstBin, model->flatnessLastBin);
    // The total leaves out bin 0 and bin half; a total under 1e-10 makes both band ratios 0 rather
    // than dividing by it.
    const double total = half >= 2 ? bandSum (mag, 1, half - 1) : 0.0;
    const bool usable = half >= 2 && total >= 1e-10;
    x[VOICING_LOW_BAND_RATIO] = usable ? (float) (bandSum (mag, model->lowFirstBin, model->lowLastBin) / total) : 0.0f;
    x[VOICING_VOICE_BAND_RATIO] = usable ? (float) (bandSum (mag, model->voiceFirstBin, model->voiceLastBin) / total) : 0.0f;

    float mean = 0.0f;
    for (int32_t i = 0; i < model->historyCount; ++i)
        mean += model->levelHistory[i];
    // Level against the mean of up to VOICING_MODEL_HISTORY earlier frames; 0 on the first frame.
    x[VOICING_LEVEL_CHANGE] = model->historyCount > 0 ? analysis->level - mean / (float) model->historyCount : 0.0f;
    x[VOICING_CEPSTRAL_PEAK] = voicing_model_cepstral_peak (model, analyzer->longDb);

    // The history is written only after the change is worked out, so the current level never
    // counts in its own mean.
    model->levelHistory[model->historyIndex] = analysis->level;
    model->historyIndex = (model->historyIndex + 1) % VOICING_MODEL_HISTORY;
    if (model->historyCount < VOICING_MODEL_HISTORY)
        ++model->historyCount;
}

float voicing_model_probability (const VoicingModel* model, const VoicingFeatures* features)
{
    // Each feature is standardized by the centre and scale tables, in VOICING_* index order.
    float z[VOICING_MODEL_FEATURES];
    for (int32_t j = 0; j < VOICING_MODEL_FEATURES; ++j)
        z[j] = (features->values[j] - voicing_model_centre[j]) / voicing_model_scale[j];
    // A rectifier passes 0 for a sum that is not a number (the comparison fails).
    float u[VOICING_MODEL_HIDDEN1];
    for (int32_t i = 0; i < VOICING_MODEL_HIDDEN1; ++i)
    {
        float s = voicing_model_b1[i];
        for (int32_t j = 0; j < VOICING_MODEL_FEATURES; ++j)
            s += z[j] * voicing_model_w1[j * VOICING_MODEL_HIDDEN1 + i];
        u[i] = s > 0.0f ? s : 0.0f;
    }
    // The second layer is not stored: each rectified unit is added to the output straight away
    // with its w3 weight.
    float y = voicing_model_b3;
    for (int32_t o = 0; o < VOICING_MODEL_HIDDEN2; ++o)
    {
        float s = voicing_model_b2[o];
        for (int32_t i = 0; i < VOICING_MODEL_HIDDEN1; ++i)
            s += u[i] * voicing_model_w2[i * VOICING_MODEL_HIDDEN2 + o];
        y += voicing_model_w3[o] * (s > 0.0f ? s : 0.0f);
    }
    // Logistic output in 0..1; a large negative y makes expf overflow to infinity, which gives 0.
    return 1.0f / (1.0f + expf (-y));
}
