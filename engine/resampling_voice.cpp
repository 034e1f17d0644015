// The resampling voice.
#include "resampling_voice.h"

#include "analyzer.h"
#include "audio_kit.h"
#include "frame_windows.h"
#include "hypot_block.h"
#include "log_block.h"
#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
float wrapPosition (float p, int32_t length)
{
    const float l = (float) length;
    if (p >= l || p < 0.0f)
    {
        p = fmodf (p, l);
        if (p < 0.0f)
            p += l;
        if (p >= l)
            p = 0.0f;
    }
    return p;
}

// Reads the input ring at a fractional position into the output ring.
float readAt (const ResamplingVoice* rv, float p)
{
    const int32_t i0 = (int32_t) p;
    return vocoder_utils_sinc_interpolate_ring (rv->interpolator, rv->input, rv->inputLength, i0 - 4, p - (float) i0);
}

void emit (ResamplingVoice* rv, float x)
{
    rv->output[rv->outputWrite] = x;
    if (++rv->outputWrite >= rv->outputLength)
        rv->outputWrite = 0;
}

float interpolated (const float* table, int32_t size, float x)
{
    if (! (x >= 0.0f) || x > (float) (size - 1))
        return NAN;
    const int32_t i = (int32_t) x;
    if (i >= size - 1)
        return table[size - 1];
    return table[i] + (table[i + 1] - table[i]) * (x - (float) i);
}

// Ages the remembered ratios by the hop just captured and remembers this frame's, measured at
// the centre of the analysed frame; the oldest falls out when the history is full.
void rememberRatio (ResamplingVoice* rv, float ratio, int32_t hop, float centreAge)
{
    int32_t count = rv->ratioCount;
    if (count >= RESAMPLING_VOICE_HISTORY)
        count = RESAMPLING_VOICE_HISTORY - 1;
    for (int32_t i = count; i > 0; --i)
    {
        rv->ratioHistory[i] = rv->ratioHistory[i - 1];
        rv->ratioAge[i] = rv->ratioAge[i - 1] + (float) hop;
    }
    rv->ratioHistory[0] = ratio;
    rv->ratioAge[0] = centreAge;
    rv->ratioCount = count + 1;
}

// The ratio for an input sample of the given age: interpolated between the frames measured on
// either side of it, held beyond the newest and the oldest.
float ratioAt (const ResamplingVoice* rv, float age)
{
    const int32_t count = rv->ratioCount;
    const float* ages = rv->ratioAge;
    const float* ratios = rv->ratioHistory;
    if (count <= 0)
        return rv->ratio;
    if (! (age > ages[0]))
        return ratios[0];
    for (int32_t i = 1; i < count; ++i)
        if (age <= ages[i])
            return ratios[i - 1] + (ratios[i] - ratios[i - 1]) * (age - ages[i - 1]) / (ages[i] - ages[i - 1]);
    return ratios[count - 1];
}

// How far behind the input write index a read position lies.
float ageOf (const ResamplingVoice* rv, float position)
{
    float age = (float) rv->inputWrite - position;
    if (age < 0.0f)
        age += (float) rv->inputLength;
    return age;
}

