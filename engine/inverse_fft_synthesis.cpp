// Inverse-FFT synthesis.
#include "inverse_fft_synthesis.h"

#include "pan.h"
#include "ring_buffer.h"
#include "setup_builder.h"
#include "vocoder_log.h"

#include <math.h>
#include <stdlib.h>

namespace
{
constexpr float kTwoPi = 6.283185307179586f;
constexpr float kPi = 3.14159265358979f;

// Sign of W (x): positive inside the main lobe, then alternating from one side lobe to the next.
float hannSign (float x)
{
    // Beyond |x| < 1, k is the whole part of |x|: odd k gives +1 and even k gives -1, so x = 1.5
    // gives +1, 2.5 gives -1 and -3.2 gives +1.
    const float a = fabsf (x);
    if (a < 1.0f)
        return 1.0f;
    const int32_t k = (int32_t) a;
    return (k % 2 == 1) ? 1.0f : -1.0f;
}

int32_t roundHalfAway (float x)
{
    // Truncating after adding or subtracting 0.5 rounds halves away from zero: 2.5 gives 3 and
    // -2.5 gives -3.
    return (int32_t) (x >= 0.0f ? x + 0.5f : x - 0.5f);
}

float cosineAt (const InverseFftSynthesis* ifs, float index)
{
    const int32_t n = ifs->tableSize;
    // The index is wrapped into 0..N and then interpolated, with the table's entry at N serving i
    // + 1 at the top. With N = 512, 600.5 becomes 88.5, halfway between cosine[88] and cosine[89].
    while (index >= (float) n)
        index -= (float) n;
    while (index < 0.0f)
        index += (float) n;
    const int32_t i = (int32_t) index;
    const float f = index - (float) i;
    return ifs->cosine[i] + (ifs->cosine[i + 1] - ifs->cosine[i]) * f;
}
} // namespace

double inverse_fft_synthesis_hann_transform (double x)
{
    const double a = fabs (x);
    // At 0 and +-1 the formula is 0/0, so the limits are returned instead. x = 0.5 gives (1 / (pi
    // / 2)) / 0.75 = 0.849.
    if (a < 1e-9)
        return 1.0;
    if (fabs (a - 1.0) < 1e-9)
        return 0.5;
    const double px = 3.141592653589793 * x;
    return (sin (px) / px) / (1.0 - x * x);
}

