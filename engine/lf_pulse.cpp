// The LF glottal pulse generator.
#include "lf_pulse.h"

#include "glottal_synth_params.h"
#include "lf_tables.h"
#include "vocoder_random.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>

namespace
{
// Gives a uniform draw in [0, 1] from random, or 0 when random is null, so the jitter, shimmer and
// Rd wiggle all vanish without a generator.
float draw (VocoderRandom* random)
{
    return random != nullptr ? vocoder_random_unit (random) : 0.0f;
}
} // namespace

// The zeroed allocation starts phase and previousF0 at 0, so the first render takes its own f0
// instead of gliding. A rate of 0 or less is held at 1 so the step 1 / (period x rate) stays
// finite.
LfPulseGenerator* lf_pulse_new (int32_t rate)
{
    LfPulseGenerator* g = (LfPulseGenerator*) calloc (1, sizeof (LfPulseGenerator));
    if (g == nullptr)
        return nullptr;
    g->rate = rate > 0 ? rate : 1;
    g->period = 0.005f;
    g->amplitude = 1.0f;
    lf_pulse_set_rd (g, 1.0f);
    return g;
}

void lf_pulse_free (LfPulseGenerator* generator)
{
    free (generator);
}

float lf_pulse_clamp_rd (float rd)
{
    return vocoder_utils_clampf (rd, LF_RD_MIN, LF_RD_MAX);
}

float lf_pulse_level_db (float rd)
{
    // Steps of 0.01 in Rd from 0.30: Rd 1.0 gives 1.0 x 100 - 30 = 70. The index clamp keeps float
    // rounding at either end inside the table.
    const int32_t i = (int32_t) (lf_pulse_clamp_rd (rd) * 100.0f - 30.0f);
    return lf_level_table[vocoder_utils_clamp_int (i, 0, LF_LEVEL_ENTRIES - 1)];
}

void lf_pulse_set_rd (LfPulseGenerator* g, float rdIn)
{
    const double rd = (double) lf_pulse_clamp_rd (rdIn);
    const double pi = 3.14159265358979323846;
    const double ta = (4.8 * rd - 1.0) / 100.0;
    const double rk = (11.8 * rd + 22.4) / 100.0;
    const double d = 1.2 * rk + 0.5;
    const double rg = 0.25 * rk * d / (0.11 * rd - ta * d);
    const double tp = 1.0 / (2.0 * rg);
    const double te = tp * (1.0 + rk);
    const double eps = exp (-(1.0 - te) / ta);
    const double wg = pi / tp;
    const double s = sin (wg * te);
    const double alpha = log ((((eps - 1.0) * ta + (1.0 - te) * eps) / (1.0 - eps) - 0.5 * (te - tp)) * pi * s / (2.0 * tp))
                         / (0.5 * tp - te);
    // e0 scales the opening branch to exactly -1 at te, which is where the return branch also
    // starts.
    const double e0 = -1.0 / (exp (alpha * te) * s);
    g->tp = (float) tp;
    g->te = (float) te;
    g->ta = (float) ta;
    g->inverseTa = (float) (1.0 / ta);
    g->wg = (float) wg;
    g->alpha = (float) alpha;
    g->e0 = (float) e0;
    g->epsilon = (float) eps;
    g->oneMinusEpsilon = (float) (1.0 - eps);
}

float lf_pulse_value (const LfPulseGenerator* g, float phase)
{
    // The return branch starts at -(1 - epsilon) / (1 - epsilon) = -1 at te and reaches 0 at phase
    // 1, so the cycle joins without a step.
    if (phase <= g->te)
        return expf (g->alpha * phase) * g->e0 * sinf (g->wg * phase);
    return -(expf (-(phase - g->te) * g->inverseTa) - g->epsilon) / g->oneMinusEpsilon;
}

int32_t lf_pulse_render (LfPulseGenerator* g, const GlottalSynthParams* params, float* output, int32_t count,
                         VocoderRandom* random)
{
    if (g == nullptr || params == nullptr || output == nullptr || count <= 0)
        return -1;
    const float f0 = params->f0;
    if (! (f0 > 0.0f) || ! isfinite (f0))
    {
        vocoder_utils_fill (output, 0.0f, count);
        return -1;
    }
    // Before the first pitch there is nothing to glide from.
    if (! (g->previousF0 > 0.0f) || ! isfinite (g->previousF0))
        g->previousF0 = f0;
    bool updateArmed = true;
    bool cycleArmed = true;
    // An onset applies Rd and the period at once. It disarms the late-cycle update so this first
    // cycle keeps them.
    if (params->onset)
    {
        lf_pulse_set_rd (g, params->rd);
        g->period = 1.0f / f0;
        g->previousF0 = f0;
        updateArmed = false; // held off until the phase next wraps
    }
    const float rate = (float) g->rate;
    float h = 1.0f / (g->period * rate);
    int32_t restIndex = -1;
    const float inverseCount = 1.0f / (float) count;
    for (int32_t i = 0; i < count; ++i)
    {
        // Late in a cycle is the one place where period, Rd, shimmer and jitter change, at most
        // once each per cycle. So the pulse shape never changes in the body of a cycle.
        const float late = g->phase > 0.95f;
        if (updateArmed && late)
        {
            const float t = (float) i * inverseCount;
            // The pitch glides by the sample's place in the block. For example, at t = 0.5 with
            // previousF0 100 Hz and f0 200 Hz, the period becomes 1/150 s.
            g->period = 1.0f / ((1.0f - t) * g->previousF0 + t * f0);
            lf_pulse_set_rd (g, params->rd + draw (random) * params->rdWiggle);
            h = 1.0f / (g->period * rate);
            updateArmed = false;
        }
        const float v = lf_pulse_value (g, g->phase);
        output[i] = v * g->amplitude;
        if (restIndex < 0 && late && fabsf (v) <= 0.001f)
            restIndex = i;
        if (cycleArmed && late)
        {
            const float j = draw (random);
            const float s = draw (random);
            g->amplitude = 1.0f + s * params->glottalShimmer;
            // Jitter only pushes the phase forward, which shortens the current cycle by up to
            // glottalJitter of a turn.
            g->phase += j * params->glottalJitter;
            cycleArmed = false;
        }
        g->phase += h;
        if (g->phase >= 1.0f)
        {
            // One subtraction almost always; a whole-number cut keeps an absurd pitch from looping.
            g->phase = g->phase < 2.0f ? g->phase - 1.0f : g->phase - floorf (g->phase);
            updateArmed = true;
            cycleArmed = true;
        }
    }
    // Stored so that the next block glides from this block's target pitch.
    g->previousF0 = f0;
    return restIndex;
}