// Moves the resampled frame's spectral peaks onto the input's envelope.
void correctEnvelope (ResamplingVoice* rv, const FrameAnalysis* analysis)
{
    const VocoderConfig* c = rv->config;
    const int32_t n = c->frameSize, m = c->fftSize, half = m / 2, bins = n / 2;
    const float rate = (float) c->sampleRate;
    const float* e = analysis->envelope;
    float* es = rv->stretched;

    // The envelope stretched by the ratio; only entries that exist are written.
    memcpy (es, e, sizeof (float) * (size_t) bins);
    const float ratio = rv->ratio > 0.0f ? rv->ratio : 1.0f;
    for (int32_t i = 0; i < bins && (float) i / ratio < (float) (bins - 2); ++i)
        es[i] = interpolated (e, bins, (float) i / ratio);

    // The last N samples of the output ring, windowed and zero-padded to M.
    float* frame = rv->frame;
    int32_t j = (rv->outputWrite - n) % rv->outputLength;
    if (j < 0)
        j += rv->outputLength;
    for (int32_t k = 0; k < n; ++k)
    {
        frame[k] = rv->output[j];
        if (++j == rv->outputLength)
            j = 0;
    }
    memset (frame + n, 0, sizeof (float) * (size_t) (m - n));
    const float windowDb = frame_windows_apply_hann (rv->window, frame);
    float* re = rv->spectrumRe;
    float* im = rv->spectrumIm;
    vocoder_fft_real_forward_from_with (c->fftScratch, frame, re, im, c->log2FftSize);
    float* level = rv->level;
    // Every bin's level in dB (-120 where its amplitude is not above zero), the logarithms as one
    // block: a logarithm above minus infinity is that of an amplitude above zero (zero gives minus
    // infinity, not a number stays one).
    level[0] = fabsf (re[0]);
    hypot_block (re + 1, im + 1, level + 1, half - 1);
    log_block_log10f (level, level, half);
    for (int32_t j = 0; j < half; ++j)
        level[j] = (level[j] > -INFINITY ? 20.0f * level[j] : -120.0f) - windowDb;

    for (int32_t b = 1; b <= half - 11; ++b)
    {
        const float l0 = level[b - 1], l1 = level[b], l2 = level[b + 1];
        if (! (l0 <= l1 && l1 >= l2) || l0 + l2 == 2.0f * l1)
            continue;
        const float v = 0.5f * (l0 - l2) / (l0 - 2.0f * l1 + l2);
        const float u = ((float) b + v) * rate / (float) m;
        const float lp = l1 - 0.25f * (l0 - l2) * v;
        const float w = interpolated (es, bins, u * (float) n / rate);
        if (isnan (w))
            continue;
        float g = interpolated (e, bins, u * (float) n / rate) + fminf (3.0f, lp - w) - lp;
        if (isnan (g))
            continue;
        if (g > 12.0f)
            g = 12.0f;
        // The noise reduction's gain belongs to the input bin the peak was resampled from, as the
        // stretched envelope does (the same bin when the ratio is 1).
        g += interpolated (analysis->noiseGain, half, fminf (u / ratio * (float) m / rate, (float) (half - 1)));
        int32_t lo = b;
        while (lo > 1 && level[lo - 1] < level[lo])
            --lo;
        int32_t hi = b;
        while (hi < half - 3 && level[hi + 1] < level[hi])
            ++hi;
        const float gain = powf (10.0f, g / 20.0f);
        for (int32_t j = lo; j < hi; ++j)
        {
            re[j] *= gain;
            im[j] *= gain;
        }
    }
    vocoder_fft_real_inverse_scaled_with (c->fftScratch, re, im, c->log2FftSize, 0.5f / (float) m, frame, 2 * (n / 2));
    const float mean = 0.5f * (frame[0] + frame[n - 1]);
    for (int32_t k = 0; k < n; ++k)
        frame[k] -= mean;
    for (int32_t k = 0; k < 10; ++k)
    {
        frame[k] *= 0.1f * (float) k;
        frame[n - 1 - k] *= 0.1f * (float) k;
    }
}
} // namespace

