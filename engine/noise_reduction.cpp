// Noise reduction.
#include "noise_reduction.h"

#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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

// Restores the learned state: noise estimate and floor to -120 dB, proposal and attenuation to 0
// dB, the level reference to 0 dB and the learned count to 0. levelMargin, noiseWeight, hangover
// and periodicRun keep their values.
void startValues (NoiseReduction* nr)
{
    vocoder_utils_fill (nr->noiseEstimate, kSilenceDb, nr->bins);
    vocoder_utils_fill (nr->noiseFloor, kSilenceDb, nr->bins);
    vocoder_utils_fill (nr->proposal, 0.0f, nr->bins);
    vocoder_utils_fill (nr->attenuation, 0.0f, nr->bins);
    nr->levelReference = 0.0f;
    nr->learnedFrames = 0;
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
    // bins is M/2. Every array below holds that many floats, and process clamps its count to it.
    nr->bins = config->fftSize / 2;
    float** arrays[] = { &nr->noiseEstimate, &nr->noiseFloor, &nr->proposal, &nr->attenuation, &nr->spectrumCopy,
                         &nr->margin, &nr->mask, &nr->regionTarget, &nr->regionMargin, &nr->regionMask };
    bool ok = true;
    for (float** a : arrays)
    {
        *a = (float*) calloc ((size_t) nr->bins, sizeof (float));
        // ok stays true only if every allocation succeeded. The loop still tries all ten, so
        // destroy can free whichever exist, since freeing null does nothing.
        ok = ok && *a != nullptr;
    }
    if (! ok)
    {
        VOCODER_LOG (3, "malloc failed");
        noise_reduction_destroy (nr);
        return nullptr;
    }
    // At the start, only frames at most 4 dB above the reference are learned, and a new frame
    // weighs 0.1 in the estimate.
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
    // Skips non-finite or silent levels and any level above reference plus margin. With the start
    // values the reference is 0 dB, so only frames at or below +4 dB are learned at first.
    if (! isfinite (levelDb) || levelDb <= kSilenceDb || levelDb > nr->levelReference + nr->levelMargin)
        return;
    const int32_t half = nr->bins;
    // This is a one-pole average in dB. With w = 0.1, a bin at -60 dB whose new frame reads -50 dB
    // becomes 0.1 × -50 + 0.9 × -60 = -59 dB.
    const float w = nr->noiseWeight;
    for (int32_t k = 0; k < half; ++k)
        nr->noiseEstimate[k] = w * spectrumDb[k] + (1.0f - w) * nr->noiseEstimate[k];
    // The floor of bin k is the average taken about noise bin k + 1; the top bin keeps its value.
    vocoder_utils_moving_average (nr->noiseEstimate + 1, half - 1, nr->noiseFloor, kFloorWindow);
    nr->learnedFrames += 1;
    // Here the reference only moves down. For the first 25 learned frames it steps down 1 dB for
    // each quieter frame; after that it jumps straight to the quieter level. Example: reference 0
    // dB and a first learned frame at -40 dB give -1 dB.
    if (levelDb < nr->levelReference)
        nr->levelReference = nr->learnedFrames <= kQuickLearnFrames ? nr->levelReference - 1.0f : levelDb;
}

