// The FM voice: five operators, seven architectures and the beat-synchronised LFO.
#include "fm_synth.h"

#include "fm_voice_params.h"
#include "glottal_synth_params.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
constexpr float kDcPole = 0.997f;
constexpr float kRampStep = 1.0f / (float) FM_SYNTH_RAMP_SAMPLES;

// The chains of each architecture in rendering order, operators 1..5, each chain from its first
// modulator to the operator that sounds; 0 ends a chain or the list.
constexpr int32_t kMaxChains = 5;
constexpr int32_t kMaxChainLength = 3;
const int32_t kChains[FM_ARCHITECTURE_COUNT][kMaxChains][kMaxChainLength] = {
    { { 2, 1, 0 } },                              // 0
    { { 2, 1, 0 } },                              // 1
    { { 4, 0, 0 } },                              // 2
    { { 4, 0, 0 }, { 5, 0, 0 } },                 // 3
    { { 4, 3, 2 }, { 5, 1, 0 } },                 // 4
    { { 2, 1, 0 }, { 4, 3, 0 }, { 5, 0, 0 } },    // 5
    { { 1, 0, 0 }, { 2, 0, 0 }, { 3, 0, 0 }, { 4, 0, 0 }, { 5, 0, 0 } }, // 6
};

// Into [0, 1). A cast in place of floorf keeps the per-sample loops free of library calls; a
// phase beyond the int range (only reachable through absurd modulation) counts as 0.
inline float wrap (float phase)
{
    if (! (fabsf (phase) < 2.0e9f))
        return 0.0f;
    float whole = (float) (int32_t) phase;
    if (whole > phase)
        whole -= 1.0f;
    return phase - whole;
}

// The cosine of a phase in cycles from the shared table (1024 points and the wrap point), with
// linear interpolation: the table lookup of vocoder_utils_sine_table_lookup_1024, inlined for the
// operators' per-sample loops.
inline float cosineOfWrapped (const float* table, float wrapped)
{
    const float x = wrapped * 1024.0f;
    const int32_t whole = (int32_t) x;
    const float f = x - (float) whole;
    const int32_t i = whole & 1023; // a phase a hair below a whole cycle can round up to 1
    return table[i] + (table[i + 1] - table[i]) * f;
}

inline float cosineOf (const float* table, float phase)
{
    const float x = wrap (phase) * 1024.0f;
    const int32_t whole = (int32_t) x;
    const float f = x - (float) whole;
    const int32_t i = whole & 1023; // a phase a hair below a whole cycle can round up to 1
    return table[i] + (table[i + 1] - table[i]) * f;
}

inline float ramped (float previous, float next, int32_t j)
{
    return previous + (next - previous) * ((float) j * kRampStep);
}

// The end of a block of operator 1 to 3: its phase kept (wrapped), the block's values now the
// previous ones the next block ramps from.
void finishOperator (FmOperator* o, float phase)
{
    o->phase = wrap (phase);
    o->previousFrequency = o->frequency;
    o->previousModIndex = o->modIndex;
}

// The same for operator 4 or 5, with its last two outputs.
void finishFeedbackOperator (FmFeedbackOperator* o, float phase, float y1, float y2)
{
    o->y1 = y1;
    o->y2 = y2;
    o->phase = wrap (phase);
    o->previousFrequency = o->frequency;
    o->previousFeedbackIndex = o->feedbackIndex;
    o->previousModIndex = o->modIndex;
}

// A sounding operator 1 to 3, one sample at a time: its phase and its values are held here while
// a block renders. m is its modulation input in Hz (null: none).
struct SoundingOperator
{
    FmOperator* o;
    const float* table;
    float inverseRate, amplitude, phase;
    int32_t ramp;

    SoundingOperator (FmOperator* op, const float* cosine, int32_t n)
        : o (op), table (cosine), inverseRate (1.0f / op->rate), amplitude (op->amplitude), phase (op->phase),
          ramp (n < FM_SYNTH_RAMP_SAMPLES ? n : FM_SYNTH_RAMP_SAMPLES)
    {
    }
    float next (const float* m, int32_t i)
    {
        const float f = i < ramp ? ramped (o->previousFrequency, o->frequency, i) : o->frequency;
        phase += (f + (m != nullptr ? m[i] : 0.0f)) * inverseRate;
        if (phase >= 1.0f || phase < 0.0f)
            phase = wrap (phase);
        return cosineOfWrapped (table, phase) * amplitude;
    }
    void finish()
    {
        finishOperator (o, phase);
    }
};

// A sounding operator 4 or 5 (no modulation input; its own last two outputs feed back).
struct SoundingFeedbackOperator
{
    FmFeedbackOperator* o;
    const float* table;
    float inverseRate, amplitude, phase, y1, y2;
    int32_t ramp;

