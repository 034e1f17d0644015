// Kit effects: reverb, shelving filter, N-band equaliser.
#include "kit_effects.h"

#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace
{
// Line lengths at 44.1 kHz (the classic Freeverb tuning) and its gain structure.
const int32_t kCombTuning[KIT_REVERB_COMBS] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 };
const int32_t kAllpassTuning[KIT_REVERB_ALLPASSES] = { 556, 441, 341, 225 };
const int32_t kStereoSpread = 23;
const float kInputGain = 0.015f;
const float kWetScale = 3.0f;
const float kRoomScale = 0.28f;
const float kRoomOffset = 0.7f;
const float kDampScale = 0.4f;
const float kAllpassFeedback = 0.5f;

int32_t scaledLength (int32_t tuning, int32_t rate)
{
    const int32_t n = (int32_t) ((double) tuning * (double) rate / 44100.0 + 0.5);
    return n < 1 ? 1 : n;
}

void updateWet (KitReverb* rv)
{
    const float wet = kWetScale * rv->mix;
    rv->wet1 = wet * (rv->width * 0.5f + 0.5f);
    rv->wet2 = wet * ((1.0f - rv->width) * 0.5f);
    rv->dry = 1.0f - rv->mix;
}

void designShelf (KitShelf* shelf)
{
    if (shelf->type == KIT_SHELF_HIGH)
        biquad_design_high_shelf (&shelf->filter, shelf->frequency, shelf->slope, shelf->gainDb, shelf->sampleRate);
    else
        biquad_set_identity (&shelf->filter);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Reverb

KitReverb* kit_effects_reverb_new (int32_t sampleRate, int32_t maxRate)
{
    KitReverb* rv = (KitReverb*) calloc (1, sizeof (KitReverb));
    if (rv == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    if (maxRate <= 0)
        maxRate = 96000;
    if (sampleRate <= 0 || sampleRate > maxRate)
        sampleRate = maxRate;
    rv->sampleRate = sampleRate;
    bool ok = true;
    for (int32_t ch = 0; ch < 2; ++ch)
    {
        const int32_t spread = ch == 0 ? 0 : kStereoSpread;
        for (int32_t i = 0; i < KIT_REVERB_COMBS; ++i)
        {
            KitDelayLine* line = &rv->combs[ch][i];
            line->size = scaledLength (kCombTuning[i] + spread, sampleRate);
            line->buffer = (float*) calloc ((size_t) scaledLength (kCombTuning[i] + spread, maxRate), sizeof (float));
            ok = ok && line->buffer != nullptr;
        }
        for (int32_t i = 0; i < KIT_REVERB_ALLPASSES; ++i)
        {
            KitDelayLine* line = &rv->allpasses[ch][i];
            line->size = scaledLength (kAllpassTuning[i] + spread, sampleRate);
            line->buffer = (float*) calloc ((size_t) scaledLength (kAllpassTuning[i] + spread, maxRate), sizeof (float));
            ok = ok && line->buffer != nullptr;
        }
    }
    rv->preDelayCapacity = (int32_t) ((double) maxRate * KIT_REVERB_MAX_PRE_DELAY_MS / 1000.0) + 1;
    rv->preDelay = (float*) calloc ((size_t) rv->preDelayCapacity, sizeof (float));
    if (! ok || rv->preDelay == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        kit_effects_reverb_free (rv);
        return nullptr;
    }
    rv->enabled = 0;
    rv->mix = 0.0f;
    rv->width = 1.0f;
    kit_effects_reverb_set_damp (rv, 0.5f);
    kit_effects_reverb_set_room_size (rv, 0.5f);
    updateWet (rv);
    return rv;
}

void kit_effects_reverb_set_enabled (KitReverb* rv, int32_t enabled)
{
    if (rv != nullptr)
        rv->enabled = enabled != 0;
}

void kit_effects_reverb_set_mix (KitReverb* rv, float mix)
{
    if (rv == nullptr)
        return;
    rv->mix = vocoder_utils_clampf (mix, 0.0f, 1.0f);
    updateWet (rv);
}

void kit_effects_reverb_set_width (KitReverb* rv, float width)
{
    if (rv == nullptr)
        return;
    rv->width = vocoder_utils_clampf (width, 0.0f, 1.0f);
    updateWet (rv);
}

void kit_effects_reverb_set_damp (KitReverb* rv, float damp)
{
    if (rv == nullptr)
        return;
    rv->damp = vocoder_utils_clampf (damp, 0.0f, 1.0f);
    rv->damping = rv->damp * kDampScale;
}

void kit_effects_reverb_set_room_size (KitReverb* rv, float roomSize)
{
    if (rv == nullptr)
        return;
    rv->roomSize = vocoder_utils_clampf (roomSize, 0.0f, 1.0f);
    rv->feedback = rv->roomSize * kRoomScale + kRoomOffset;
}

void kit_effects_reverb_set_pre_delay (KitReverb* rv, float milliseconds)
{
    if (rv == nullptr)
        return;
    rv->preDelayMs = vocoder_utils_clampf (milliseconds, 0.0f, KIT_REVERB_MAX_PRE_DELAY_MS);
    int32_t samples = (int32_t) (rv->preDelayMs * 0.001f * (float) rv->sampleRate);
    rv->preDelaySamples = samples >= rv->preDelayCapacity ? rv->preDelayCapacity - 1 : samples;
}

namespace
{
constexpr int32_t kReverbLines = KIT_REVERB_COMBS + KIT_REVERB_ALLPASSES;

/** Every line of one channel, combs first, as pointers at their current positions. */
struct ReverbChannel
{
    float* at[kReverbLines];
    float store[KIT_REVERB_COMBS];
};

/** The damping states of the eight combs of a channel, updated for one sample: the delayed
    values d come in, the values to write back go out in w. Lane by lane the same operations as
    store = d (1 - damping) + store damping, w = input + store feedback. */
inline void combStores (float* store, const float* d, float input, float undamped, float damping, float feedback, float* w)
{
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 u = _mm_set1_ps (undamped), dm = _mm_set1_ps (damping), fb = _mm_set1_ps (feedback), in = _mm_set1_ps (input);
    for (int32_t c = 0; c < KIT_REVERB_COMBS; c += 4)
    {
        const __m128 s = _mm_add_ps (_mm_mul_ps (_mm_loadu_ps (d + c), u), _mm_mul_ps (_mm_loadu_ps (store + c), dm));
        _mm_storeu_ps (store + c, s);
        _mm_storeu_ps (w + c, _mm_add_ps (in, _mm_mul_ps (s, fb)));
    }
#else
    for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
    {
        store[c] = d[c] * undamped + store[c] * damping;
        w[c] = input + store[c] * feedback;
    }
#endif
}

/** One sample of one channel at offset j from the lines' current positions: the combs summed
    in order, then the allpasses in turn. */
inline float reverbSample (ReverbChannel& ch, int32_t j, float input, float undamped, float damping, float feedback)
{
    alignas (16) float d[KIT_REVERB_COMBS];
    alignas (16) float w[KIT_REVERB_COMBS];
    float sum = 0.0f;
    for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
    {
        d[c] = ch.at[c][j];
        sum += d[c];
    }
    combStores (ch.store, d, input, undamped, damping, feedback, w);
    for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
        ch.at[c][j] = w[c];
    for (int32_t a = KIT_REVERB_COMBS; a < kReverbLines; ++a)
    {
        const float delayed = ch.at[a][j];
        ch.at[a][j] = sum + delayed * kAllpassFeedback;
        sum = delayed - sum;
    }
    return sum;
}
} // namespace

void kit_effects_reverb_process (KitReverb* rv, float* buffer, int32_t frames)
{
    if (rv == nullptr || buffer == nullptr || ! rv->enabled)
        return;
    const float feedback = rv->feedback, damping = rv->damping, undamped = 1.0f - rv->damping;
    const float wet1 = rv->wet1, wet2 = rv->wet2, dry = rv->dry;
    const int32_t capacity = rv->preDelayCapacity, preDelaySamples = rv->preDelaySamples;
    float* const preDelay = rv->preDelay;
    int32_t preDelayWrite = rv->preDelayWrite;
    // Freeverb's combs (a damped feedback line each) summed, then its allpasses in turn. The block
    // runs in stretches in which no line wraps, so that every line is read and written at one
    // offset from its position; the combs' damping runs four lines at a time.
    KitDelayLine* lines[2][kReverbLines];
    ReverbChannel channel[2];
    for (int32_t ch = 0; ch < 2; ++ch)
    {
        for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
        {
            lines[ch][c] = &rv->combs[ch][c];
            channel[ch].store[c] = rv->combs[ch][c].store;
        }
        for (int32_t a = 0; a < KIT_REVERB_ALLPASSES; ++a)
            lines[ch][KIT_REVERB_COMBS + a] = &rv->allpasses[ch][a];
    }
    for (int32_t i = 0; i < frames;)
    {
        int32_t run = frames - i;
        for (int32_t ch = 0; ch < 2; ++ch)
            for (int32_t k = 0; k < kReverbLines; ++k)
            {
                const KitDelayLine* line = lines[ch][k];
                run = line->size - line->position < run ? line->size - line->position : run;
                channel[ch].at[k] = line->buffer + line->position;
            }
        for (int32_t j = 0; j < run; ++j)
        {
            const float l = buffer[2 * (i + j)], r = buffer[2 * (i + j) + 1];
            preDelay[preDelayWrite] = (l + r) * kInputGain;
            int32_t read = preDelayWrite - preDelaySamples;
            if (read < 0)
                read += capacity;
            const float input = preDelay[read];
            if (++preDelayWrite >= capacity)
                preDelayWrite = 0;
            const float out0 = reverbSample (channel[0], j, input, undamped, damping, feedback);
            const float out1 = reverbSample (channel[1], j, input, undamped, damping, feedback);
            buffer[2 * (i + j)] = l * dry + out0 * wet1 + out1 * wet2;
            buffer[2 * (i + j) + 1] = r * dry + out1 * wet1 + out0 * wet2;
        }
        for (int32_t ch = 0; ch < 2; ++ch)
            for (int32_t k = 0; k < kReverbLines; ++k)
            {
                KitDelayLine* line = lines[ch][k];
                line->position += run;
                if (line->position >= line->size)
                    line->position = 0;
            }
        i += run;
    }
    rv->preDelayWrite = preDelayWrite;
    for (int32_t ch = 0; ch < 2; ++ch)
        for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
            rv->combs[ch][c].store = channel[ch].store[c];
}

void kit_effects_reverb_free (KitReverb* rv)
{
    if (rv == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    for (int32_t ch = 0; ch < 2; ++ch)
    {
        for (int32_t i = 0; i < KIT_REVERB_COMBS; ++i)
            free (rv->combs[ch][i].buffer);
        for (int32_t i = 0; i < KIT_REVERB_ALLPASSES; ++i)
            free (rv->allpasses[ch][i].buffer);
    }
    free (rv->preDelay);
    free (rv);
}

// ---------------------------------------------------------------------------------------------
// Shelf

KitShelf* kit_effects_shelf_new (int32_t type, int32_t sampleRate)
{
    KitShelf* shelf = (KitShelf*) calloc (1, sizeof (KitShelf));
    if (shelf == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    shelf->type = type;
    shelf->sampleRate = sampleRate > 0 ? sampleRate : 48000;
    shelf->frequency = 1000.0f;
    shelf->slope = 1.0f;
    designShelf (shelf);
    return shelf;
}

void kit_effects_shelf_set_enabled (KitShelf* shelf, int32_t enabled)
{
    if (shelf != nullptr)
        shelf->enabled = enabled != 0;
}

void kit_effects_shelf_set_frequency (KitShelf* shelf, float hz)
{
    if (shelf == nullptr)
        return;
    shelf->frequency = hz;
    designShelf (shelf);
}

void kit_effects_shelf_set_gain (KitShelf* shelf, float db)
{
    if (shelf == nullptr)
        return;
    shelf->gainDb = vocoder_utils_clampf (db, -96.0f, 48.0f);
    designShelf (shelf);
}

void kit_effects_shelf_set_slope (KitShelf* shelf, float slope)
{
    if (shelf == nullptr)
        return;
    shelf->slope = vocoder_utils_clampf (slope, 0.01f, 1.0f);
    designShelf (shelf);
}

void kit_effects_shelf_process (KitShelf* shelf, float* buffer, int32_t frames)
{
    if (shelf != nullptr && shelf->enabled)
        biquad_process_stereo (&shelf->filter, buffer, frames);
}

void kit_effects_shelf_free (KitShelf* shelf)
{
    if (shelf == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (shelf);
}

// ---------------------------------------------------------------------------------------------
// Equaliser

KitEqualiser* kit_effects_eq_new (int32_t sampleRate, const float* frequencies)
{
    KitEqualiser* eq = (KitEqualiser*) calloc (1, sizeof (KitEqualiser));
    if (eq == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    eq->sampleRate = sampleRate > 0 ? sampleRate : 48000;
    while (frequencies != nullptr && eq->bandCount < KIT_EQ_MAX_BANDS && frequencies[eq->bandCount] > 0.0f)
    {
        eq->frequencies[eq->bandCount] = frequencies[eq->bandCount];
        eq->bandCount++;
    }
    for (int32_t b = 0; b < eq->bandCount; ++b)
        kit_effects_eq_set_band (eq, b, 0.0f);
    return eq;
}

void kit_effects_eq_set_enabled (KitEqualiser* eq, int32_t enabled)
{
    if (eq != nullptr)
        eq->enabled = enabled != 0;
}

void kit_effects_eq_set_band (KitEqualiser* eq, int32_t band, float gainDb)
{
    if (eq == nullptr || band < 0 || band >= eq->bandCount)
        return;
    eq->gainsDb[band] = vocoder_utils_clampf (gainDb, -96.0f, 48.0f);
    biquad_design_peaking (&eq->bands[band], eq->frequencies[band], KIT_EQ_BAND_Q, eq->gainsDb[band], eq->sampleRate);
}

int32_t kit_effects_eq_sample_rate (const KitEqualiser* eq)
{
    return eq == nullptr ? 0 : eq->sampleRate;
}

void kit_effects_eq_process (KitEqualiser* eq, float* buffer, int32_t frames)
{
    kit_effects_eq_shelf_process (eq, nullptr, buffer, frames);
}

void kit_effects_eq_shelf_process (KitEqualiser* eq, KitShelf* shelf, float* buffer, int32_t frames)
{
    if (buffer == nullptr)
        return;
    // The bands and the shelf run as one chain over the block.
    Biquad* filters[KIT_EQ_MAX_BANDS + 1];
    int32_t count = 0;
    if (eq != nullptr && eq->enabled)
        for (int32_t b = 0; b < eq->bandCount; ++b)
            filters[count++] = &eq->bands[b];
    if (shelf != nullptr && shelf->enabled)
        filters[count++] = &shelf->filter;
    biquad_process_stereo_chain (filters, count, buffer, frames);
}

void kit_effects_eq_free (KitEqualiser* eq)
{
    if (eq == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (eq);
}