void noise_reduction_process (NoiseReduction* nr, float* s, float thresholdDb, float ratio, int32_t n, float periodicity)
{
    const int32_t half = nr->bins;
    // The count is limited to the array size, and nothing happens for a non-positive count.
    if (n > half)
        n = half;
    if (n <= 0)
        return;

    // periodicRun counts strongly periodic frames up to 3. From the third on, each such frame
    // restarts the 24-frame hangover. Any other frame clears the run and takes one off the
    // hangover. Periodic frames before the third neither set nor spend it.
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
    // This is the spectrum as it stands before attenuation and is used for the peak search. s
    // itself is changed only in the attenuation loop below.
    memcpy (copy, s, sizeof (float) * (size_t) n);
    {
        float* margin = nr->margin;
        float* mask = nr->mask;
        float* proposal = nr->proposal;
        const float* noiseFloor = nr->noiseFloor;
        for (int32_t j = 0; j < n; ++j)
        {
            // Margin of bin j over its learned floor plus the threshold. mask is 0 below 6 dB, 1
            // from 15 dB and linear between, so 10.5 dB gives (10.5 - 6) / 9 = 0.5. proposal is 0
            // for a positive margin and otherwise the margin clamped at -12 dB, so it lies in -12
            // .. 0.
            const float mj = s[j] - (thresholdDb + noiseFloor[j]);
            // Every comparison made up front, so that the choices below are plain selections.
            const float ramp = (mj - 6.0f) / 9.0f;
            const bool full = mj >= 15.0f, partial = mj >= 6.0f, positive = mj > 0.0f, aboveFloor = mj > kProposalFloor;
            margin[j] = mj;
            const float partialMask = partial ? ramp : 0.0f;
            mask[j] = full ? 1.0f : partialMask;
            // fmaxf (mj, floor), the floor when mj is NaN.
            const float limited = aboveFloor ? mj : kProposalFloor;
            proposal[j] = positive ? 0.0f : limited;
        }
    }

    const float binWidth = nr->config->binWidth;
    // The band edges at 1500, 4000 and 8000 Hz become bin indices, truncated and clamped to n. For
    // example, a 46.875 Hz bin width gives 32, 85 and 170. A band starting at or above n is empty.
    const int32_t edges[3] = { vocoder_utils_clamp_int ((int32_t) (1500.0f / binWidth), 0, n),
                               vocoder_utils_clamp_int ((int32_t) (4000.0f / binWidth), 0, n),
                               vocoder_utils_clamp_int ((int32_t) (8000.0f / binWidth), 0, n) };
    // The bins of band k are bandStart[k] .. bandStart[k + 1] - 1 (the edges rise with frequency).
    const int32_t bandStart[NOISE_REDUCTION_BANDS + 1] = { 0, edges[0], edges[1], edges[2], n };
    int32_t loud[NOISE_REDUCTION_BANDS] = {};
    int32_t size[NOISE_REDUCTION_BANDS] = {};
    for (int32_t k = 0; k < NOISE_REDUCTION_BANDS; ++k)
    {
        int32_t count = 0;
        for (int32_t j = bandStart[k]; j < bandStart[k + 1]; ++j)
            count += nr->margin[j] >= 6.0f ? 1 : 0;
        size[k] = bandStart[k + 1] - bandStart[k];
        loud[k] = count;
    }
    // bandShare[k] is the fraction of band k's bins with a margin of at least 6 dB, and 0 for an
    // empty band.
    for (int32_t k = 0; k < NOISE_REDUCTION_BANDS; ++k)
        nr->bandShare[k] = size[k] > 0 ? (float) loud[k] / (float) size[k] : 0.0f;

    // Peak regions: every peak of the spectrum claims the bins from its left trough up to (not
    // including) its right trough; a later region overwrites an earlier one where they meet.
    vocoder_utils_fill (nr->regionTarget, 0.0f, n);
    vocoder_utils_fill (nr->regionMask, 0.0f, n);
    vocoder_utils_fill (nr->regionMargin, kProposalFloor, n);
    // A peak is a bin no lower than either neighbour, so each bin of a flat top counts. l walks
    // left while the spectrum keeps falling and stops at bin 1. r walks right likewise and stops
    // at half - 3 or n - 1. Bins that no peak claims keep target 0, margin -12 and mask 0.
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
        // The target is twice the peak's proposal, so targets range from -24 to 0 dB. The region's
        // bins also take the peak's margin and mask.
        const float target = 2.0f * nr->proposal[c];
        for (int32_t j = l; j < r; ++j)
        {
            nr->regionTarget[j] = target;
            nr->regionMargin[j] = nr->margin[c];
            nr->regionMask[j] = nr->mask[c];
        }
    }

    // Band by band, so that each band's choices are made once and the bins' loop vectorises.
    // The attenuation stays within the targets' range, so the sum of the attenuations can only be
    // non-finite when one of them is: that is what the check below looks for.
    uint32_t nonFinite = 0;
    float* attenuation = nr->attenuation;
    const float* regionTarget = nr->regionTarget;
    const float* regionMargin = nr->regionMargin;
    const float* regionMask = nr->regionMask;
    for (int32_t k = 0; k < NOISE_REDUCTION_BANDS; ++k)
    {
        // held means that during a hangover every band but the lowest keeps its target at -12 dB
        // or above. loudBand is a band where more than 35% of bins clear 6 dB, or any band during
        // a hangover.
        const bool held = nr->hangover > 0 && k > 0;
        const bool loudBand = nr->bandShare[k] > kLoudShare || nr->hangover > 0;
        int32_t m = bandStart[k];
#if defined(__SSE2__) || defined(_M_X64)
        // Four bins at a time with the same operations as the loop below.
        {
            const __m128 floorLevel = _mm_set1_ps (kProposalFloor), six = _mm_set1_ps (6.0f), fifteen = _mm_set1_ps (15.0f);
            const __m128 quietLow = _mm_set1_ps (0.15f), quietHigh = _mm_set1_ps (0.5f), base = _mm_set1_ps (0.2f);
            const __m128 maskWeight = _mm_set1_ps (0.8f), one = _mm_set1_ps (1.0f);
            const __m128i exponent = _mm_set1_epi32 (0x7f800000);
            // select takes a where the comparison mask is set and b elsewhere, bit by bit.
            auto select = [] (__m128 mask, __m128 a, __m128 b) { return _mm_or_ps (_mm_and_ps (mask, a), _mm_andnot_ps (mask, b)); };
            __m128i bad = _mm_setzero_si128();
            // The 0 to 3 bins left over in the band go to the scalar loop below.
            for (; m + 4 <= bandStart[k + 1]; m += 4)
            {
                const __m128 target = _mm_loadu_ps (regionTarget + m), margin = _mm_loadu_ps (regionMargin + m);
                const __m128 heldTarget = select (_mm_cmpgt_ps (target, floorLevel), target, floorLevel);
                const __m128 t = held ? heldTarget : target;
                const __m128 quiet = select (_mm_cmplt_ps (margin, fifteen), quietLow, quietHigh);
                const __m128 loudH = _mm_add_ps (base, _mm_mul_ps (maskWeight, _mm_loadu_ps (regionMask + m)));
                const __m128 h = select (_mm_cmplt_ps (margin, six), base, loudBand ? loudH : quiet);
                const __m128 a = _mm_add_ps (_mm_mul_ps (_mm_sub_ps (one, h), _mm_loadu_ps (attenuation + m)), _mm_mul_ps (h, t));
                _mm_storeu_ps (attenuation + m, a);
                _mm_storeu_ps (s + m, _mm_add_ps (_mm_loadu_ps (s + m), a));
                // bad gets an all-ones lane wherever a's exponent bits are all set, the same test
                // the scalar loop makes.
                bad = _mm_or_si128 (bad, _mm_cmpeq_epi32 (_mm_and_si128 (_mm_castps_si128 (a), exponent), exponent));
            }
            nonFinite |= _mm_movemask_epi8 (bad) != 0 ? 1u : 0u;
        }
#endif
        // Smoothing weight h is 0.2 for a margin under 6 dB. In a loud band it is 0.2 + 0.8 ×
        // mask; otherwise it is 0.15 under 15 dB and 0.5 from 15 dB. Example: mask 0.5 gives h =
        // 0.6, so an attenuation of -10 dB with target -24 becomes 0.4 × -10 + 0.6 × -24 = -18.4
        // dB, which is added to the bin.
        for (; m < bandStart[k + 1]; ++m)
        {
            const float target = regionTarget[m];
            const float margin = regionMargin[m];
            const bool aboveFloor = target > kProposalFloor, below6 = margin < 6.0f, below15 = margin < 15.0f;
            // fmaxf (target, floor) while held, the floor when the target is NaN.
            const float heldTarget = aboveFloor ? target : kProposalFloor;
            const float t = held ? heldTarget : target;
            const float quiet = below15 ? 0.15f : 0.5f;
            const float loudH = 0.2f + 0.8f * regionMask[m];
            const float voiced = loudBand ? loudH : quiet;
            const float h = below6 ? 0.2f : voiced;
            const float a = (1.0f - h) * attenuation[m] + h * t;
            attenuation[m] = a;
            s[m] += a;
            uint32_t bits;
            memcpy (&bits, &a, sizeof (bits));
            // An exponent of all ones marks an infinity or a NaN.
            nonFinite |= (uint32_t) ((bits & 0x7f800000u) == 0x7f800000u);
        }
    }
    // Any non-finite attenuation resets the learned state. This frame's spectrum already has the
    // attenuation added.
    if (nonFinite)
        startValues (nr);
}
