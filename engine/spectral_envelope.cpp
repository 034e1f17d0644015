// The spectral envelope, the Rd fit and the source/filter split of the frame analyzer.
#include "spectral_envelope.h"

#include "analyzer.h"
#include "audio_kit.h"
#include "lf_tables.h"
#include "setup_builder.h"
#include "vocoder_utils.h"

#include <math.h>
#include <string.h>

namespace
{
// The tilt curve: (Hz, dB) points.
const float kTilt[] = {
    40.0f,    -10.2526f, 55.1892f, -10.1229f, 76.1462f, -9.90014f, 105.061f, -9.54175f, 144.956f, -9.01424f,
    200.0f,   -8.31178f, 275.946f, -7.46015f, 380.731f, -6.50124f, 525.306f, -5.4749f,  724.78f,  -4.41081f,
    1000.0f,  -3.32921f, 1379.73f, -2.24499f, 1903.65f, -1.17265f, 2626.53f, -0.132275f, 3623.9f, 2.10291f,
    5000.0f,  4.19889f,  24000.0f, 4.19889f,
};
// Two floats per point, so the count is half the array length.
constexpr int32_t kTiltPoints = (int32_t) (sizeof (kTilt) / sizeof (float) / 2);

constexpr float kFirstBandHz = 65.0f;
constexpr float kUnvoicedCutoffHz = 500.0f;
constexpr float kBandStartLevel = -90.0f;
constexpr float kRdFitLimitHz = 6000.0f;
constexpr float kSplitLimitHz = 4000.0f;
// The crossfade weight falls by 0.05 per bin, so 20 bins take it from 1.0 down to 0.05.
constexpr int32_t kCrossfadeBins = 20;
// The coarse pass looks at every fifth template row. The fine pass then covers kFineSpan rows on
// each side of the best one.
constexpr int32_t kCoarseStep = 5;
constexpr int32_t kFineSpan = 10;

// fmaxf (a, b) without the library call: the larger, and the number when one of them is NaN.
inline float largerOf (float a, float b)
{
    return (b > a || a != a) ? b : a;
}

// Round half away from zero.
int32_t roundToInt (float x)
{
    return (int32_t) roundf (x);
}

// Mirrors e[1 .. N/2 - 1] into e[N - 1 .. N/2 + 1].
void mirrorEnvelope (float* e, int32_t n)
{
    for (int32_t m = 1; m < n / 2; ++m)
        e[n - m] = e[m];
}

// Row r of the templates at fractional harmonic index x; held at the last harmonic beyond it.
float templateAt (int32_t r, float x)
{
    const float* row = lf_source_templates[r];
    // x is taken as non-negative, so truncation gives the lower harmonic. For example, x = 2.25
    // gives row[2] + 0.25 * (row[3] - row[2]).
    const int32_t i = (int32_t) x;
    if (i >= LF_TEMPLATE_HARMONICS - 1)
        return row[LF_TEMPLATE_HARMONICS - 1];
    return row[i] + (x - (float) i) * (row[i + 1] - row[i]);
}
} // namespace

float frame_analyzer_tilt (float hz)
{
    return vocoder_utils_breakpoint_lookup (kTilt, kTiltPoints, hz);
}

void frame_analyzer_init_envelope (FrameAnalyzer* fa)
{
    const VocoderConfig* config = fa->config;
    const int32_t rate = config->sampleRate;
    // Integer division: binPosition is f / q, in units of rate / fftSize Hz.
    const int32_t q = rate / config->fftSize;
    int32_t count = 0;
    // Each band centre is a quarter of an ERB above the one before it. Bands start at 65 Hz and
    // stop at Nyquist or when the table is full.
    for (double f = kFirstBandHz; f < (double) (rate / 2) && count < FRAME_ANALYZER_MAX_BANDS; ++count)
    {
        fa->bands[count].centre = (float) f;
        fa->bands[count].binPosition = (float) (f / (double) q);
        fa->bands[count].level = kBandStartLevel;
        f += 0.25 * vocoder_utils_erb_bandwidth (f);
    }
    fa->bandCount = count;
    // This is the number of bins spanning 1000 Hz, used by the vocal-tract smoothing in the split.
    fa->smoothingWidth = (int32_t) (1000.0f / config->binWidth);
    const int32_t n = config->frameSize;
    // The tilt is precomputed for frame bins 0 .. n/2 - 1, with bin i at i * rate / n Hz.
    for (int32_t i = 0; i < n / 2; ++i)
        fa->tiltAtBins[i] = frame_analyzer_tilt ((float) i * (float) rate / (float) n);
}

