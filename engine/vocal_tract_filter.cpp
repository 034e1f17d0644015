// The vocal-tract filter: gives the summed glottal sources of one resynthesis group the singer's
// spectral envelope through a minimum-phase filter built from the envelope's cepstrum.
#include "vocal_tract_filter.h"

#include "analyzer.h"
#include "audio_kit.h"
#include "frame_windows.h"
#include "glottal_synth.h"
#include "noise_reduction.h"
#include "setup_builder.h"
#include "vocal_tract_lanes.h"
#include "vocoder_utils.h"
#include "preset_structs.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
constexpr double kPi = 3.14159265358979323846;
// ln 10 / 20, which turns a level in dB into the natural log of its amplitude: 20 dB becomes ln
// 10.
constexpr float kLn10Over20 = 0.11512925464970229f;

// (Hz, dB) curves.
const float kCeilingCurve[] = { 0.0f, 12.0f, 2000.0f, 12.0f, 4000.0f, 7.0f, 100000.0f, 7.0f };
// The tone curve as (Hz, dB) pairs; it is added to the working envelope only by alteration
// algorithm 0.
const float kToneCurve[] = { 0.0f, -3.0f, 500.0f, 2.0f, 1000.0f, 2.0f, 2000.0f, 0.0f,
                             4000.0f, -2.0f, 8000.0f, -6.0f, 24000.0f, -10.0f };
// The tilt in dB at the 16 frequencies built in vocal_tract_filter_init, 40 x 125^(i/15) Hz, which
// runs from 40 Hz to 5000 Hz.
const float kTiltDb[16] = { -10.253f, -10.123f, -9.900f, -9.542f, -9.014f, -8.312f, -7.460f, -6.501f,
                            -5.475f, -4.411f, -3.329f, -2.245f, -1.173f, -0.132f, 2.103f, 4.199f };

// Allocates zeroed floats and ANDs the outcome into ok, so a run of allocations is checked once at
// its end; a failed one stores null, which free accepts later.
float* zeroed (size_t count, bool& ok)
{
    float* p = (float*) calloc (count, sizeof (float));
    ok = ok && p != nullptr;
    return p;
}

// Forward complex FFT of 2^log2Size points; sizes beyond the kit's largest go by halves in the
// shaper's scratch. tmpEven and tmpOdd hold 2^log2Size floats each.
void complexForward (VocoderFftScratch* scratch, float* re, float* im, int32_t log2Size, float* tmpEven, float* tmpOdd)
{
    // Log2 sizes up to the kit's largest complex FFT go straight through; larger ones use tmpEven
    // and tmpOdd.
    if (log2Size <= VOCODER_FFT_COMPLEX_MAX_LOG2)
        vocoder_fft_complex_with (scratch, re, im, log2Size, 1);
    else
        vocoder_fft_complex_by_halves_with (scratch, re, im, log2Size, 1, tmpEven, tmpOdd);
}

// Filters the spectrum (N bins of the M-point real transform) with the minimum-phase filter whose
// log magnitude is the shaper's dB input; the shaper output receives the M filtered samples.
void applyShaper (GlottalSynth* s, float* spectrumRe, float* spectrumIm)
{
    const VocoderConfig* c = s->config;
    const int32_t m = c->fftSize, half = m / 2, log2M = c->log2FftSize;
    SpectralShaper* sh = &s->shaper;
    float* l = sh->logMagnitude;
    // The 1/M here stands for the normalisation of the inverse transform: the next step uses a
    // forward transform, which gives the cepstrum unscaled because the mirrored log magnitude is a
    // real, even sequence.
    const float scale = kLn10Over20 / (float) m;
    for (int32_t i = 0; i < half; ++i)
        l[i] = scale * sh->db[i];
    // Only the first half is read from db. Mirroring it about half makes the sequence even, so its
    // transform is real.
    l[half] = l[half - 1];
    for (int32_t i = half + 1; i < m; ++i)
        l[i] = l[m - i];

    float* re = sh->work[0];
    float* im = sh->work[1];
    vocoder_fft_real_forward_from_with (c->fftScratch, l, re, im, log2M);
    // The zero-quefrency term is halved against all the others before the one-sided cepstrum is
    // folded back into a spectrum.
    re[0] *= 0.5f;
    im[0] *= 0.5f;
    // Cepstral lifter: a 20-bin taper from M/8, nothing above.
    const int32_t lc = m / 8;
    // Weights 1, 0.95, ... 0.05 over the 20 bins from M/8 soften the cut-off. Everything above is
    // zeroed, which also drops the negative quefrencies and makes the result minimum phase.
    for (int32_t k = 0; k < 20; ++k)
    {
        const float w = 1.0f - 0.05f * (float) k;
        re[lc + k] *= w;
        im[lc + k] *= w;
    }
    memset (re + lc + 20, 0, sizeof (float) * (size_t) (m - lc - 20));
    memset (im + lc + 20, 0, sizeof (float) * (size_t) (m - lc - 20));
    // The second halves of the 2M work buffers serve as the scratch for the by-halves transform.
    complexForward (c->fftScratch, re, im, log2M, sh->work[0] + m, sh->work[1] + m);

    const float* expTable = vocoder_utils_exp_table();
    const float* sineTable = vocoder_utils_sine_1024_table();
    // db and imaginary are reused to receive the filter's response, so the caller's dB input does
    // not survive this call.
    float* filterRe = sh->db;
    float* filterIm = sh->imaginary;
    vocal_tract_response (re, im, half, expTable, sineTable, filterRe, filterIm);

    // Bin 0 is scaled part by part and not by a complex product.
    spectrumRe[0] *= filterRe[0];
    spectrumIm[0] *= filterIm[0];
    for (int32_t k = 1; k < half; ++k)
    {
        const float a = spectrumRe[k], b = spectrumIm[k];
        spectrumRe[k] = a * filterRe[k] - b * filterIm[k];
        spectrumIm[k] = a * filterIm[k] + b * filterRe[k];
    }
    // The inverse is scaled by 1/M and writes 2 x half = M samples into the shaper output.
    vocoder_fft_real_inverse_scaled_with (c->fftScratch, spectrumRe, spectrumIm, log2M, 1.0f / (float) m, sh->output, 2 * half);
}
} // namespace