ResamplingVoice* resampling_voice_new (const VocoderConfig* config)
{
    ResamplingVoice* rv = (ResamplingVoice*) calloc (1, sizeof (ResamplingVoice));
    if (rv == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    const int32_t n = config->frameSize, m = config->fftSize;
    rv->config = config;
    rv->interpolator = vocoder_utils_sinc_table_new (10);
    rv->inputLength = 2 * m;
    rv->outputLength = 2 * m;
    rv->input = (float*) calloc ((size_t) (2 * m), sizeof (float));
    rv->output = (float*) calloc ((size_t) (2 * m), sizeof (float));
    rv->frame = (float*) calloc ((size_t) m, sizeof (float));
    rv->spectrumRe = (float*) calloc ((size_t) (m / 2), sizeof (float));
    rv->spectrumIm = (float*) calloc ((size_t) (m / 2), sizeof (float));
    rv->level = (float*) calloc ((size_t) m, sizeof (float));
    rv->stretched = (float*) calloc ((size_t) (n / 2), sizeof (float));
    rv->window = frame_windows_new (config);
    if (rv->interpolator == nullptr || rv->input == nullptr || rv->output == nullptr || rv->frame == nullptr
        || rv->spectrumRe == nullptr || rv->spectrumIm == nullptr || rv->level == nullptr || rv->stretched == nullptr
        || rv->window == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        resampling_voice_free (rv);
        return nullptr;
    }
    rv->spliceLength = config->sampleRate < 44100 ? 32 : 64;
    rv->spliceStep = 1.0f / (float) rv->spliceLength;
    return rv;
}

void resampling_voice_free (ResamplingVoice* rv)
{
    if (rv == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    if (rv->interpolator != nullptr)
        vocoder_utils_sinc_table_free (rv->interpolator);
    free (rv->input);
    free (rv->output);
    free (rv->frame);
    free (rv->spectrumRe);
    free (rv->spectrumIm);
    free (rv->level);
    free (rv->stretched);
    if (rv->window != nullptr)
        frame_windows_free (rv->window);
    free (rv);
}

void resampling_voice_reset (ResamplingVoice* rv)
{
    const int32_t m = rv->config->fftSize;
    memset (rv->input, 0, sizeof (float) * (size_t) rv->inputLength);
    memset (rv->output, 0, sizeof (float) * (size_t) rv->outputLength);
    memset (rv->frame, 0, sizeof (float) * (size_t) m);
    rv->ratio = 0.0f;
    rv->inputWrite = 0;
    rv->outputWrite = 0;
    rv->readPosition = 0.0f;
    rv->drift = 0.0f;
    rv->previousLevel = 0.0f;
    rv->ratioCount = 0;
}

void resampling_voice_process (ResamplingVoice* rv, const FrameAnalysis* analysis, float targetHz, float unvoicedGainDb)
{
    const VocoderConfig* c = rv->config;
    const int32_t n = c->frameSize, h = c->hop, len = rv->inputLength;
    const float* x = analysis->frame;

    // Capture the newest hop; on a clipped frame start the copy before the clipped run.
    int32_t s = n - h;
    int32_t write = rv->inputWrite;
    if (analysis->clipScore >= 0.5f && fabsf (x[s]) > 0.8f)
    {
        int32_t j = s;
        while (j > 0)
        {
            --j;
            if (! (fabsf (x[j]) > 0.8f))
                break;
        }
        if (j > 0 || ! (fabsf (x[0]) > 0.8f))
        {
            write = ((write - (s - j)) % len + len) % len;
            s = j;
        }
    }
    for (int32_t k = s; k < n; ++k)
    {
        rv->input[write] = x[k];
        if (++write >= len)
            write = 0;
    }
    rv->inputWrite = write;
    rv->drift += (float) h;

    if (! analysis->voiced)
    {
        if (analysis->level < -50.0f && rv->previousLevel < -50.0f)
        {
            int32_t p = rv->inputWrite - h;
            if (p < 0)
                p += len;
            rv->readPosition = (float) p;
            rv->drift = (float) h;
        }
        for (int32_t k = 0; k < h; ++k)
        {
            emit (rv, readAt (rv, rv->readPosition));
            rv->readPosition = wrapPosition (rv->readPosition + 1.0f, len);
            rv->drift -= 1.0f;
        }
        rv->ratio = 1.0f;
        rememberRatio (rv, 1.0f, h, 0.5f * (float) n);
        rv->previousLevel = analysis->level;
        correctEnvelope (rv, analysis);
        const float gain = powf (10.0f, unvoicedGainDb / 20.0f);
        for (int32_t k = 0; k < n; ++k)
            rv->frame[k] *= gain;
    }
    else
    {
        const float pitch = analysis->pitch;
        const float period = (float) c->sampleRate / pitch;
        float r = analysis->voicedOnset ? 1.0f : targetHz / pitch;
        // A target that is not a finite pitch reads at the input's own speed.
        if (! (r > 0.0f) || ! isfinite (r))
            r = 1.0f;
        rv->ratio = r;
        rememberRatio (rv, r, h, 0.5f * (float) n);
        // The samples read now left the singer some time ago: each is read at the ratio of its
        // own moment, and the hop's reading consumes what those ratios add up to.
        float consumed = 0.0f;
        for (float age = ageOf (rv, rv->readPosition), k = 0.0f; k < (float) h; k += 1.0f)
        {
            const float step = ratioAt (rv, age);
            consumed += step;
            age -= step;
        }
        int32_t done = 0;
        const float ahead = rv->drift - consumed;
        if ((ahead < 10.0f || ahead > (float) n) && isfinite (period))
        {
            // One or two periods as a rule; a ratio far from 1 drifts further in a frame than
            // that, so the splice takes as many whole periods as bring the reading back to the
            // middle of its range, never more than the ring holds.
            float jump = period;
            if (pitch > 100.0f)
                jump *= 2.0f;
            const float need = fabsf (0.5f * (10.0f + (float) n) - ahead);
            if (need > jump)
                jump = period * roundf (need / period);
            const float room = ahead < 10.0f ? (float) (len - 2 * h - rv->spliceLength) - rv->drift
                                             : rv->drift - consumed - 10.0f;
            while (jump > period && jump > room)
                jump -= period;
            if (ahead < 10.0f)
                jump = -jump;
            rv->drift -= jump;
            float q = wrapPosition (rv->readPosition + jump, len);
            const int32_t splice = rv->spliceLength < h ? rv->spliceLength : h;
            for (int32_t k = 0; k < splice; ++k)
            {
                const float w = (float) k / (float) rv->spliceLength;
                const float step = ratioAt (rv, ageOf (rv, q));
                emit (rv, (1.0f - w) * readAt (rv, rv->readPosition) + w * readAt (rv, q));
                rv->readPosition = wrapPosition (rv->readPosition + step, len);
                q = wrapPosition (q + step, len);
                rv->drift -= step;
            }
            rv->readPosition = q;
            done = splice;
        }
        for (int32_t k = done; k < h; ++k)
        {
            const float step = ratioAt (rv, ageOf (rv, rv->readPosition));
            emit (rv, readAt (rv, rv->readPosition));
            rv->readPosition = wrapPosition (rv->readPosition + step, len);
            rv->drift -= step;
        }
        correctEnvelope (rv, analysis);
    }

    // A frame that holds a non-finite sample would poison every later stage: silence it and
    // start the voice afresh.
    bool finite = true;
    for (int32_t k = 0; k < n && finite; ++k)
        finite = isfinite (rv->frame[k]);
    if (! finite)
    {
        if (! rv->invalidReported)
        {
            VOCODER_LOG (3, "resampling voice: non-finite frame silenced, voice reset");
            rv->invalidReported = 1;
        }
        resampling_voice_reset (rv);
    }
}
