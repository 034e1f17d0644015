// Noise reduction.
#include "noise_reduction.h"

#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
constexpr float kSilenceDb = -120.0f;
constexpr float kStartMargin = 4.0f;
constexpr float kStartWeight = 0.1f;
constexpr int32_t kFloorWindow = 11;
constexpr int32_t kQuickLearnFrames = 25;
constexpr float kPeriodic = 0.8f;
constexpr int32_t kPeriodicFrames = 3;
constexpr int32_t kHangoverFrames = 24;
constexpr float kProposalFloor = -12.0f;
constexpr float kLoudShare = 0.35f;

void startValues (NoiseReduction* nr)
{
    vocoder_utils_fill (nr->noiseEstimate, kSilenceDb, nr->bins);
    vocoder_utils_fill (nr->noiseFloor, kSilenceDb, nr->bins);
    vocoder_utils_fill (nr->proposal, 0.0f, nr->bins);
    vocoder_utils_fill (nr->attenuation, 0.0f, nr->bins);
    nr->levelReference = 0.0f;
    nr->learnedFrames = 0;
}

int32_t bandOf (int32_t m, const int32_t* edges)
{
    return m < edges[0] ? 0 : (m < edges[1] ? 1 : (m < edges[2] ? 2 : 3));
}
} // namespace

