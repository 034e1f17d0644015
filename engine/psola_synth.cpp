// PSOLA synthesis of the glottal voices.
#include "psola_synth.h"

#include "analyzer.h"
#include "biquad.h"
#include "frame_windows.h"
#include "glottal_synth_params.h"
#include "input_statistics.h"
#include "noise_loop.h"
#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_random.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
// The depth (negative) every grain's dip is matched to before the vocal-tract filter.
constexpr float kGrainReferenceMinimum = -1.5f;
constexpr float kMinimumEpsilon = 1e-6f;   // a grain minimum this close to 0 is a silent grain
constexpr int32_t kGrainCountWrap = 10000;
constexpr int32_t kMaxTremorSegments = 64; // segments one frame may pass through
constexpr int32_t kEdge = 32;              // fade of a left or right grain at the signal's end

float hann (const PsolaSynth* s, float x)
{
    return frame_windows_hann_at (s->windows, x);
}

float draw (PsolaSynth* s)
{
    s->randomIndex = (s->randomIndex + 1) % PSOLA_RANDOM_TABLE;
    return s->randomTable[s->randomIndex];
}

float at (const float* x, int32_t i, int32_t length)
{
    return i >= 0 && i < length ? x[i] : 0.0f;
}

// The 10-tap interpolation of x (length samples) at position p, held where all ten taps exist.
float interpolate (const PsolaSynth* s, const float* x, int32_t length, float p)
{
    const float low = 4.0f, high = (float) (length - 6);
    if (! (p >= low))
        p = low;
    if (! (p <= high))
        p = high;
    return vocoder_utils_sinc_interpolate (s->interpolator, x + ((int32_t) p - 4), p);
}

// The closing-phase smoothing coefficient: 0 to 0.45, up to c at 0.5, c to 0.7, down to 0 at 0.8.
float closingCoefficient (float c, float x)
{
    if (x <= 0.45f || x >= 0.8f)
        return 0.0f;
    if (x < 0.5f)
        return c * (x - 0.45f) / 0.05f;
    if (x <= 0.7f)
        return c;
    return c * (0.8f - x) / 0.1f;
}

enum GrainKind
{
    GRAIN_NONE,
    GRAIN_FULL,
    GRAIN_LEFT,
    GRAIN_RIGHT,
};
} // namespace

PsolaSynth* psola_synth_new (const VocoderConfig* config, VocoderRandom* random)
{
    PsolaSynth* s = (PsolaSynth*) calloc (1, sizeof (PsolaSynth));
    if (s == nullptr)
        return nullptr;
    const int32_t n = config->frameSize, l = config->longFrameSize;
    s->config = config;
    s->windows = frame_windows_new (config);
    s->interpolator = vocoder_utils_sinc_table_new (10);
    s->noiseLoop = noise_loop_new();
    s->noiseFilter = biquad_new();
    float** arrays[] = { &s->source, &s->grain, &s->scratch, &s->envelope, &s->noise };
    bool ok = s->windows != nullptr && s->interpolator != nullptr && s->noiseLoop != nullptr && s->noiseFilter != nullptr;
    for (float** a : arrays)
    {
        *a = (float*) calloc ((size_t) l, sizeof (float));
        ok = ok && *a != nullptr;
    }
    for (float*& o : s->output)
    {
        o = (float*) calloc ((size_t) (3 * n), sizeof (float));
        ok = ok && o != nullptr;
    }
    if (! ok)
    {
        psola_synth_free (s);
        return nullptr;
    }
    biquad_design (s->noiseFilter, BIQUAD_HIGH_PASS, 3500.0f, 0.5f, config->sampleRate);
    VocoderRandom own;
    vocoder_random_seed (&own, 1);
    VocoderRandom* r = random != nullptr ? random : &own;
    for (float& v : s->randomTable)
        v = vocoder_random_unit (r);
    return s;
}

void psola_synth_free (PsolaSynth* s)
{
    if (s == nullptr)
        return;
    if (s->windows != nullptr)
        frame_windows_free (s->windows);
    if (s->interpolator != nullptr)
        vocoder_utils_sinc_table_free (s->interpolator);
    noise_loop_free (s->noiseLoop);
    if (s->noiseFilter != nullptr)
        biquad_free (s->noiseFilter);
    free (s->source);
    free (s->grain);
    free (s->scratch);
    free (s->envelope);
    free (s->noise);
    for (float* o : s->output)
        free (o);
    free (s);
}

void psola_synth_set_input_statistics (PsolaSynth* s, const InputStatistics* statistics)
{
    s->inputStatistics = statistics;
}

