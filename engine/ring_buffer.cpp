// Frame ring buffers.
#include "ring_buffer.h"

#include "frame_windows.h"
#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
float* zeroed (size_t n, bool& ok)
{
    float* p = (float*) calloc (n, sizeof (float));
    ok = ok && p != nullptr;
    return p;
}

inline float* currentFrame (RingBuffer* rb, int32_t group, int32_t channel)
{
    return rb->synthesisFrames[group][channel][rb->frameSelector == 1 ? 0 : 1];
}

inline float* previousFrame (RingBuffer* rb, int32_t group, int32_t channel)
{
    return rb->synthesisFrames[group][channel][rb->frameSelector == 1 ? 1 : 0];
}

inline int32_t clampGroup (int32_t group)
{
    return group == 1 ? 1 : 0;
}
} // namespace

RingBuffer* ring_buffer_new (const VocoderConfig* config)
{
    if (config == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    RingBuffer* rb = (RingBuffer*) calloc (1, sizeof (RingBuffer));
    if (rb == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    const int32_t n = config->frameSize;
    // The input ring holds half as many samples as each output ring: with outputRingSize 2 N m,
    // the input ring holds N m samples and each output ring 2 N m.
    const int32_t lin = config->outputRingSize / 2;
    bool ok = true;
    rb->config = config;
    rb->inputRing = zeroed ((size_t) lin, ok);
    rb->dcBlockedRing = zeroed ((size_t) lin, ok);
    for (int32_t g = 0; g < RING_BUFFER_GROUPS; ++g)
        for (int32_t ch = 0; ch < 2; ++ch)
        {
            for (int32_t ab = 0; ab < 2; ++ab)
                rb->synthesisFrames[g][ch][ab] = zeroed ((size_t) n + 1, ok);
            rb->outputRings[g][ch] = zeroed ((size_t) 2 * lin, ok);
        }
    rb->inverseWindow = zeroed ((size_t) n + 1, ok);
    rb->longFrame = zeroed ((size_t) config->longFrameSize, ok);
    rb->frame = zeroed ((size_t) n, ok);
    // The allocations are checked only once, here. The record came from calloc, so a pointer whose
    // allocation was never reached or failed is null, and the destroy call frees the partial
    // record as it stands.
    if (! ok)
    {
        VOCODER_LOG (3, "malloc failed");
        ring_buffer_destroy (rb);
        return nullptr;
    }
    window_fill_hann (rb->inverseWindow, n);
    // The Hann window is turned into its reciprocal, which the overlap-add uses to undo the
    // analysis window. Cells where the window is exactly zero get 9999999 instead of a division by
    // zero.
    for (int32_t i = 0; i <= n; ++i)
        rb->inverseWindow[i] = rb->inverseWindow[i] == 0.0f ? 9999999.0f : (float) (1.0 / (double) rb->inverseWindow[i]);
    // This is the pole of the DC blocker in the push loop, y = 0.995 y' + (x - x').
    rb->dcBlockCoefficient = 0.995f;
    rb->frameLevel = -120.0f;
    rb->inputRingLength = lin;
    return rb;
}

void ring_buffer_destroy (RingBuffer* rb)
{
    if (rb == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (rb->inputRing);
    free (rb->dcBlockedRing);
    for (int32_t g = 0; g < RING_BUFFER_GROUPS; ++g)
        for (int32_t ch = 0; ch < 2; ++ch)
        {
            for (int32_t ab = 0; ab < 2; ++ab)
                free (rb->synthesisFrames[g][ch][ab]);
            free (rb->outputRings[g][ch]);
        }
    free (rb->inverseWindow);
    free (rb->longFrame);
    free (rb->frame);
    free (rb);
}

int32_t ring_buffer_push (RingBuffer* rb, float* x, int32_t c)
{
    const int32_t lin = rb->inputRingLength;
    const int32_t hop = rb->config->hop;
    // The sanitising is done in place, so the caller's buffer comes back with those samples
    // zeroed.
    for (int32_t i = 0; i < c; ++i)
        if (isnan (x[i]) || x[i] > RING_BUFFER_INPUT_LIMIT || x[i] < -RING_BUFFER_INPUT_LIMIT)
            x[i] = 0.0f;

    // The filter state and the ring pointers live in locals for the loop: stores into the rings
    // would otherwise force the record's fields to be reloaded on every sample.
    int32_t p = rb->inputPosition;
    float* __restrict inputRing = rb->inputRing;
    float* __restrict dcBlockedRing = rb->dcBlockedRing;
    const float coefficient = rb->dcBlockCoefficient;
    float previousInput = rb->previousInput, previousBlocked = rb->previousBlocked;
    for (int32_t i = 0; i < c; ++i)
    {
        const float s = x[i];
        // This is a one-pole DC-blocking high-pass. The raw sample goes to inputRing for the
        // frames, and the filtered one goes to dcBlockedRing, which is used only for the level.
        const float y = coefficient * previousBlocked + (s - previousInput);
        inputRing[p] = s;
        dcBlockedRing[p] = y;
        previousInput = s;
        previousBlocked = y;
        p = p + 1 == lin ? 0 : p + 1;
    }
    rb->previousInput = previousInput;
    rb->previousBlocked = previousBlocked;
    rb->inputPosition = p;

    // A frame is cut only when the write position enters a new hop-sized block. For example, with
    // hop 256, a push that moves p from 250 to 260 changes f from 0 to 1 and cuts frames ending at
    // e = 256. When p wraps back to the start of the ring, f becomes 0 and differs from the last
    // number, so a frame is cut ending at the ring's end.
    const int32_t f = p / hop;
    if (f == rb->lastFrameNumber)
        return 0;

    const int32_t e = f * hop;
    const int32_t longSize = rb->config->longFrameSize;
    const int32_t n = rb->config->frameSize;
    float* __restrict longFrame = rb->longFrame;
    float* __restrict frame = rb->frame;
    // The long frame is the longFrameSize samples ending at e. The two-copy path needs the start
    // index inside the ring and the frame no longer than the ring; otherwise the samples are
    // copied one at a time with wrapping.
    int32_t index = vocoder_utils_wrap_index (e - longSize, lin);
    if (longSize <= lin && index >= 0 && index < lin)
    {
        // At most two runs of the ring: copied as such.
        const int32_t run = longSize < lin - index ? longSize : lin - index;
        memcpy (longFrame, inputRing + index, sizeof (float) * (size_t) run);
        memcpy (longFrame + run, inputRing, sizeof (float) * (size_t) (longSize - run));
    }
    else
    {
        for (int32_t j = 0; j < longSize; ++j)
        {
            longFrame[j] = inputRing[index];
            index = index + 1 == lin ? 0 : index + 1;
        }
    }
    // The short frame is the last N samples before e, a suffix of the long frame. Its energy is
    // taken from the DC-blocked copy, so an offset in the input does not raise the level.
    index = vocoder_utils_wrap_index (e - n, lin);
    double sum = 0.0;
    for (int32_t j = 0; j < n; ++j)
    {
        frame[j] = inputRing[index];
        sum += (double) dcBlockedRing[index] * dcBlockedRing[index];
        index = index + 1 == lin ? 0 : index + 1;
    }
    // The level is the RMS in dB, floored at -120, the same value a new buffer starts with.
    float level = vocoder_utils_amplitude_to_db ((float) sqrt (sum / n));
    rb->frameLevel = level < -120.0f ? -120.0f : level;
    rb->lastFrameNumber = f;
    return 1;
}

float* ring_buffer_frame (RingBuffer* rb)
{
    return rb->frame;
}

float* ring_buffer_long_frame (RingBuffer* rb)
{
    return rb->longFrame;
}

float ring_buffer_frame_level (const RingBuffer* rb)
{
    return rb->frameLevel;
}

float* ring_buffer_left_frame (RingBuffer* rb, int32_t group)
{
    return currentFrame (rb, clampGroup (group), 0);
}

float* ring_buffer_right_frame (RingBuffer* rb, int32_t group)
{
    return currentFrame (rb, clampGroup (group), 1);
}

void ring_buffer_overlap_add (RingBuffer* rb, int32_t offset, int32_t group)
{
    group = clampGroup (group);
    const VocoderConfig* config = rb->config;
    const int32_t n = config->frameSize;
    const int32_t hop = config->hop;
    const int32_t h2 = hop / 2;
    const int32_t ringSize = 2 * rb->inputRingLength;
    const float* iw = rb->inverseWindow;

    for (int32_t ch = 0; ch < 2; ++ch)
    {
        const float* cur = currentFrame (rb, group, ch);
        const float* prev = previousFrame (rb, group, ch);
        float* out = rb->outputRings[group][ch];
        // Cells are assigned, not accumulated. The sum of the two frames is formed here, and read
        // clears each cell after it is consumed.
        int32_t q = (rb->writePosition + offset) % ringSize;
        // At overlap 2, hop is N/2 and h2 is N/4. The loop pairs the last quarter of the previous
        // frame with the second quarter of the current one. For example, with N 1024 the fade is
        // 64: for k 0..63 the output fades from the previous tail with its window undone to the
        // plain sum; for k 64..255 it is the plain sum; for k 256..511 it is the current frame
        // alone with its window undone.
        if (config->overlap == 2)
        {
            const int32_t fade = n / 16;
            const float step = 1.0f / (float) fade;
            float r = 0.0f;
            for (int32_t k = 0; k < hop; ++k)
            {
                float value;
                if (k < fade)
                {
                    const float tail = prev[hop + h2 + k];
                    value = (1.0f - r) * iw[hop + h2 + k] * tail + r * (tail + cur[h2 + k]);
                    r += step;
                }
                else if (k < h2)
                    value = prev[hop + h2 + k] + cur[h2 + k];
                else
                    value = iw[h2 + k] * cur[h2 + k];
                out[q] = value;
                q = q + 1 == ringSize ? 0 : q + 1;
            }
        }
        else if (config->overlap == 4 && hop >= 200)
        {
            const int32_t mid = n / 2;
            float r = 0.0f;
            for (int32_t k = 0; k < hop; ++k)
            {
                float value;
                if (k < 200)
                {
                    value = r * iw[mid + k] * cur[mid + k] + (1.0f - r) * iw[mid + hop + k] * prev[mid + hop + k];
                    r += 0.005f;
                }
                else
                    value = iw[mid + k] * cur[mid + k];
                out[q] = value;
                q = q + 1 == ringSize ? 0 : q + 1;
            }
        }
        // Other overlaps cannot be rendered (the engine refuses them at creation): nothing is written.
    }
}

void ring_buffer_next_frame (RingBuffer* rb, int32_t hop)
{
    // The write position moves by hop and the selector flips, so the frame just rendered becomes
    // the previous one for the next overlap-add.
    rb->writePosition = (rb->writePosition + hop) % (2 * rb->inputRingLength);
    rb->frameSelector = 1 - rb->frameSelector;
}

// This reads from readPosition without moving it; ring_buffer_advance_read moves it separately.
// Each cell read is zeroed, so a cell that is not rewritten reads back as silence.
void ring_buffer_read (RingBuffer* rb, float* outL, float* outR, int32_t c, int32_t group)
{
    group = clampGroup (group);
    const int32_t ringSize = 2 * rb->inputRingLength;
    float* left = rb->outputRings[group][0];
    float* right = rb->outputRings[group][1];
    int32_t q = rb->readPosition;
    for (int32_t k = 0; k < c; ++k)
    {
        outL[k] = left[q];
        outR[k] = right[q];
        left[q] = 0.0f;
        right[q] = 0.0f;
        q = q + 1 == ringSize ? 0 : q + 1;
    }
}

void ring_buffer_advance_read (RingBuffer* rb, int32_t c)
{
    rb->readPosition = (rb->readPosition + c) % (2 * rb->inputRingLength);
}

// All synthesis frames and both positions are cleared, then two frames go through group 0, left
// channel only. Each pass reads one hop into the same outL, so outL ends with the hop rendered
// from second as current and first as previous. outR receives the zeroed right channel.
void ring_buffer_run_two_frames (RingBuffer* rb, const float* first, const float* second, float* outL, float* outR)
{
    const int32_t n = rb->config->frameSize;
    const int32_t hop = rb->config->hop;
    for (int32_t g = 0; g < RING_BUFFER_GROUPS; ++g)
        for (int32_t ch = 0; ch < 2; ++ch)
            for (int32_t ab = 0; ab < 2; ++ab)
                memset (rb->synthesisFrames[g][ch][ab], 0, sizeof (float) * ((size_t) n + 1));
    rb->writePosition = 0;
    rb->readPosition = 0;
    const float* frames[2] = { first, second };
    for (const float* source : frames)
    {
        memcpy (ring_buffer_left_frame (rb, 0), source, sizeof (float) * (size_t) n);
        memset (ring_buffer_right_frame (rb, 0), 0, sizeof (float) * (size_t) n);
        ring_buffer_overlap_add (rb, 0, 0);
        ring_buffer_next_frame (rb, hop);
        ring_buffer_read (rb, outL, outR, hop, 0);
        ring_buffer_advance_read (rb, hop);
    }
}

float ring_buffer_measure_delay (const VocoderConfig* config)
{
    const int32_t n = config->frameSize;
    const int32_t hop = config->hop;
    RingBuffer* rb = ring_buffer_new (config);
    // The work block is laid out as three buffers of N + 1 (hann, ramp and a silent buffer that
    // stays zero from calloc) followed by hop-sized outputs. On failure, the hop / 2 fallback is
    // returned.
    float* work = (float*) calloc ((size_t) 3 * (n + 1) + 5 * (size_t) hop, sizeof (float));
    if (rb == nullptr || work == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        if (rb != nullptr)
            ring_buffer_destroy (rb);
        free (work);
        return (float) hop / 2.0f;
    }
    float* hann = work;
    float* ramp = hann + n + 1;
    float* silent = ramp + n + 1;
    float* a = silent + n + 1;
    float* b = a + hop;
    float* t = b + hop;
    float* right = t + hop;
    window_fill_hann (hann, n);
    for (int32_t i = 0; i < n; ++i)
        ramp[i] = (float) i * hann[i];

    // There are three runs. a is the current-frame contribution (Hann after silence), b is the
    // previous-frame contribution (silence after Hann), and t is a ramp i times Hann after
    // silence. The ratio t/a then gives the source index that landed at each output position.
    ring_buffer_run_two_frames (rb, silent, hann, a, right);
    ring_buffer_run_two_frames (rb, hann, silent, b, right);
    ring_buffer_run_two_frames (rb, silent, ramp, t, right);

    float shift = 0.0f, maximum = 0.0f;
    // shift is the source index minus the output position, taken at the peak of a. Starting
    // maximum at 0 means only cells with a > 0 are divided by.
    for (int32_t k = 0; k < hop; ++k)
        if (a[k] > maximum)
        {
            shift = roundf (t[k] / a[k]) - (float) k;
            maximum = a[k];
        }
    float result = (float) hop / 2.0f;
    // This finds where a first rises to meet b (the current frame outweighs the previous one) and
    // interpolates linearly between k - 1 and k. For example, d0 -0.2 and d1 0.6 give 0.25 past k
    // - 1. If no crossing is found, hop / 2 stays.
    for (int32_t k = 1; k < hop; ++k)
    {
        const float d0 = a[k - 1] - b[k - 1];
        const float d1 = a[k] - b[k];
        if (d0 < 0.0f && d1 >= 0.0f)
        {
            result = d0 / (d0 - d1) + (float) (k - 1) + shift - (0.5f * (float) n - (float) hop);
            break;
        }
    }
    ring_buffer_destroy (rb);
    free (work);
    return result;
}