bool vocal_tract_filter_init (GlottalSynth* s)
{
    const VocoderConfig* c = s->config;
    // With N the frame size and M the FFT size, k = N/2 is the number of envelope bins.
    const size_t n = (size_t) c->frameSize, m = (size_t) c->fftSize, k = n / 2;
    bool ok = true;
    s->windows = frame_windows_new (c);
    ok = ok && s->windows != nullptr;
    s->sourceSum = zeroed (m, ok);
    s->spectrum[0] = zeroed (n, ok);
    s->spectrum[1] = zeroed (n, ok);
    s->smoothedEnvelope = zeroed (k, ok);
    // One entry more than the envelope: glottal_synth_working_envelope copies its last value
    // there. The odd-bin interpolation in glottal_synth_filter_group can then read index k.
    s->workingEnvelope = zeroed (k + 1, ok);
    s->tiltCurve = zeroed (k, ok);
    s->ceilingCurve = zeroed (k, ok);
    s->toneCurve = zeroed (k, ok);
    // 2M floats, so that the overlap-add in glottal_synth_filter_group can wrap with a mask.
    s->ring = zeroed (2 * m, ok);
    SpectralShaper* sh = &s->shaper;
    sh->db = zeroed (m, ok);
    sh->imaginary = zeroed (m, ok);
    sh->logMagnitude = zeroed (m, ok);
    sh->work[0] = zeroed (2 * m, ok);
    sh->work[1] = zeroed (2 * m, ok);
    sh->output = zeroed (m, ok);
    // On failure the buffers that were allocated stay in place; vocal_tract_filter_free releases
    // them.
    if (! ok)
        return false;
    float tilt[34];
    for (int32_t i = 0; i < 16; ++i)
    {
        tilt[2 * i] = (float) (40.0 * pow (125.0, i / 15.0));
        tilt[2 * i + 1] = kTiltDb[i];
    }
    // A 17th point at 24 kHz holds the last tilt value flat above 5000 Hz.
    tilt[32] = 24000.0f;
    tilt[33] = kTiltDb[15];
    // Each curve is sampled once per envelope bin. With a 48000 Hz rate and N = 1024, for example,
    // a bin is 46.875 Hz wide.
    const float binHz = (float) c->sampleRate / (float) n;
    for (size_t i = 0; i < k; ++i)
    {
        const float hz = (float) i * binHz;
        s->tiltCurve[i] = vocoder_utils_breakpoint_lookup (tilt, 17, hz);
        s->ceilingCurve[i] = vocoder_utils_breakpoint_lookup (kCeilingCurve, 4, hz);
        s->toneCurve[i] = vocoder_utils_breakpoint_lookup (kToneCurve, 7, hz);
    }
    vocoder_utils_init_exp_sine_tables();
    return true;
}

void vocal_tract_filter_free (GlottalSynth* s)
{
    if (s->windows != nullptr)
        frame_windows_free (s->windows);
    free (s->sourceSum);
    free (s->spectrum[0]);
    free (s->spectrum[1]);
    free (s->smoothedEnvelope);
    free (s->workingEnvelope);
    free (s->tiltCurve);
    free (s->ceilingCurve);
    free (s->toneCurve);
    free (s->ring);
    SpectralShaper* sh = &s->shaper;
    free (sh->db);
    free (sh->imaginary);
    free (sh->logMagnitude);
    free (sh->work[0]);
    free (sh->work[1]);
    free (sh->output);
}