void frame_analyzer_band_floor_envelope (FrameAnalyzer* fa, const FrameAnalysis* a)
{
    const VocoderConfig* config = fa->config;
    const int32_t n = config->frameSize;
    const float toBins = (float) n / (float) config->sampleRate; // n(f) = f N / rate
    const float* mag = a->magnitude;
    float* e = fa->envelopeWork;
    const int32_t count = fa->bandCount;
    if (count <= 0)
        return;

    int32_t start = 0;
    // A band's level is the peak magnitude from the previous band's end bin through its own
    // rounded position. The boundary bin counts in both bands, and an empty range keeps -99999.
    for (int32_t k = 0; k < count; ++k)
    {
        const int32_t end = roundToInt (fa->bands[k].binPosition);
        float level = -99999.0f;
        for (int32_t i = start; i <= end && i < config->fftSize; ++i)
            level = largerOf (level, mag[i]);
        fa->bands[k].level = level;
        start = end;
    }

    // Bins up to 65 Hz take the first band's level.
    for (int32_t m = 0; (float) m <= kFirstBandHz * toBins; ++m)
        e[m] = fa->bands[0].level;
    int32_t last = 0;
    // Between adjacent band centres, each envelope bin averages magnitude entries 2m and 2m + 1.
    // The result is raised to at least the lower of the two band levels, which fills the valleys.
    for (int32_t k = 0; k + 1 < count; ++k)
    {
        const float floorLevel = fminf (fa->bands[k].level, fa->bands[k + 1].level);
        const float next = fa->bands[k + 1].centre * toBins;
        for (int32_t m = (int32_t) (fa->bands[k].centre * toBins) + 1; (float) m < next && m < n / 2; ++m)
        {
            e[m] = largerOf (floorLevel, (mag[2 * m] + mag[2 * m + 1]) / 2.0f);
            last = m;
        }
    }
    // From the last filled bin up to n/2 - 1, raw mag[2m] is used with no floor. With a single
    // band, last stays 0 and this overwrites the whole low half, including the bins up to 65 Hz.
    for (int32_t m = last; m < n / 2; ++m)
        e[m] = mag[2 * m];
    mirrorEnvelope (e, n);
    // mirrorEnvelope never writes e[n/2], so it copies its neighbour.
    e[n / 2] = e[n / 2 - 1];
}

void frame_analyzer_partial_envelope (FrameAnalyzer* fa, const FrameAnalysis* a)
{
    const int32_t count = a->partialCount;
    if (count <= 0)
        return; // no partials on this frame: the band floor stands
    const VocoderConfig* config = fa->config;
    const int32_t n = config->frameSize;
    const float toBins = (float) n / (float) config->sampleRate;
    const Partial* p = a->partials;
    float* e = fa->envelopeWork;

    // Bins 0 through the first partial's bin take that partial's amplitude.
    const int32_t first = (int32_t) (p[0].frequency * toBins);
    for (int32_t m = 0; m <= n && m <= first; ++m)
        e[m] = p[0].amplitude;
    for (int32_t i = 0; i + 1 < count; ++i)
    {
        const float from = p[i].frequency * toBins;
        const float to = p[i + 1].frequency * toBins;
        // This is a straight line in dB between consecutive partials at their fractional bins. For
        // example, partials at bin 10 (-20 dB) and bin 20 (-30 dB) give -25 dB at bin 15.
        for (int32_t m = (int32_t) from + 1; (float) m < to && m < n; ++m)
            e[m] = p[i].amplitude + (p[i + 1].amplitude - p[i].amplitude) * ((float) m - from) / (to - from);
        // The segment starting at the first partial above the voiced limit is drawn, then drawing
        // stops. Bins beyond it keep the band floor.
        if (p[i].frequency > a->voicedLimit)
            break;
    }
    mirrorEnvelope (e, n);
}