namespace
{
// The tremor's offset of the target period (samples) for this frame.
float tremorOffset (PsolaSynth* s, GlottalSynthParams* gp, float tin)
{
    if (gp->tremorDepthSemitones == 0.0f || ! (tin >= 1.0f) || ! isfinite (tin))
        return 0.0f;
    const int32_t rate = s->config->sampleRate;
    const int32_t ti = (int32_t) tin;
    gp->tremorElapsed += (float) ti;
    const float fi = (float) (rate / ti);
    const float depth = vocoder_utils_midi_to_hz (vocoder_utils_hz_to_midi (gp->f0) + gp->tremorDepthSemitones) - gp->f0;
    // A tremor faster than the frames passes through several segments in one frame.
    for (int32_t k = 0; gp->tremorElapsed > gp->tremorSegmentLength && k < kMaxTremorSegments; ++k)
    {
        gp->previousTremorDeviation = gp->tremorDeviation;
        gp->tremorElapsed -= gp->tremorSegmentLength;
        const float r1 = draw (s);
        gp->tremorSegmentLength = (float) rate / (r1 * gp->tremorMaxFreqHz + 0.5f);
        const float r2 = draw (s);
        gp->tremorDeviation = (r1 * r2 - 0.5f) * depth * 2.0f;
    }
    if (gp->tremorElapsed > gp->tremorSegmentLength)
        gp->tremorElapsed = gp->tremorSegmentLength;
    const float t = gp->tremorSegmentLength > 0.0f ? gp->tremorElapsed / gp->tremorSegmentLength : 1.0f;
    const float deviation = (1.0f - t) * gp->previousTremorDeviation + t * gp->tremorDeviation;
    return (float) ti * fi / (deviation + fi) - (float) ti;
}

// The source grains are cut from: the excitation, or with gciSpeedChange the excitation played
// faster after each closure and slower after that.
void prepareSource (PsolaSynth* s, const GlottalSynthParams* gp, const float* signal, float tin)
{
    const int32_t l = s->config->longFrameSize;
    float* source = s->source;
    if (gp->gciSpeedChange == 0.0f)
    {
        memcpy (source, signal, sizeof (float) * (size_t) l);
        return;
    }
    float* rate = s->envelope;
    for (int32_t i = 0; i < l; ++i)
        rate[i] = 1.0f;
    const float change = gp->gciSpeedChange;
    const int32_t n = (int32_t) (0.2f * (float) (int32_t) tin);
    for (int32_t k = s->firstMark; n > 0 && k <= s->lastMark; ++k)
    {
        const int32_t p = (int32_t) s->marks[k];
        if (p < 0 || p >= l)
            continue;
        const float half = 0.5f * signal[p];
        int32_t j = p;
        for (int32_t q = p + 1; q < l; ++q)
            if (signal[q] >= half && signal[q - 1] < half)
            {
                j = q;
                break;
            }
        int32_t start = (int32_t) ((float) j - 0.5f * (float) n);
        if (start < 0)
            start = 0;
        for (int32_t i = 0; i < n && start + i < l - 1; ++i)
            rate[start + i] += hann (s, (float) i / (float) n) * change;
        for (int32_t i = 0; i < n && start + n + i < l - 1; ++i)
            rate[start + n + i] -= change * hann (s, (float) i / (float) n);
    }
    for (int32_t i = 0; i < 4 && i < l; ++i)
        source[i] = signal[i];
    for (int32_t i = l - 6; i < l; ++i)
        if (i >= 0)
            source[i] = signal[i];
    float x = 4.0f;
    for (int32_t j = 4; j <= l - 7; ++j)
    {
        source[j] = interpolate (s, signal, l, x);
        x += rate[j];
    }
}

GrainKind grainKind (const PsolaSynth* s, int32_t& g, float tin)
{
    const int32_t l = s->config->longFrameSize;
    if (g < s->firstMark || g > s->lastMark)
        return GRAIN_NONE;
    const int32_t p = (int32_t) s->marks[g];
    if ((int32_t) ((float) p - tin - 1.0f) < 0)
        return GRAIN_LEFT;
    if ((int32_t) ((float) p + tin + 1.0f) < l)
        return GRAIN_FULL;
    if (g - 1 >= s->firstMark && g - 1 <= s->lastMark)
    {
        const int32_t q = (int32_t) s->marks[g - 1];
        if ((int32_t) ((float) q - tin - 1.0f) >= 0 && (int32_t) ((float) q + tin + 1.0f) < l)
        {
            g -= 1;
            return GRAIN_FULL;
        }
    }
    return GRAIN_RIGHT;
}

// Cuts the grain around mark g into the grain buffer (cleared first); every read is bounded.
void cutGrain (PsolaSynth* s, GrainKind kind, int32_t g, float period)
{
    const int32_t l = s->config->longFrameSize;
    float* grain = s->grain;
    const float* source = s->source;
    memset (grain, 0, sizeof (float) * (size_t) l);
    if (kind == GRAIN_NONE)
        return;
    const float mark = s->marks[g];
    const int32_t w = (int32_t) roundf (period);
    if (kind == GRAIN_FULL)
    {
        const int32_t from = (int32_t) roundf (mark - period), to = (int32_t) roundf (mark + period);
        for (int32_t i = from, o = 0; i < to && o < l; ++i, ++o)
            grain[o] = at (source, i, l);
        return;
    }
    const int32_t from = (int32_t) (mark - (float) w), to = (int32_t) (mark + (float) w);
    for (int32_t i = from, o = 0; i < to && o < l; ++i, ++o)
    {
        if (kind == GRAIN_LEFT)
        {
            // Before the signal's start the grain takes the period after.
            const float a = at (source, i, l);
            const float b = at (source, i + w, l);
            const float f = i < 0 ? 0.0f : i >= kEdge ? 1.0f : (float) i / (float) kEdge;
            grain[o] = (1.0f - f) * b + f * a;
        }
        else
        {
            // Past the signal's end the grain takes the period before.
            const float a = at (source, i, l);
            float b = 0.0f;
            if (w > 0 && i - w > 0)
            {
                int32_t j = i - w;
                while (j >= l)
                    j -= w;
                b = at (source, j, l);
            }
            const float f = i >= l ? 0.0f : i > l - kEdge ? (float) (l - i) / (float) kEdge : 1.0f;
            grain[o] = (1.0f - f) * b + f * a;
        }
    }
}

// Pulse sharpening, secondary pulse, closing-phase smoothing, subharmonic and vocal fry on the
// grain's first n samples.
void shapeGrain (PsolaSynth* s, GlottalSynthParams* gp, int32_t n)
{
    const int32_t l = s->config->longFrameSize;
    float* grain = s->grain;
    float* scratch = s->scratch;
    if (gp->glottalMovAvgNum > 0 && n > 0)
    {
        vocoder_utils_moving_average (grain, n, scratch, gp->glottalMovAvgNum);
        for (int32_t i = 0; i < n; ++i)
            grain[i] += (grain[i] - scratch[i]) * gp->filteredDiffMul;
    }
    if (gp->secondaryGciAmp != 0.0f)
    {
        memset (scratch, 0, sizeof (float) * (size_t) l);
        const int32_t half = n / 2, offset = (int32_t) (0.25f * (float) n);
        for (int32_t i = 0; i < half && offset + i < l; ++i)
            scratch[i] = hann (s, (float) i / (float) half) * grain[offset + i] * gp->secondaryGciAmp;
        const int32_t b = (int32_t) ((float) half / 1.3f);
        if (b - 6 > 4)
        {
            int32_t write = (int32_t) ((0.2f * gp->glottalJitter + 0.65f) * (float) n - (float) (b / 2));
            for (float x = 4.0f; x < (float) (b - 6); x += 1.3f, ++write)
                if (write >= 0 && write < l)
                    grain[write] += interpolate (s, scratch, l, x);
        }
    }
    if (gp->iirShapeCoef != 0.0f)
        for (int32_t i = 1; i < n; ++i)
        {
            const float a = closingCoefficient (gp->iirShapeCoef, (float) i / (float) n);
            grain[i] = (1.0f - a) * grain[i] + a * grain[i - 1];
        }
    s->subharmonicGain = 1.0f;
    if (gp->subharmonicOrder >= 2 && gp->grainCount % gp->subharmonicOrder == 0)
    {
        for (int32_t i = 0; i < n; ++i)
            grain[i] *= gp->subharmonicAmp;
        s->subharmonicGain = gp->subharmonicAmp;
    }
    if (gp->vocalFryAmount != 0.0f)
    {
        float rate = fmaxf (35.0f, (gp->level + 40.0f) * 0.5f + 35.0f);
        if (const InputStatistics* stats = s->inputStatistics)
            rate = 0.075f * gp->f0 + 25.0f
                   + (vocoder_utils_hz_to_midi (gp->f0) - vocoder_utils_hz_to_midi (input_statistics_pitch (stats)))
                   + (gp->level - input_statistics_level (stats));
        // The fry rate is held at 1 Hz or more and the grain spacing at one or more grains.
        if (! (rate >= 1.0f))
            rate = 1.0f;
        const float spacing = gp->f0 / rate;
        const int32_t every = spacing >= 1.0f && spacing < 2147483647.0f ? (int32_t) spacing : 1;
        if (gp->grainCount % every != 0)
            for (int32_t i = 0; i < n; ++i)
                grain[i] *= 1.0f - gp->vocalFryAmount;
        if (gp->grainCount > kGrainCountWrap)
            gp->grainCount = 0;
    }
}

// The grain's amplitude envelope: level matched to the frame minimum, shimmer, random bumps and
// a bump at the closure.
void envelopeGrain (PsolaSynth* s, GlottalSynthParams* gp, int32_t n)
{
    const int32_t l = s->config->longFrameSize;
    float* grain = s->grain;
    float* env = s->envelope;
    float m = 0.0f;
    const int32_t from = (int32_t) (0.15f * (float) n), to = (int32_t) (0.85f * (float) n);
    for (int32_t i = from; i < to; ++i)
        m = i == from ? grain[i] : fminf (m, grain[i]);
    // The level is matched to the frame minimum, keeping the subharmonic's scaling; a grain with
    // no dip below zero in its middle (a silent grain) keeps its level.
    const float d = gp->vocalFryAmount != 0.0f || m >= -kMinimumEpsilon ? 1.0f
                                                                         : s->subharmonicGain * gp->referenceMinimum / m;
    const float r = draw (s);
    const float base = (r * gp->glottalShimmer + 1.0f) * d;
    for (int32_t i = 0; i < n; ++i)
        env[i] = base;
    for (int32_t q = 0; q < gp->numAmpRandoms; ++q)
    {
        s->randomIndex = (s->randomIndex + 2) % PSOLA_RANDOM_TABLE;
        const float r1 = s->randomTable[s->randomIndex];
        const float r2 = draw (s);
        const float r3 = draw (s);
        const int32_t k = (int32_t) roundf ((0.2f * r1 + 0.05f) * (float) n);
        const int32_t c = (int32_t) ((float) (n - 2 * (k / 2)) * r2 + (float) (k / 2));
        for (int32_t j = 0; j < k; ++j)
        {
            const int32_t i = c - k / 2 + j;
            if (i >= 0 && i < l)
                env[i] += hann (s, (float) j / (float) k) * (r3 - 0.5f) * gp->maxRandAmpMul * 2.0f;
        }
    }
    if (gp->gciAmpMul != 0.0f)
    {
        const int32_t k = (int32_t) roundf (0.2f * (float) n);
        for (int32_t i = 0; i < k; ++i)
        {
            const int32_t j = n / 2 - k / 2 + i;
            if (j >= 0 && j < l)
                env[j] += hann (s, (float) i / (float) k) * gp->gciAmpMul;
        }
    }
    for (int32_t i = 0; i < n; ++i)
        grain[i] *= env[i];
}

// Noise shaped by the grain after its first zero crossing (silent while the loop holds no table).
void shapedNoise (PsolaSynth* s, GlottalSynthParams* gp, int32_t n)
{
    if ((gp->shapedNoiseMaxMul == 0.0f && gp->shapedNoiseMinMul == 0.0f) || gp->onset || n <= 0)
        return;
    float* grain = s->grain;
    int32_t e = n / 2;
    for (int32_t i = 1; i < n; ++i)
        if (grain[0] * grain[i] < 0.0f)
        {
            e = i;
            break;
        }
    float* noise = s->noise;
    noise_loop_read (s->noiseLoop, noise, n);
    biquad_process (s->noiseFilter, noise, n);
    float g = grain[0];
    for (int32_t i = 1; i < n; ++i)
        g = fminf (g, grain[i]);
    float sum = 0.0f, b = 0.0f;
    for (int32_t j = e; j < n; ++j)
    {
        sum += grain[j];
        b = fmaxf (b, sum);
    }
    const float a = gp->shapedNoiseMaxMul / fmaxf (1.0f, b);
    sum = 0.0f;
    for (int32_t j = e; j < n; ++j)
    {
        sum += grain[j];
        grain[j] += (a * sum + gp->shapedNoiseMinMul) * g * noise[j];
    }
}
} // namespace