// A two-knee soft limit. Above c the excess is scaled by 0.4, and above c + 3 by a further 0.25.
// For c = 12 and v = 20: 12 + 0.4 x 8 = 15.2, then 15 + 0.25 x 0.2 = 15.05.
float glottal_synth_soft_ceiling (float v, float c)
{
    if (v > c)
        v = c + 0.4f * (v - c);
    if (v > c + 3.0f)
        v = c + 3.0f + 0.25f * (v - (c + 3.0f));
    return v;
}

void glottal_synth_sharpen_formant (float* v, int32_t k, int32_t p, float binHz)
{
    if (p <= 0 || p >= k - 1)
        return;
    const float a = v[p];
    int32_t j = p - 1;
    // Walks left from peak p while the values keep falling and stay non-negative, to find the foot
    // of the peak.
    while (j > 0 && v[j] <= v[j + 1] && v[j] >= 0.0f)
        --j;
    if (j == 0)
        return; // the walk reached bin 0
    const int32_t l = j + 1;
    j = p + 1;
    while (j < k && v[j] <= v[j - 1] && v[j] >= 0.0f)
        ++j;
    // When the right walk runs off the end, the foot is set to k - 2.
    const int32_t r = j >= k ? k - 2 : j - 1;
    const float width = (float) (r - l) * binHz;
    if (width < 100.0f)
        return;
    // The exponent is width / 200 Hz. Each normalised height b between 0 and 1 is raised to it, so
    // a 400 Hz wide peak (x = 2) narrows, while one under 200 Hz (x below 1) broadens. Values
    // under the foot, with b below 0, are left unchanged.
    const float x = width / 200.0f;
    const float g = v[l];
    if (a != g)
        for (int32_t q = l; q < p; ++q)
        {
            const float b = (v[q] - g) / (a - g);
            if (b >= 0.0f)
                v[q] = powf (b, x) * (a - g) + g;
        }
    const float h = v[r];
    if (a != h)
        for (int32_t q = p; q < r; ++q)
        {
            const float b = (v[q] - h) / (a - h);
            if (b >= 0.0f)
                v[q] = powf (b, x) * (a - h) + h;
        }
}

void glottal_synth_working_envelope (GlottalSynth* s, const FrameAnalysis* frame, const GroupParams* group, int32_t tilt)
{
    const VocoderConfig* c = s->config;
    const int32_t k = c->frameSize / 2;
    const float binHz = (float) c->sampleRate / (float) c->frameSize;
    const float* env = frame->envelope;
    float* smooth = s->smoothedEnvelope;
    float* w = s->workingEnvelope;
    const bool onset = frame->voicedOnset != 0;
    for (int32_t i = 0; i < k; ++i)
        smooth[i] = onset ? env[i] : 0.3f * env[i] + 0.7f * smooth[i];

    // Algorithm 1 uses the raw envelope, 2 a flat 0 dB, and 3 and any unknown value the smoothed
    // one. Algorithm 0 shapes the smoothed envelope further.
    switch (group->vtfAlterationAlgo)
    {
        case 1:
            memcpy (w, env, sizeof (float) * (size_t) k);
            break;
        case 2:
            memset (w, 0, sizeof (float) * (size_t) k);
            break;
        case 3:
            memcpy (w, smooth, sizeof (float) * (size_t) k);
            break;
        case 0:
        {
            memcpy (w, smooth, sizeof (float) * (size_t) k);
            const float multiplier = group->vtfMultiplier;
            // Peaks are found in the smoothed envelope between just above 300 Hz and about 5000
            // Hz, and are sharpened in w.
            if (group->formantExponential != 1.0f)
            {
                int32_t last = (int32_t) (5000.0f / binHz) - 2;
                if (last > k - 2)
                    last = k - 2;
                for (int32_t p = (int32_t) (300.0f / binHz) + 1; p <= last; ++p)
                    if (smooth[p] > 0.0f && smooth[p] > smooth[p - 1] && smooth[p] > smooth[p + 1])
                        glottal_synth_sharpen_formant (w, k, p, binHz);
            }
            const int32_t d = (int32_t) (6000.0f / binHz);
            const int32_t below = d < k ? d : k;
            // The multiplier scales the dB values below 6000 Hz, deepening or flattening their
            // contrast. At an onset a multiplier above 1 is skipped.
            if (multiplier <= 1.0f || ! onset)
                for (int32_t i = 0; i < below; ++i)
                    w[i] *= multiplier;
            const int32_t ramp = (int32_t) (200.0f / binHz);
            // Fades the bins below 200 Hz linearly up from 0 at bin 0.
            for (int32_t i = 0; i < ramp && i < k; ++i)
                w[i] *= (float) i / (float) ramp;
            for (int32_t i = d; i < d + 10 && i < k; ++i)
                w[i] *= multiplier + 0.1f * (float) (i - d);
            const int32_t width = (int32_t) (group->highFreqSmoothing / binHz);
            // Above 6000 Hz the moving average of the smoothed envelope is written into w from bin
            // d onwards, when the smoothing spans more than one bin.
            if (width > 1 && d < k)
                vocoder_utils_moving_average (smooth + d, k - d, w + d, width);
            for (int32_t i = 0; i < k; ++i)
                w[i] += s->toneCurve[i];
            break;
        }
        default:
            memcpy (w, smooth, sizeof (float) * (size_t) k);
            break;
    }
    if (tilt)
        for (int32_t i = 0; i < k; ++i)
            w[i] += s->tiltCurve[i];
    for (int32_t i = 0; i < k; ++i)
        w[i] = glottal_synth_soft_ceiling (w[i], s->ceilingCurve[i]);
    // Duplicates the top bin into the extra entry.
    w[k] = w[k - 1];
}