    SoundingFeedbackOperator (FmFeedbackOperator* op, const float* cosine, int32_t n)
        : o (op), table (cosine), inverseRate (1.0f / op->rate), amplitude (op->amplitude), phase (op->phase), y1 (op->y1),
          y2 (op->y2), ramp (n < FM_SYNTH_RAMP_SAMPLES ? n : FM_SYNTH_RAMP_SAMPLES)
    {
    }
    float next (int32_t i)
    {
        float f = o->frequency, fb = o->feedbackIndex;
        if (i < ramp)
        {
            f = ramped (o->previousFrequency, o->frequency, i);
            fb = ramped (o->previousFeedbackIndex, o->feedbackIndex, i);
        }
        phase += f * inverseRate;
        if (phase >= 1.0f || phase < 0.0f)
            phase = wrap (phase);
        const float u = cosineOf (table, phase + fb * (y1 + y2)) * amplitude;
        y2 = y1;
        y1 = u;
        return u;
    }
    void finish()
    {
        finishFeedbackOperator (o, phase, y1, y2);
    }
};

// Renders one of operators 1 to 3; m is its modulation input in Hz (null: none). out may be m.
// Frequency and index move from their previous values over the first samples, then hold.
void renderOperator (FmOperator* o, const float* table, const float* m, float* out, int32_t n)
{
    if (o->target == 0)
    {
        SoundingOperator sounding (o, table, n);
        for (int32_t i = 0; i < n; ++i)
            out[i] = sounding.next (m, i);
        sounding.finish();
        return;
    }
    const float inverseRate = 1.0f / o->rate;
    const int32_t ramp = n < FM_SYNTH_RAMP_SAMPLES ? n : FM_SYNTH_RAMP_SAMPLES;
    float phase = o->phase;
    float previous = o->previousCosine, e = o->dcState;
    for (int32_t i = 0; i < n; ++i)
    {
        float f = o->frequency, index = o->modIndex;
        if (i < ramp)
        {
            f = ramped (o->previousFrequency, o->frequency, i);
            index = ramped (o->previousModIndex, o->modIndex, i);
        }
        phase += (f + (m != nullptr ? m[i] : 0.0f)) * inverseRate;
        if (phase >= 1.0f || phase < 0.0f)
            phase = wrap (phase);
        const float c = cosineOfWrapped (table, phase);
        e = c - previous + kDcPole * e;
        out[i] = e * index * f;
        previous = c;
    }
    o->previousCosine = previous;
    o->dcState = e;
    finishOperator (o, phase);
}

// Renders operator 4 or 5 (no modulation input).
void renderFeedbackOperator (FmFeedbackOperator* o, const float* table, float* out, int32_t n)
{
    if (o->target < 1)
    {
        SoundingFeedbackOperator sounding (o, table, n);
        for (int32_t i = 0; i < n; ++i)
            out[i] = sounding.next (i);
        sounding.finish();
        return;
    }
    const float inverseRate = 1.0f / o->rate;
    const int32_t ramp = n < FM_SYNTH_RAMP_SAMPLES ? n : FM_SYNTH_RAMP_SAMPLES;
    float phase = o->phase, y1 = o->y1, y2 = o->y2;
    float previous = o->previousCosine, e = o->dcState;
    for (int32_t i = 0; i < n; ++i)
    {
        float f = o->frequency, fb = o->feedbackIndex, index = o->modIndex;
        if (i < ramp)
        {
            f = ramped (o->previousFrequency, o->frequency, i);
            fb = ramped (o->previousFeedbackIndex, o->feedbackIndex, i);
            index = ramped (o->previousModIndex, o->modIndex, i);
        }
        phase += f * inverseRate;
        if (phase >= 1.0f || phase < 0.0f)
            phase = wrap (phase);
        const float c = cosineOf (table, phase + fb * (y1 + y2));
        e = c - previous + kDcPole * e;
        out[i] = e * index * f;
        previous = c;
        y2 = y1;
        y1 = e;
    }
    o->previousCosine = previous;
    o->dcState = e;
    finishFeedbackOperator (o, phase, y1, y2);
}