void frame_analyzer_envelope (FrameAnalyzer* fa, FrameAnalysis* a)
{
    const VocoderConfig* config = fa->config;
    const int32_t n = config->frameSize, half = n / 2;
    frame_analyzer_band_floor_envelope (fa, a);
    if (a->voiced)
        frame_analyzer_partial_envelope (fa, a);

    // Cepstral smoothing: the lifter keeps the quefrencies below the pitch period.
    float* e = fa->envelopeWork;
    float* re = fa->work[2];
    float* im = fa->work[3];
    // The 0.001 scale here and the 1000 in the inverse cancel; 0.5 / n is the inverse
    // normalisation.
    vocoder_utils_scale (e, n, 0.001f);
    vocoder_fft_real_forward_from_with (config->fftScratch, e, re, im, config->log2FrameSize);
    // The lifter cutoff is the pitch in Hz on voiced frames and 500 Hz otherwise.
    const float cutoff = a->voiced ? a->pitch : kUnvoicedCutoffHz;
    const float rate = (float) config->sampleRate;
    vocoder_utils_lifter (re, half, cutoff, rate);
    vocoder_utils_lifter (im, half, cutoff, rate);
    im[half - 1] = 0.0f;
    vocoder_fft_real_inverse_scaled_with (config->fftScratch, re, im, config->log2FrameSize, 1000.0f * (0.5f / (float) n),
                                          a->envelope, 2 * (n / 4));
}

namespace
{
// D (r, x) for several rows at once, each summed over the harmonics in the same order as
// frame_analyzer_template_distance, so each value is the same; four rows share each pass over the
// harmonic levels.
void templateDistances (const FrameAnalyzer* fa, const int32_t* rows, int32_t count, float x, int32_t n, float c, float* out)
{
    const float* h = fa->harmonicLevels;
    const float floorLevel = x - 10.0f;
    int32_t i = 0;
    // Full groups of four rows share one pass; any remaining rows go through the single-row
    // function, which sums in the same order.
    for (; i + 4 <= count; i += 4)
    {
        const float* r0 = lf_source_templates[rows[i]];
        const float* r1 = lf_source_templates[rows[i + 1]];
        const float* r2 = lf_source_templates[rows[i + 2]];
        const float* r3 = lf_source_templates[rows[i + 3]];
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (int32_t k = 0; k < n; ++k)
        {
            const float hk = h[k];
            s0 += largerOf (floorLevel, hk - (c + r0[k] + x));
            s1 += largerOf (floorLevel, hk - (c + r1[k] + x));
            s2 += largerOf (floorLevel, hk - (c + r2[k] + x));
            s3 += largerOf (floorLevel, hk - (c + r3[k] + x));
        }
        out[i] = s0 / (float) n;
        out[i + 1] = s1 / (float) n;
        out[i + 2] = s2 / (float) n;
        out[i + 3] = s3 / (float) n;
    }
    for (; i < count; ++i)
        out[i] = frame_analyzer_template_distance (fa, rows[i], x, n, c);
}
} // namespace

// Each harmonic's residual against the template (offset by c and x) is floored at x - 10 dB before
// averaging. A harmonic far below the template therefore costs at most that much.
float frame_analyzer_template_distance (const FrameAnalyzer* fa, int32_t r, float x, int32_t n, float c)
{
    const float* row = lf_source_templates[r];
    const float floorLevel = x - 10.0f;
    float sum = 0.0f;
    for (int32_t k = 0; k < n; ++k)
        sum += largerOf (floorLevel, fa->harmonicLevels[k] - (c + row[k] + x));
    return sum / (float) n;
}