void glottal_synth_clear_filter_ring (GlottalSynth* s)
{
    if (s != nullptr)
        memset (s->ring, 0, sizeof (float) * (size_t) (2 * s->config->fftSize));
}

float glottal_synth_filter_group (GlottalSynth* s, const FrameAnalysis* frame, const NoiseReduction* noiseReduction,
                                  float* sum, const GroupParams* group, int32_t tilt)
{
    if (s == nullptr || frame == nullptr || sum == nullptr || group == nullptr)
        return 0.0f;
    const VocoderConfig* c = s->config;
    const int32_t n = c->frameSize, m = c->fftSize, hop = c->hop, k = n / 2;
    s->vtfMultiplier = group->vtfMultiplier;
    float* re = s->spectrum[0];
    float* im = s->spectrum[1];
    memset (re, 0, sizeof (float) * (size_t) n);
    memset (im, 0, sizeof (float) * (size_t) n);
    // A runaway source is silenced for the frame.
    if (vocoder_utils_has_invalid_samples (sum, n, 10.0f))
        memset (sum, 0, sizeof (float) * (size_t) n);
    // Zero-pads the frame from N up to the M-point transform.
    memset (sum + n, 0, sizeof (float) * (size_t) (m - n));
    frame_windows_apply_hann (s->windows, sum);
    vocoder_fft_real_forward_from_with (c->fftScratch, sum, re, im, c->log2FftSize);
    vocoder_utils_scale (re, n, 0.5f);
    vocoder_utils_scale (im, n, 0.5f);

    glottal_synth_working_envelope (s, frame, group, tilt);
    const float* w = s->workingEnvelope;
    const float* gain = noiseReduction != nullptr ? noiseReduction->attenuation : frame->noiseGain;
    float* db = s->shaper.db;
    // The spectrum's bins are half an envelope bin apart. Even bins take w[i/2], and odd ones the
    // mean of their two neighbours: i = 5 gives the mean of w[2] and w[3].
    for (int32_t i = 0; i < n - 1; ++i)
    {
        const int32_t lo = i / 2;
        db[i] = (i & 1) ? 0.5f * (w[lo] + w[lo + 1 <= k ? lo + 1 : k]) : w[lo];
        // Only negative noise-reduction gains are added, at 0.75 of their value.
        if (gain != nullptr && gain[i] < 0.0f)
            db[i] += 0.75f * gain[i];
    }
    db[n - 1] = 0.0f;
    applyShaper (s, re, im);

    // Overlap-add into the ring and read the group's frame out of it.
    const int32_t size = 2 * m, mask = size - 1;
    const float* out = s->shaper.output;
    const int32_t position = s->ringPosition;
    for (int32_t i = 0; i < m; ++i)
        s->ring[(position + i) & mask] += out[i];
    // The group's frame is read starting half a frame before the write position. Each place a hop
    // behind the read is cleared, ready for a later overlap-add.
    int32_t e = (position - n / 2) & mask;
    for (int32_t i = 0; i < n; ++i)
    {
        sum[i] = s->ring[e];
        s->ring[(e - hop) & mask] = 0.0f;
        e = (e + 1) & mask;
    }
    // The write position advances one hop per frame, and the call returns the window call's value.
    s->ringPosition = (position + hop) & mask;
    return frame_windows_apply_hann (s->windows, sum);
}