InverseFftSynthesis* inverse_fft_synthesis_new (const VocoderConfig* config, const PanTable* panTable)
{
    InverseFftSynthesis* ifs = (InverseFftSynthesis*) calloc (1, sizeof (InverseFftSynthesis));
    if (ifs == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    const int32_t n = config->frameSize;
    ifs->cosine = (float*) calloc ((size_t) n + 1, sizeof (float));
    if (ifs->cosine == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        free (ifs);
        return nullptr;
    }
    for (int32_t i = 0; i <= n; ++i)
        ifs->cosine[i] = (float) cos (2.0 * 3.141592653589793 * (double) i / (double) n);
    ifs->config = config;
    ifs->panTable = panTable;
    const float rate = (float) config->sampleRate;
    ifs->binsPerHertz = (float) n / rate;
    ifs->matchFloor = rate / (2.0f * (float) n);
    ifs->hopPhase = kTwoPi * (float) config->hop / rate;
    ifs->levelOffset = 42.1648f + 6.0f * (float) (config->log2FrameSize - 8);
    ifs->indexPerRadian = (float) n / kTwoPi;
    ifs->binWidth = rate / (float) n;
    ifs->tableSize = n;
    // Three quarters of a turn on, the cosine table gives cos (theta + 3 pi / 2) = sin theta.
    ifs->quarterTurnOffset = 3 * n / 4;
    ifs->delayRatio = ring_buffer_measure_delay (config) / (float) config->hop;
    // Row r stands for a sinusoid r hundredths of a bin above its nearest bin, and column j for
    // the bin j - 6 from that bin.
    for (int32_t r = 0; r < IFS_KERNEL_ROWS; ++r)
        for (int32_t j = 0; j < IFS_KERNEL_COLUMNS; ++j)
            ifs->kernel[r][j] = (float) fabs (inverse_fft_synthesis_hann_transform ((double) j - 6.0 - (double) r / 100.0));
    return ifs;
}

void inverse_fft_synthesis_destroy (InverseFftSynthesis* ifs)
{
    if (ifs == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (ifs->cosine);
    free (ifs);
}

void inverse_fft_synthesis_render (InverseFftSynthesis* ifs, const float* partials, int32_t count, float* leftRe,
                                   float* leftIm, float* rightRe, float* rightIm, float gainDb, int32_t voice,
                                   int32_t onset, float targetHz)
{
    if (voice < 0 || voice >= IFS_VOICES)
        return;
    if (count > IFS_TRACKS)
        count = IFS_TRACKS;
    if (count < 0)
        count = 0;
    const int32_t n = ifs->tableSize;
    const float rate = (float) ifs->config->sampleRate;
    const int32_t g = ifs->trackCount[voice];
    const IfsTrack* prev = ifs->previous[voice];
    IfsTrack* cur = ifs->current[voice];
    const float tolerance = fmaxf (ifs->matchFloor, 0.5f * targetHz);
    const float d = ifs->delayRatio;
    const float* law = ifs->panTable->cosine;
    int32_t search = 0;

    for (int32_t i = 0; i < count; ++i)
    {
        const float h = partials[4 * i];
        const float a = partials[4 * i + 1];
        float p = partials[4 * i + 2];
        const float phi = partials[4 * i + 3];

        // Nearest previous track, searched from where the last partial's search ended.
        search = g > 0 ? (search < 0 ? 0 : (search > g - 1 ? g - 1 : search)) : 0;
        if (g > 0)
        {
            while (search > 0 && fabsf (prev[search - 1].frequency - h) < fabsf (prev[search].frequency - h))
                --search;
            while (search + 1 < g && fabsf (prev[search + 1].frequency - h) < fabsf (prev[search].frequency - h))
                ++search;
        }

        const float t = h * (float) n / rate;
        const int32_t v = roundHalfAway (t);
        float o, e, f;
        // A new track starts at an onset, when there are no previous tracks, or when the nearest
        // track is beyond tolerance. Tolerance is the larger of half a bin and half of targetHz,
        // e.g. 100 Hz for a 200 Hz target.
        if (onset == 1 || g == 0 || ! (fabsf (prev[search].frequency - h) <= tolerance))
        {
            o = h;
            e = (float) (int32_t) t;
            // With o = h the hop terms cancel below, so the phase is phi + pi (v - e) + pi (t -
            // e). For t = 10.7 that is phi + 1.7 pi, and for t = 10.3 it is phi + 0.3 pi.
            f = phi - h * ifs->hopPhase + kPi * (t - e);
        }
        else
        {
            o = prev[search].frequency;
            e = prev[search].bin;
            f = prev[search].phase;
        }

        // Partials whose nearest bin is below 2 or above N / 2 - 5, or whose frequency is NaN,
        // leave an IFS_NO_TRACK entry and add nothing.
        if (v > n / 2 - 5 || v < 2 || ! (h == h))
        {
            cur[i].frequency = IFS_NO_TRACK;
            cur[i].phase = 0.0f;
            cur[i].bin = 0.0f;
            continue;
        }
        // A continued track advances by a blend of its old and new frequency, with delayRatio
        // weighing the old one, times hopPhase. It also gains pi for each bin its nearest bin
        // moved.
        float phase = ((1.0f - d) * h + d * o) * ifs->hopPhase + ((float) v - e) * kPi + f;
        phase = fmodf (phase, kTwoPi);
        if (phase < 0.0f)
            phase += kTwoPi;
        if (! (phase == phase))
            phase = 0.0f;
        cur[i].frequency = h;
        cur[i].phase = phase;
        cur[i].bin = (float) v;

        // With gainDb 0, a = -60 and N = 1024 (offset 54.1648), the sum is -5.8352 dB, an
        // amplitude of about 0.511.
        const float amplitude = powf (10.0f, (gainDb + a + ifs->levelOffset) / 20.0f);
        if (! (p >= 0.0f))
            p = 0.0f;
        if (p > 1.0f)
            p = 1.0f;
        // A NaN or negative pan counts as 0, and k runs 0..128. So p = 0.5 reads pan-law entry 64
        // for both sides.
        const int32_t k = (int32_t) (128.0f * p);
        const float gl = law[k];
        const float gr = law[128 - k];
        const float index = phase * ifs->indexPerRadian;
        const float c = cosineAt (ifs, index);
        const float s = cosineAt (ifs, index + (float) ifs->quarterTurnOffset);

        int32_t row = roundHalfAway (100.0f * fabsf (t - (float) v));
        if (row > IFS_KERNEL_ROWS - 1)
            row = IFS_KERNEL_ROWS - 1;
        // The kernel covers only offsets from 0 to half a bin above v. For a partial below v, the
        // bins and the columns are mirrored, since |W| is even.
        const bool above = t >= (float) v;
        const int32_t first = above ? v - 6 : v - 7;
        for (int32_t b = first; b < first + IFS_KERNEL_COLUMNS; ++b)
        {
            const int32_t offset = b - v;
            const int32_t column = above ? offset + 6 : 6 - offset;
            const float magnitude = ifs->kernel[row][column];
            if (magnitude == 0.0f)
                continue;
            // The magnitude table drops W's sign. hannSign restores the lobe sign of b - t, and
            // (-1)^offset alternates it from bin to bin.
            const float sign = ((offset & 1) ? -1.0f : 1.0f) * hannSign ((float) b - t);
            const float kv = amplitude * sign * magnitude;
            // Bin 0 takes only the real part. Bins below 0 fold onto bin -b as the complex
            // conjugate, as in the spectrum of a real signal.
            if (b > 0)
            {
                leftRe[b] += kv * c * gl;
                leftIm[b] += kv * s * gl;
                rightRe[b] += kv * c * gr;
                rightIm[b] += kv * s * gr;
            }
            else if (b == 0)
            {
                leftRe[0] += kv * c * gl;
                rightRe[0] += kv * c * gr;
            }
            else
            {
                leftRe[-b] += kv * c * gl;
                leftIm[-b] -= kv * s * gl;
                rightRe[-b] += kv * c * gr;
                rightIm[-b] -= kv * s * gr;
            }
        }
    }
    leftRe[0] *= 2.0f;
    rightRe[0] *= 2.0f;
    ifs->trackCount[voice] = count;
}

void inverse_fft_synthesis_next_frame (InverseFftSynthesis* ifs)
{
    for (int32_t v = 0; v < IFS_VOICES; ++v)
        for (int32_t i = 0; i < IFS_TRACKS; ++i)
            ifs->previous[v][i] = ifs->current[v][i];
}