void frame_analyzer_fit_rd (FrameAnalyzer* fa, const FrameAnalysis* a, float* rdEstimate, float* sourceGain)
{
    const int32_t count = a->partialCount;
    if (count <= 0)
        return; // no first harmonic to measure against: the last fit stands
    const VocoderConfig* config = fa->config;
    const int32_t n = config->frameSize;
    const float rate = (float) config->sampleRate;
    const float pitch = a->pitch;
    const Partial* p = a->partials;
    float* h = fa->harmonicLevels;

    // Measured levels come from the partials, tilt-corrected and capped at the partial array size.
    // Harmonics from count upward are read off the smoothed envelope at k * pitch, stopping past
    // n/2.
    const int32_t measured = count < FRAME_ANALYSIS_MAX_PARTIALS ? count : FRAME_ANALYSIS_MAX_PARTIALS;
    for (int32_t k = 0; k < measured; ++k)
        h[k] = p[k].amplitude - frame_analyzer_tilt (p[k].frequency);
    for (int32_t k = count; k < LF_TEMPLATE_HARMONICS; ++k)
    {
        const float f = (float) k * pitch;
        const int32_t j = (int32_t) (f * (float) n / rate);
        if (j > n / 2)
            break;
        h[k] = a->envelope[j] - frame_analyzer_tilt (f);
    }

    // The fit covers harmonics up to the larger of the voiced limit and 6 kHz. For example, pitch
    // 200 Hz with a 4 kHz limit gives 6000 / 200 = 30, capped at the template width.
    int32_t harmonics = (int32_t) (fmaxf (a->voicedLimit, kRdFitLimitHz) / pitch);
    if (harmonics > LF_TEMPLATE_HARMONICS)
        harmonics = LF_TEMPLATE_HARMONICS;
    // c is the first partial's tilt-corrected level; every template is compared relative to it.
    const float c = p[0].amplitude - frame_analyzer_tilt (p[0].frequency);

    // Pass 1: the offset; pass 2: the coarse row; pass 3: the rows around it.
    constexpr int32_t kCoarseRows = (LF_TEMPLATE_ROWS + kCoarseStep - 1) / kCoarseStep;
    // The arrays are sized for whichever is larger: the coarse row count or the fine window of 2 *
    // kFineSpan rows.
    int32_t rows[kCoarseRows > 2 * kFineSpan ? kCoarseRows : 2 * kFineSpan];
    float d[kCoarseRows > 2 * kFineSpan ? kCoarseRows : 2 * kFineSpan];
    for (int32_t i = 0; i < kCoarseRows; ++i)
        rows[i] = i * kCoarseStep;
    templateDistances (fa, rows, kCoarseRows, 0.0f, harmonics, c, d);
    // Pass 1 uses offset 0 and keeps the signed distance of smallest magnitude as the offset x1
    // for both later passes.
    float x1 = d[0];
    for (int32_t i = 1; i < kCoarseRows; ++i)
        if (fabsf (d[i]) < fabsf (x1))
            x1 = d[i];
    templateDistances (fa, rows, kCoarseRows, x1, harmonics, c, d);
    // Strict < keeps the earliest coarse row on ties.
    int32_t r2 = 0;
    float best = fabsf (d[0]);
    for (int32_t i = 1; i < kCoarseRows; ++i)
        if (fabsf (d[i]) < best)
        {
            best = fabsf (d[i]);
            r2 = rows[i];
        }
    int32_t r3 = r2;
    // Starting from r2's own distance, the fine pass switches rows only on a strictly smaller
    // magnitude.
    float d3 = frame_analyzer_template_distance (fa, r2, x1, harmonics, c);
    // The window is [r2 - 10, r2 + 10), clamped to the table. For example, r2 = 50 gives rows 40
    // .. 59, and r2 = 0 gives 0 .. 9.
    const int32_t low = r2 - kFineSpan > 0 ? r2 - kFineSpan : 0;
    const int32_t high = r2 + kFineSpan < LF_TEMPLATE_ROWS ? r2 + kFineSpan : LF_TEMPLATE_ROWS;
    for (int32_t r = low; r < high; ++r)
        rows[r - low] = r;
    templateDistances (fa, rows, high - low, x1, harmonics, c, d);
    // Row r stands for Rd = 0.3 + 0.01 r, so row 70 is Rd 1.0. The source gain is c plus the
    // chosen signed distance.
    for (int32_t r = low; r < high; ++r)
        if (fabsf (d[r - low]) < fabsf (d3))
        {
            d3 = d[r - low];
            r3 = r;
        }
    *rdEstimate = 0.01f * (float) r3 + 0.3f;
    *sourceGain = c + d3;
}