int32_t psola_synth (PsolaSynth* s, GlottalSynthParams* gp, const FrameAnalysis* af)
{
    if (s == nullptr || gp == nullptr || af == nullptr || gp->voiceIndex < 0 || gp->voiceIndex >= PSOLA_VOICES)
        return 0;
    const VocoderConfig* config = s->config;
    const int32_t n = config->frameSize, hop = config->hop, l = config->longFrameSize, size = 3 * n;
    const float rate = (float) config->sampleRate;
    const int32_t voice = gp->voiceIndex;
    float* out = s->output[voice];

    // 1 - 4. Periods, tremor and the degenerate-period guard.
    const float tin = rate / af->pitch;
    const float ttarget = rate / gp->f0;
    const float p = fminf (tin, ttarget);
    const float t = ttarget + tremorOffset (s, gp, tin);
    const float maxPeriod = 0.5f * (float) l;
    if (! (tin > 0.0f && isfinite (tin) && t > 0.0f && isfinite (t) && p < maxPeriod))
    {
        if (! s->degenerateReported)
        {
            s->degenerateReported = 1;
            VOCODER_LOG (3,
                         "psola_synth: degenerate period (af->fund=%f gsp->f0=%f target_period=%f max_period=%f "
                         "voiced=%d onset=%d); skipping frame (further occurrences unlogged)",
                         (double) af->pitch, (double) gp->f0, (double) t, (double) maxPeriod, af->voiced, af->voicedOnset);
        }
        return 0;
    }

    // 5. The marks and the source.
    s->firstMark = af->firstMark;
    s->lastMark = af->lastMark;
    if (s->firstMark < 0 || s->lastMark >= PSOLA_MAX_MARKS || s->firstMark > s->lastMark)
    {
        s->firstMark = 0;
        s->lastMark = -1; // no valid mark: every grain is silent
    }
    else
        memcpy (s->marks, af->marks, sizeof (s->marks));
    prepareSource (s, gp, af->excitation, tin);

    // 6. Start position and start mark.
    float h;
    int32_t g = s->firstMark;
    if (af->voicedOnset)
        h = (s->lastMark >= s->firstMark ? s->marks[g] : 0.0f) - (float) (l - n);
    else
    {
        h = t + s->lastGrainPos[voice] - (float) hop;
        float best = INFINITY;
        for (int32_t k = s->firstMark; k <= s->lastMark; ++k)
        {
            const float distance = fabsf (s->marks[k] - (float) hop - h);
            if (distance > best)
                break;
            best = distance;
            g = k;
        }
    }

    // 7 - 8. Shift the voice's buffer by one hop; an onset restarts it from the raw source.
    memmove (out, out + hop, sizeof (float) * (size_t) (size - hop));
    if (af->voicedOnset)
    {
        memset (out, 0, sizeof (float) * (size_t) size);
        for (int32_t k = 0; (float) k < h && k < size && k + hop < l; ++k)
            out[k] = s->source[k + hop];
        const int32_t start = (int32_t) (h - p);
        for (int32_t m = 0; (float) m < p; ++m)
        {
            const int32_t i = start + m;
            if (i >= 0 && i < size)
                out[i] *= hann (s, 0.5f + 0.5f * (float) m / p);
        }
    }
    else
        memset (out + size - hop, 0, sizeof (float) * (size_t) hop);

    // 9. Grains up to one period past the frame.
    const float end = (float) n + t;
    if (h >= end)
    {
        s->lastGrainPos[voice] -= (float) hop;
        return 1;
    }
    const float grains = fmaxf (1.0f, ceilf ((end - h) / t));
    const float stride = (float) (s->lastMark - g + 1) / grains;
    float u = (float) g;
    const int32_t length = (int32_t) roundf (2.0f * p);

    // 10. One grain per target period.
    while (h < end)
    {
        int32_t mark = (int32_t) roundf (u);
        const GrainKind kind = grainKind (s, mark, tin);
        // The grain is written from round (h - P) on; it must end inside the buffer. (Positions are
        // compared before they become whole numbers, so that no period, however long, overflows.)
        if (! (h - p < (float) size))
            break;
        const bool before = h - p < -(float) size; // wholly before the buffer: nothing to write
        const int32_t o = before ? -size : (int32_t) roundf (h - p);
        if (o + length >= size)
            break;
        cutGrain (s, kind, mark, p);
        // Every grain's dip is brought to one fixed depth: the vocal-tract filter after the
        // voice imposes the singer's envelope, level included, so the frame's own level is not
        // counted a second time here.
        gp->referenceMinimum = kGrainReferenceMinimum;
        gp->grainCount += 1;
        shapeGrain (s, gp, length);
        envelopeGrain (s, gp, length);
        shapedNoise (s, gp, length);
        for (int32_t i = 0; i < length; ++i)
            if (o + i >= 0)
                out[o + i] += hann (s, (float) i / (float) length) * s->grain[i];
        s->lastGrainPos[voice] = h;
        const float r = draw (s);
        h += (r - 0.5f) * gp->glottalJitter * t + t;
        u = fminf ((float) s->lastMark, u + stride);
    }
    return 1;
}
