// The delay-line vibrato, the stereo chorus and the ring modulator of a resynthesis group.
#include "vibrato.h"

#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"
#include "preset_structs.h"

#include <math.h>
#include <stdlib.h>

namespace
{
constexpr int32_t kSincTaps = 10;
constexpr float kVibratoGain = 0.8f;
constexpr float kChorusMinPeriodBeats = 0.0625f;
constexpr float kChorusMaxDepthSec = 0.05f;

// The first of the ten ring samples around the fractional position x: int (x) - 4 (wrapped into
// the ring by the reads).
int32_t firstTap (float x)
{
    return (int32_t) x - kSincTaps / 2 + 1;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Vibrato

Vibrato* vibrato_new (int32_t rate, int32_t vectorSize)
{
    Vibrato* vibrato = (Vibrato*) calloc (1, sizeof (Vibrato));
    if (vibrato == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    vibrato->rate = rate;
    vibrato->vectorSize = vectorSize > 0 ? vectorSize : 1;
    vibrato->ringSize = vibrato->vectorSize + VIBRATO_RING_EXTRA;
    vibrato->writeIndex = vibrato->vectorSize + 10;
    vibrato->sineTable = vocoder_utils_sine_table_new();
    vibrato->sincTable = vocoder_utils_sinc_table_new (kSincTaps);
    vibrato->leftRing = (float*) calloc ((size_t) vibrato->ringSize, sizeof (float));
    vibrato->rightRing = (float*) calloc ((size_t) vibrato->ringSize, sizeof (float));
    if (vibrato->sineTable == nullptr || vibrato->sincTable == nullptr || vibrato->leftRing == nullptr
        || vibrato->rightRing == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        vibrato_destroy (vibrato);
        return nullptr;
    }
    return vibrato;
}

void vibrato_destroy (Vibrato* vibrato)
{
    if (vibrato == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    if (vibrato->sineTable != nullptr)
        vocoder_utils_sine_table_free (vibrato->sineTable);
    if (vibrato->sincTable != nullptr)
        vocoder_utils_sinc_table_free (vibrato->sincTable);
    free (vibrato->leftRing);
    free (vibrato->rightRing);
    free (vibrato);
}

void vibrato_set (Vibrato* vibrato, float frequency, float depth)
{
    vibrato->lfoPhase = 0.0f;
    vibrato->lfoIncrement = (frequency > 3.0f ? frequency : 3.0f) / (float) vibrato->rate;
    vibrato->depth = depth > 0.0f ? (depth < 0.3f ? depth : 0.3f) : 0.0f;
}

void vibrato_process (Vibrato* vibrato, float* left, float* right, int32_t n)
{
    if (! vibrato->enabled || n <= 0)
        return;
    // The drift keeps the read between about 1.1 blocks and 1024 samples behind the writes.
    vibrato->written += n;
    const double lag = vibrato->written - vibrato->read;
    const float drift = lag > 1024.0 ? 0.01f : (1.1 * n > lag ? -0.01f : 0.0f);

    const int32_t size = vibrato->ringSize;
    int32_t w = vibrato->writeIndex;
    for (int32_t i = 0; i < n; ++i)
    {
        vibrato->leftRing[w] = left[i];
        vibrato->rightRing[w] = right[i];
        w = w + 1 == size ? 0 : w + 1;
    }
    vibrato->writeIndex = w;

    // The read counts in the ring's own positions: sample k of the input sits at vector size +
    // 10 + k. A deep, slow vibrato swings further than the drift can follow, so the read is also
    // held between the sample being played (at least 6 behind it, room for the interpolation)
    // and the oldest sample the ring still holds: at either limit it moves at the input's speed.
    // Otherwise it would run past the newest samples into the ring's previous lap.
    const double latest = (double) vibrato->vectorSize + 4.0 + (vibrato->written - n); // at sample 0
    const double earliest = (double) vibrato->vectorSize + 16.0 + vibrato->written - (double) size;
    float position = vibrato->readPosition;
    float phase = vibrato->lfoPhase;
    double read = vibrato->read;
    for (int32_t i = 0; i < n; ++i)
    {
        float l, r;
        const int32_t first = firstTap (position);
        vocoder_utils_sinc_interpolate_two_rings (vibrato->sincTable, vibrato->leftRing, first, position, vibrato->rightRing, first,
                                                  position, size, &l, &r);
        left[i] = kVibratoGain * l;
        right[i] = kVibratoGain * r;
        const float u = vocoder_utils_sine_table_lookup_1024 (vibrato->sineTable, phase);
        phase += vibrato->lfoIncrement;
        if (phase >= 1.0f)
            phase -= 1.0f;
        float step = 1.0f - u * vibrato->depth + drift;
        const double next = read + step;
        if (next > latest + (i + 1))
            step = (float) (latest + (i + 1) - read);
        else if (next < earliest)
            step = (float) (earliest - read);
        read += step;
        position += step;
        while (position > (float) size)
            position -= (float) size;
    }
    vibrato->readPosition = position;
    vibrato->lfoPhase = phase;
    vibrato->read = read;
}

// ---------------------------------------------------------------------------------------------
// Chorus

Chorus* chorus_new (int32_t rate)
{
    Chorus* chorus = (Chorus*) calloc (1, sizeof (Chorus));
    if (chorus == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    chorus->rate = rate > 0 ? rate : 1;
    chorus->inverseRate = 1.0f / (float) chorus->rate;
    chorus->periodBeats = 4.0f;
    chorus->tempo = 120.0f;
    chorus->depth = 30.0f;
    chorus->feedbackLeftDb = chorus->feedbackRightDb = -6.0f;
    chorus->wetLeftDb = chorus->wetRightDb = -2.0f;
    // Rising from 0 to 1 over the first half, falling from 1 to 1/512 over the second.
    for (int32_t i = 0; i <= CHORUS_TRIANGLE / 2; ++i)
        chorus->triangle[i] = (float) i / 512.0f;
    for (int32_t i = CHORUS_TRIANGLE / 2 + 1; i <= CHORUS_TRIANGLE; ++i)
        chorus->triangle[i] = 1.0f - (float) (i - 513) / 512.0f;
    chorus->sincTable = vocoder_utils_sinc_table_new (kSincTaps);
    chorus->leftRing = (float*) calloc (CHORUS_RING, sizeof (float));
    chorus->rightRing = (float*) calloc (CHORUS_RING, sizeof (float));
    if (chorus->sincTable == nullptr || chorus->leftRing == nullptr || chorus->rightRing == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        chorus_free (chorus);
        return nullptr;
    }
    return chorus;
}

void chorus_free (Chorus* chorus)
{
    if (chorus == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    if (chorus->sincTable != nullptr)
        vocoder_utils_sinc_table_free (chorus->sincTable);
    free (chorus->leftRing);
    free (chorus->rightRing);
    free (chorus);
}

void chorus_set_tempo (Chorus* chorus, float bpm)
{
    if (bpm > 0.0f && isfinite (bpm))
        chorus->tempo = bpm;
}

void chorus_apply_group (Chorus* chorus, GroupParams* group)
{
    if (group->chorusLfoPeriodBeats < kChorusMinPeriodBeats)
        group->chorusLfoPeriodBeats = kChorusMinPeriodBeats;
    if (group->chorusLfoDepthSec > kChorusMaxDepthSec)
        group->chorusLfoDepthSec = kChorusMaxDepthSec;
    chorus->enabled = group->chorusEnabled;
    chorus->periodBeats = group->chorusLfoPeriodBeats;
    chorus->depth = group->chorusLfoDepthSec;
    chorus->feedbackLeftDb = group->chorusFbLeftDb;
    chorus->feedbackRightDb = group->chorusFbRightDb;
    chorus->wetLeftDb = group->chorusWetMixLeftDb;
    chorus->wetRightDb = group->chorusWetMixRightDb;
    chorus->lfoRate = 1.0f / ((60.0f / chorus->tempo) * chorus->periodBeats);
}

void chorus_process (Chorus* chorus, float* left, float* right, int32_t n)
{
    if (! chorus->enabled || n <= 0)
        return;
    const float wetLeft = vocoder_utils_db_to_gain (chorus->wetLeftDb);
    const float wetRight = vocoder_utils_db_to_gain (chorus->wetRightDb);
    const float feedbackLeft = vocoder_utils_db_to_gain (chorus->feedbackLeftDb);
    const float feedbackRight = vocoder_utils_db_to_gain (chorus->feedbackRightDb);
    // The sweep stays within the ring: above about 80 kHz the deepest sweep would reach back past
    // the ring's start (a tap below 0 even after one wrap), and the reads then ran off the sinc
    // kernel. There the sweep is held at the ring's length, less the taps' reach.
    const float span = fminf ((float) chorus->rate * chorus->depth, (float) (CHORUS_RING - 2 * kSincTaps));
    const float phaseStep = (float) CHORUS_TRIANGLE * chorus->lfoRate * chorus->inverseRate;
    float* leftRing = chorus->leftRing;
    float* rightRing = chorus->rightRing;
    int32_t w = chorus->writeIndex;
    float phase = chorus->lfoPhase;
    // Both channels follow one triangle, half a period apart.
    auto tapsAt = [&] (int32_t write, float at, float* leftTap, float* rightTap) {
        const float a = vocoder_utils_lookup_wrapped_1024 (chorus->triangle, at);
        const float b = vocoder_utils_lookup_wrapped_1024 (chorus->triangle, at + 0.5f * CHORUS_TRIANGLE);
        *leftTap = (float) write - (a * span + 6.0f);
        *rightTap = (float) write - (b * span + 6.0f);
        if (*leftTap < 0.0f)
            *leftTap += (float) CHORUS_RING;
        if (*rightTap < 0.0f)
            *rightTap += (float) CHORUS_RING;
    };
    auto advance = [phaseStep] (float at) {
        at += phaseStep;
        if (at >= (float) CHORUS_TRIANGLE)
            at -= (float) CHORUS_TRIANGLE * floorf (at / (float) CHORUS_TRIANGLE);
        return at;
    };
    auto read = [chorus, leftRing, rightRing] (float leftTap, float rightTap, float* t, float* u) {
        vocoder_utils_sinc_interpolate_two_rings (chorus->sincTable, leftRing, firstTap (leftTap), leftTap, rightRing,
                                                  firstTap (rightTap), rightTap, CHORUS_RING, t, u);
    };
    auto feed = [&] (int32_t i, int32_t write, float t, float u) {
        left[i] += t * wetLeft;
        leftRing[write] += t * feedbackLeft;
        right[i] += u * wetRight;
        rightRing[write] += u * feedbackRight;
    };
    // Whether a tap's window (kSincTaps ring places from firstTap on, wrapped) holds ring place k.
    auto holds = [] (float tap, int32_t k) { return ((k - firstTap (tap)) & (CHORUS_RING - 1)) < kSincTaps; };
    for (int32_t i = 0; i < n;)
    {
        float leftTap, rightTap;
        tapsAt (w, phase, &leftTap, &rightTap);
        const float nextPhase = advance (phase);
        const int32_t nextW = (w + 1) % CHORUS_RING;
        if (i + 1 < n)
        {
            // Two samples at once where neither reads what the other writes (the second's taps
            // do not reach the first's place, whose feedback it would miss, nor the first's the
            // second's): the reads of both then run side by side, with the same values as one
            // sample after the other.
            float nextLeftTap, nextRightTap;
            tapsAt (nextW, nextPhase, &nextLeftTap, &nextRightTap);
            if (! holds (leftTap, nextW) && ! holds (rightTap, nextW) && ! holds (nextLeftTap, w) && ! holds (nextRightTap, w))
            {
                leftRing[w] = left[i];
                rightRing[w] = right[i];
                leftRing[nextW] = left[i + 1];
                rightRing[nextW] = right[i + 1];
                float t, u, nextT, nextU;
                read (leftTap, rightTap, &t, &u);
                read (nextLeftTap, nextRightTap, &nextT, &nextU);
                feed (i, w, t, u);
                feed (i + 1, nextW, nextT, nextU);
                w = (nextW + 1) % CHORUS_RING;
                phase = advance (nextPhase);
                i += 2;
                continue;
            }
        }
        leftRing[w] = left[i];
        rightRing[w] = right[i];
        float t, u;
        read (leftTap, rightTap, &t, &u);
        feed (i, w, t, u);
        w = nextW;
        phase = nextPhase;
        ++i;
    }
    chorus->writeIndex = w;
    chorus->lfoPhase = phase;
}

// ---------------------------------------------------------------------------------------------
// Ring modulator

RingModulator* ring_modulator_new (const VocoderConfig* config)
{
    if (config == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    RingModulator* ring = (RingModulator*) calloc (1, sizeof (RingModulator));
    if (ring == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    ring->inverseRate = 1.0f / (float) (config->sampleRate > 0 ? config->sampleRate : 1);
    ring->f0Multiplier = 1.0f;
    ring->unvoicedFrequency = 100.0f;
    ring->sineTable = vocoder_utils_sine_table_new();
    if (ring->sineTable == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        free (ring);
        return nullptr;
    }
    return ring;
}

void ring_modulator_free (RingModulator* ring)
{
    if (ring == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    vocoder_utils_sine_table_free (ring->sineTable);
    free (ring);
}

void ring_modulator_set_f0_mul (RingModulator* ring, float value)
{
    ring->f0Multiplier = value;
}

void ring_modulator_set_unvoiced_frequency (RingModulator* ring, float value)
{
    ring->unvoicedFrequency = value;
}

void ring_modulator_process (RingModulator* ring, float* left, float* right, int32_t n, float pitch)
{
    if (! ring->enabled || n <= 0)
        return;
    float increment;
    if (pitch > 0.0f)
        increment = pitch * ring->f0Multiplier * ring->inverseRate;
    else if (ring->unvoicedFrequency != 0.0f)
        increment = ring->unvoicedFrequency * ring->inverseRate;
    else
        return;
    float phase = ring->phase;
    for (int32_t i = 0; i < n; ++i)
    {
        const float g = vocoder_utils_sine_table_lookup_1024 (ring->sineTable, phase);
        left[i] *= g;
        right[i] *= g;
        phase += increment;
        phase -= floorf (phase);
    }
    ring->phase = phase;
}