// Architectures 3 and 6, whose every chain is one sounding operator (1 to 3 then 4 and 5 for 6,
// 4 and 5 for 3): all of them a sample at a time, added in the chains' order, as chain after chain
// would. The feedback operators' per-sample loops wait on their last output; side by side, each
// works while the others wait. False (nothing rendered) where an operator does not sound.
template <int32_t Plain>
bool renderSoundingSideBySide (FmSynth* s, float* output, int32_t n)
{
    const float* table = s->sineTable->cosine;
    for (int32_t k = 0; k < Plain; ++k)
        if (s->operators[k].target != 0)
            return false;
    if (! (s->feedbackOperators[0].target < 1 && s->feedbackOperators[1].target < 1))
        return false;
    SoundingOperator plain[3] = { { &s->operators[0], table, n }, { &s->operators[1], table, n }, { &s->operators[2], table, n } };
    SoundingFeedbackOperator four (&s->feedbackOperators[0], table, n), five (&s->feedbackOperators[1], table, n);
    for (int32_t i = 0; i < n; ++i)
    {
        float sum = 0.0f;
        for (int32_t k = 0; k < Plain; ++k)
        {
            const float v = plain[k].next (nullptr, i);
            sum = k == 0 ? v : sum + v;
        }
        const float v4 = four.next (i);
        sum = Plain == 0 ? v4 : sum + v4;
        output[i] = sum + five.next (i);
    }
    for (int32_t k = 0; k < Plain; ++k)
        plain[k].finish();
    four.finish();
    five.finish();
    return true;
}

void renderOperatorNumber (FmSynth* s, int32_t op, const float* m, float* out, int32_t n)
{
    if (op >= 1 && op <= 3)
        renderOperator (&s->operators[op - 1], s->sineTable->cosine, m, out, n);
    else if (op == 4 || op == 5)
        renderFeedbackOperator (&s->feedbackOperators[op - 4], s->sineTable->cosine, out, n);
}
} // namespace

FmSynth* fm_synth_new (int32_t rate, int32_t frameSize)
{
    if (rate <= 0 || frameSize <= 0)
        return nullptr;
    FmSynth* s = (FmSynth*) calloc (1, sizeof (FmSynth));
    if (s == nullptr)
        return nullptr;
    s->scratch = (float*) calloc ((size_t) frameSize, sizeof (float));
    s->sineTable = vocoder_utils_shared_sine_table();
    if (s->scratch == nullptr || s->sineTable == nullptr)
    {
        fm_synth_free (s);
        return nullptr;
    }
    s->scratchSize = frameSize;
    s->inverseRate = 1.0f / (float) rate;
    biquad_design (&s->dcBlocker, BIQUAD_BUTTERWORTH_HIGH_PASS, BIQUAD_MIN_HZ, 0.7071f, rate);
    for (FmOperator& o : s->operators)
    {
        o.phase = 0.75f;
        o.modIndex = 2.0f;
        o.previousModIndex = 2.0f;
        o.rate = (float) rate;
    }
    for (FmFeedbackOperator& o : s->feedbackOperators)
    {
        o.feedbackIndex = 0.2f;
        o.previousFeedbackIndex = 0.2f;
        o.rate = (float) rate;
    }
    s->lfo.speed = 1.0f;
    s->lfo.depth = 1.0f;
    s->lfo.rate = rate;
    return s;
}

void fm_synth_free (FmSynth* synth)
{
    if (synth == nullptr)
        return;
    free (synth->scratch);
    free (synth);
}

float fm_synth_operator_frequency (const GlottalSynthParams* params, int32_t op, float f0)
{
    const FmOperatorParams& p = params->operators[op];
    switch (p.tuningType)
    {
        case FM_TUNING_SEMITONES:
            return f0 * vocoder_utils_semitones_to_ratio ((float) p.coarseTuning + p.fineTuning);
        case FM_TUNING_F0_MULTIPLE:
            return p.f0Mul * f0;
        case FM_TUNING_HZ_TARGET:
        {
            const float k = roundf (p.hzTarget / f0);
            return (k == 0.0f || ! isfinite (k) ? 1.0f : k) * f0;
        }
        default:
            return 0.0f;
    }
}

void fm_synth_restart (FmSynth* s)
{
    for (FmOperator& o : s->operators)
    {
        o.previousFrequency = o.frequency;
        o.previousModIndex = o.modIndex;
        o.phase = 0.75f;
    }
    for (FmFeedbackOperator& o : s->feedbackOperators)
    {
        o.previousFrequency = o.frequency;
        o.previousFeedbackIndex = o.feedbackIndex;
        o.previousModIndex = o.modIndex;
        o.phase = 0.75f;
        o.y1 = o.y2 = 0.0f;
        o.previousCosine = 0.0f;
        o.dcState = 0.0f;
    }
}