NoiseReduction* noise_reduction_new (const VocoderConfig* config)
{
    if (config == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    NoiseReduction* nr = (NoiseReduction*) calloc (1, sizeof (NoiseReduction));
    if (nr == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    nr->config = config;
    nr->bins = config->fftSize / 2;
    float** arrays[] = { &nr->noiseEstimate, &nr->noiseFloor, &nr->proposal, &nr->attenuation, &nr->spectrumCopy,
                         &nr->margin, &nr->mask, &nr->regionTarget, &nr->regionMargin, &nr->regionMask };
    bool ok = true;
    for (float** a : arrays)
    {
        *a = (float*) calloc ((size_t) nr->bins, sizeof (float));
        ok = ok && *a != nullptr;
    }
    if (! ok)
    {
        VOCODER_LOG (3, "malloc failed");
        noise_reduction_destroy (nr);
        return nullptr;
    }
    nr->levelMargin = kStartMargin;
    nr->noiseWeight = kStartWeight;
    startValues (nr);
    return nr;
}

void noise_reduction_destroy (NoiseReduction* nr)
{
    if (nr == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (nr->noiseEstimate);
    free (nr->noiseFloor);
    free (nr->proposal);
    free (nr->attenuation);
    free (nr->spectrumCopy);
    free (nr->margin);
    free (nr->mask);
    free (nr->regionTarget);
    free (nr->regionMargin);
    free (nr->regionMask);
    free (nr);
}

void noise_reduction_learn (NoiseReduction* nr, const float* spectrumDb, float levelDb)
{
    if (! isfinite (levelDb) || levelDb <= kSilenceDb || levelDb > nr->levelReference + nr->levelMargin)
        return;
    const int32_t half = nr->bins;
    const float w = nr->noiseWeight;
    for (int32_t k = 0; k < half; ++k)
        nr->noiseEstimate[k] = w * spectrumDb[k] + (1.0f - w) * nr->noiseEstimate[k];
    // The floor of bin k is the average taken about noise bin k + 1; the top bin keeps its value.
    vocoder_utils_moving_average (nr->noiseEstimate + 1, half - 1, nr->noiseFloor, kFloorWindow);
    nr->learnedFrames += 1;
    if (levelDb < nr->levelReference)
        nr->levelReference = nr->learnedFrames <= kQuickLearnFrames ? nr->levelReference - 1.0f : levelDb;
}

void noise_reduction_process (NoiseReduction* nr, float* s, float thresholdDb, float ratio, int32_t n, float periodicity)
{
    const int32_t half = nr->bins;
    if (n > half)
        n = half;
    if (n <= 0)
        return;

    if (periodicity > kPeriodic)
    {
        if (nr->periodicRun < kPeriodicFrames)
            nr->periodicRun += 1;
        if (nr->periodicRun >= kPeriodicFrames)
            nr->hangover = kHangoverFrames;
    }
    else
    {
        nr->periodicRun = 0;
        if (nr->hangover > 0)
            nr->hangover -= 1;
    }

    float* copy = nr->spectrumCopy;
    memcpy (copy, s, sizeof (float) * (size_t) n);
    for (int32_t j = 0; j < n; ++j)
    {
        const float mj = s[j] - (thresholdDb + nr->noiseFloor[j]);
        nr->margin[j] = mj;
        nr->mask[j] = mj >= 15.0f ? 1.0f : (mj >= 6.0f ? (mj - 6.0f) / 9.0f : 0.0f);
        nr->proposal[j] = mj > 0.0f ? 0.0f : fmaxf (mj, kProposalFloor);
    }

    const float binWidth = nr->config->binWidth;
    const int32_t edges[3] = { vocoder_utils_clamp_int ((int32_t) (1500.0f / binWidth), 0, n),
                               vocoder_utils_clamp_int ((int32_t) (4000.0f / binWidth), 0, n),
                               vocoder_utils_clamp_int ((int32_t) (8000.0f / binWidth), 0, n) };
    int32_t loud[NOISE_REDUCTION_BANDS] = {};
    int32_t size[NOISE_REDUCTION_BANDS] = {};
    for (int32_t j = 0; j < n; ++j)
    {
        const int32_t k = bandOf (j, edges);
        size[k] += 1;
        if (nr->margin[j] >= 6.0f)
            loud[k] += 1;
    }
    for (int32_t k = 0; k < NOISE_REDUCTION_BANDS; ++k)
        nr->bandShare[k] = size[k] > 0 ? (float) loud[k] / (float) size[k] : 0.0f;

    // Peak regions: every peak of the spectrum claims the bins from its left trough up to (not
    // including) its right trough; a later region overwrites an earlier one where they meet.
    vocoder_utils_fill (nr->regionTarget, 0.0f, n);
    vocoder_utils_fill (nr->regionMask, 0.0f, n);
    vocoder_utils_fill (nr->regionMargin, kProposalFloor, n);
    for (int32_t c = 2; c <= n - 3; ++c)
    {
        if (! (copy[c - 1] <= copy[c] && copy[c + 1] <= copy[c]))
            continue;
        int32_t l = c;
        while (l - 1 >= 1 && copy[l - 1] < copy[l])
            --l;
        int32_t r = c;
        while (r + 1 <= half - 3 && r + 1 < n && copy[r + 1] < copy[r])
            ++r;
        const float target = 2.0f * nr->proposal[c];
        for (int32_t j = l; j < r; ++j)
        {
            nr->regionTarget[j] = target;
            nr->regionMargin[j] = nr->margin[c];
            nr->regionMask[j] = nr->mask[c];
        }
    }

    float total = 0.0f;
    for (int32_t m = 0; m < n; ++m)
    {
        const int32_t k = bandOf (m, edges);
        float t = nr->regionTarget[m];
        if (nr->hangover > 0 && k > 0)
            t = fmaxf (t, kProposalFloor);
        const float regionMargin = nr->regionMargin[m];
        float h;
        if (regionMargin < 6.0f)
            h = 0.2f;
        else if (nr->bandShare[k] > kLoudShare || nr->hangover > 0)
            h = 0.2f + 0.8f * nr->regionMask[m];
        else if (regionMargin < 15.0f)
            h = 0.15f;
        else
            h = 0.5f;
        nr->attenuation[m] = (1.0f - h) * nr->attenuation[m] + h * t;
        s[m] += nr->attenuation[m];
        total += nr->attenuation[m];
    }
    if (! isfinite (total))
        startValues (nr);
}
