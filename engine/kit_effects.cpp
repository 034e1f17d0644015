// Kit effects: reverb, shelving filter, N-band equaliser.
#include "kit_effects.h"

#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>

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

void kit_effects_reverb_process (KitReverb* rv, float* buffer, int32_t frames)
{
    if (rv == nullptr || buffer == nullptr || ! rv->enabled)
        return;
    const float feedback = rv->feedback, damping = rv->damping, undamped = 1.0f - rv->damping;
    const float wet1 = rv->wet1, wet2 = rv->wet2, dry = rv->dry;
    const int32_t capacity = rv->preDelayCapacity, preDelaySamples = rv->preDelaySamples;
    float* const preDelay = rv->preDelay;
    int32_t preDelayWrite = rv->preDelayWrite;
    // Freeverb's combs (a damped feedback line each) summed, then its allpasses in turn. The
    // lines' positions and damping states live in locals for the block: the stores into the
    // lines' buffers would otherwise make every one of them be read back from the record.
    float* combBuffer[2][KIT_REVERB_COMBS];
    int32_t combSize[2][KIT_REVERB_COMBS], combPosition[2][KIT_REVERB_COMBS];
    float combStore[2][KIT_REVERB_COMBS];
    float* allpassBuffer[2][KIT_REVERB_ALLPASSES];
    int32_t allpassSize[2][KIT_REVERB_ALLPASSES], allpassPosition[2][KIT_REVERB_ALLPASSES];
    for (int32_t ch = 0; ch < 2; ++ch)
    {
        for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
        {
            const KitDelayLine& line = rv->combs[ch][c];
            combBuffer[ch][c] = line.buffer;
            combSize[ch][c] = line.size;
            combPosition[ch][c] = line.position;
            combStore[ch][c] = line.store;
        }
        for (int32_t a = 0; a < KIT_REVERB_ALLPASSES; ++a)
        {
            const KitDelayLine& line = rv->allpasses[ch][a];
            allpassBuffer[ch][a] = line.buffer;
            allpassSize[ch][a] = line.size;
            allpassPosition[ch][a] = line.position;
        }
    }
    for (int32_t i = 0; i < frames; ++i)
    {
        const float l = buffer[2 * i], r = buffer[2 * i + 1];
        preDelay[preDelayWrite] = (l + r) * kInputGain;
        int32_t read = preDelayWrite - preDelaySamples;
        if (read < 0)
            read += capacity;
        const float input = preDelay[read];
        if (++preDelayWrite >= capacity)
            preDelayWrite = 0;
        float out[2];
        for (int32_t ch = 0; ch < 2; ++ch)
        {
            float sum = 0.0f;
            for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
            {
                float* line = combBuffer[ch][c];
                int32_t& p = combPosition[ch][c];
                const float delayed = line[p];
                combStore[ch][c] = delayed * undamped + combStore[ch][c] * damping;
                line[p] = input + combStore[ch][c] * feedback;
                if (++p >= combSize[ch][c])
                    p = 0;
                sum += delayed;
            }
            for (int32_t a = 0; a < KIT_REVERB_ALLPASSES; ++a)
            {
                float* line = allpassBuffer[ch][a];
                int32_t& p = allpassPosition[ch][a];
                const float delayed = line[p];
                line[p] = sum + delayed * kAllpassFeedback;
                if (++p >= allpassSize[ch][a])
                    p = 0;
                sum = delayed - sum;
            }
            out[ch] = sum;
        }
        buffer[2 * i] = l * dry + out[0] * wet1 + out[1] * wet2;
        buffer[2 * i + 1] = r * dry + out[1] * wet1 + out[0] * wet2;
    }
    rv->preDelayWrite = preDelayWrite;
    for (int32_t ch = 0; ch < 2; ++ch)
    {
        for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
        {
            rv->combs[ch][c].position = combPosition[ch][c];
            rv->combs[ch][c].store = combStore[ch][c];
        }
        for (int32_t a = 0; a < KIT_REVERB_ALLPASSES; ++a)
            rv->allpasses[ch][a].position = allpassPosition[ch][a];
    }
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
    if (eq == nullptr || buffer == nullptr || ! eq->enabled)
        return;
    biquad_process_stereo_chain (eq->bands, eq->bandCount, buffer, frames);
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