void fm_synth_set_architecture (FmSynth* s, GlottalSynthParams* params)
{
    if (s == nullptr || params == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    const int32_t architecture = params->fmArchType;
    int32_t targets[FM_OPERATOR_COUNT];
    if (! fm_voice_params_architecture_targets (architecture, targets))
        return;
    if (s->architectureSet && s->architecture == architecture)
        return;
    fm_voice_params_set_routing (params);
    for (int32_t i = 0; i < 3; ++i)
        s->operators[i].target = params->operators[i].target;
    for (int32_t i = 0; i < 2; ++i)
        s->feedbackOperators[i].target = params->operators[3 + i].target;
    s->architecture = architecture;
    s->architectureSet = 1;
    fm_synth_restart (s);
}

void fm_synth_render (FmSynth* s, const GlottalSynthParams* params, float* output, int32_t n)
{
    if (s == nullptr || params == nullptr || output == nullptr)
        return;
    const int32_t architecture = s->architecture;
    if (architecture < 0 || architecture >= FM_ARCHITECTURE_COUNT || n <= 0)
        return;
    if (n > s->scratchSize)
        n = s->scratchSize;
    const float f0 = params->f0;

    // Values of the operators the architecture uses, by their role in it.
    int32_t roles[FM_OPERATOR_COUNT];
    fm_voice_params_architecture_targets (architecture, roles);
    const float l = s->lfo.output;
    for (int32_t i = 0; i < FM_OPERATOR_COUNT; ++i)
    {
        if (roles[i] < 0)
            continue;
        const FmOperatorParams& p = params->operators[i];
        const float frequency = fm_synth_operator_frequency (params, i, f0);
        const float amplitude = vocoder_utils_db_to_gain (p.ampOutDb);
        const float modIndex = l * p.lfoMulModIndex + p.modIndex;
        if (i < 3)
        {
            FmOperator& o = s->operators[i];
            o.frequency = frequency;
            if (roles[i] == 0)
                o.amplitude = amplitude;
            else
                o.modIndex = modIndex;
        }
        else
        {
            FmFeedbackOperator& o = s->feedbackOperators[i - 3];
            o.frequency = frequency;
            if (roles[i] == 0)
                o.amplitude = amplitude;
            else
                o.modIndex = modIndex;
            o.feedbackIndex = l * p.lfoMulFb + p.feedbackIndex;
        }
    }
    if (params->onset)
        fm_synth_restart (s);

    float* scratch = s->scratch;
    bool first = true;
    const bool sideBySide = (architecture == 6 && renderSoundingSideBySide<3> (s, output, n))
                            || (architecture == 3 && renderSoundingSideBySide<0> (s, output, n));
    for (int32_t c = 0; ! sideBySide && c < kMaxChains; ++c)
    {
        const int32_t* chain = kChains[architecture][c];
        if (chain[0] == 0)
            break;
        if (architecture == 6)
            memset (scratch, 0, sizeof (float) * (size_t) n);
        for (int32_t k = 0; k < kMaxChainLength && chain[k] != 0; ++k)
            renderOperatorNumber (s, chain[k], k == 0 ? nullptr : scratch, scratch, n);
        if (first)
            memcpy (output, scratch, sizeof (float) * (size_t) n);
        else
            for (int32_t i = 0; i < n; ++i)
                output[i] += scratch[i];
        first = false;
    }

    biquad_process (&s->dcBlocker, output, n);
    if (! isfinite (s->dcBlocker.channel[0].y1))
        biquad_reset (&s->dcBlocker);

    const float a = vocoder_utils_db_to_gain (params->gainOffset + params->level);
    const float b = params->onset ? a : s->previousGain;
    for (int32_t j = 0; j < n; ++j)
        output[j] *= j < FM_SYNTH_RAMP_SAMPLES ? b + (float) j * (a - b) * kRampStep : a;
    s->previousGain = a;
}

void fm_synth_update_lfo (FmSynth* s, int32_t beat, int32_t centibeat, int32_t hop)
{
    if (s == nullptr)
        return;
    BeatLfo& lfo = s->lfo;
    const float position = ((float) beat + (float) centibeat / 100.0f) * lfo.speed;
    lfo.phase = isfinite (position) ? position - floorf (position) : 0.0f;
    lfo.elapsed += (float) hop / (float) lfo.rate;
    const float value = lfo.waveform == 0 ? vocoder_utils_sine_table_lookup (s->sineTable, lfo.phase) : 0.0f;
    const float fade = lfo.fadeInTime > 0.0f ? fminf (1.0f, lfo.elapsed / lfo.fadeInTime) : 1.0f;
    lfo.output = lfo.speed == 0.0f ? 0.0f : value * lfo.depth * fade;
}

void fm_synth_set_lfo (FmSynth* s, int32_t waveform, float speed, float fadeInTime)
{
    if (s == nullptr)
        return;
    s->lfo.waveform = waveform;
    s->lfo.speed = speed;
    s->lfo.fadeInTime = fadeInTime;
}

void fm_synth_set_lfo_speed (FmSynth* s, float speed)
{
    if (s != nullptr)
        s->lfo.speed = speed;
}