void frame_analyzer_split_source_filter (FrameAnalyzer* fa, FrameAnalysis* a)
{
    const VocoderConfig* config = fa->config;
    const int32_t n = config->frameSize, half = n / 2;
    const float rate = (float) config->sampleRate;
    const float pitch = a->pitch;
    const float gain = fa->sourceGain;
    // This inverts the Rd mapping of the fit, truncated and clamped to the table: Rd 1.0 maps to
    // row 70.
    const int32_t row = vocoder_utils_clamp_int ((int32_t) (a->rd * 100.0f - 30.0f), 0, LF_TEMPLATE_ROWS - 1);
    float* scratch = a->scratch;
    float* source = a->sourceEnvelope;
    float* tract = a->vocalTractEnvelope;

    // scratch is the envelope with the tilt removed, per bin.
    for (int32_t k = 0; k < half; ++k)
        scratch[k] = a->envelope[k] - fa->tiltAtBins[k];
    // Bins up to the fundamental's rounded bin hold the flat source gain.
    const int32_t j0 = vocoder_utils_clamp_int (roundToInt (pitch * (float) n / rate), 0, half - 1);
    for (int32_t j = 0; j <= j0; ++j)
        source[j] = gain;
    // The template shape runs up to the bin of the larger of the voiced limit and 4 kHz, capped at
    // half.
    int32_t jmax = (int32_t) (fmaxf (a->voicedLimit, kSplitLimitHz) * (float) n / rate);
    if (jmax > half)
        jmax = half;
    for (int32_t j = j0; j < jmax; ++j)
    {
        // x is the bin's frequency in harmonics above the fundamental, clamped at 0. For example,
        // at 48 kHz, n 1024 and pitch 200 Hz, bin 9 gives 9 * 48000 / 204800 - 1, about 1.11.
        const float x = fmaxf (0.0f, (float) j * rate / ((float) n * pitch) - 1.0f);
        source[j] = templateAt (row, x) + gain;
    }

    float* smoothed = fa->smoothedSource;
    vocoder_utils_moving_average (scratch, half, smoothed, config->fftSize / 16);
    float e = 1.0f;
    // Over the 20 bins below jmax, the template's weight e steps from 1 toward 0 in favour of the
    // smoothed envelope. Bins below 0 are skipped when jmax < 20.
    for (int32_t k = jmax - kCrossfadeBins; k < jmax; ++k, e -= 0.05f)
        if (k >= 0)
            source[k] = smoothed[k] * (1.0f - e) + e * source[k];
    // Above jmax, the source follows the smoothed tilt-corrected envelope.
    for (int32_t k = jmax; k < half; ++k)
        source[k] = smoothed[k];

    for (int32_t k = 0; k < half; ++k)
        tract[k] = scratch[k] - source[k];
    float* t = fa->smoothedSource; // the smoothed source is no longer needed
    vocoder_utils_moving_average (tract, half, t, fa->smoothingWidth);
    // Where the smoothed tract is positive it is subtracted. The subtraction ramps in as 0.1 k
    // over the first 10 bins, so bin 0 is never changed.
    for (int32_t k = 0; k < half; ++k)
        if (t[k] > 0.0f)
            tract[k] -= t[k] * (k < 10 ? 0.1f * (float) k : 1.0f);
}
