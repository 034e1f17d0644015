#pragma once
// Frame ring buffers: turn the input stream into overlapping analysis frames and the
// synthesis's windowed output frames back into a stream (overlap-add), per resynthesis group.

#include <stdint.h>

struct VocoderConfig;

#define RING_BUFFER_GROUPS 2
/** Input samples beyond +-this (or NaN) are taken as silence. */
#define RING_BUFFER_INPUT_LIMIT 100.0f

struct RingBuffer
{
    const VocoderConfig* config; // not owned
    float* inputRing;            // Lin
    int32_t frameSelector;       // 0 or 1: which frame of each pair is current
    float* dcBlockedRing;        // Lin
    // Synthesis frames, N + 1 each: [group][channel 0 left / 1 right][A / B]. A is current while
    // the selector is 1, B while it is 0.
    float* synthesisFrames[RING_BUFFER_GROUPS][2][2];
    float* inverseWindow;        // N + 1: 1 / Hann, 9999999 where the window is 0
    float* outputRings[RING_BUFFER_GROUPS][2]; // 2 Lin each: [group][left / right]
    float* longFrame;            // 1.5 N
    float* frame;                // N
    float previousInput;
    float previousBlocked;
    float dcBlockCoefficient;    // 0.995
    float frameLevel;            // dB
    int32_t writePosition;
    int32_t readPosition;
    int32_t inputRingLength;     // Lin
    int32_t inputPosition;
    int32_t lastFrameNumber;
};

RingBuffer* ring_buffer_new (const VocoderConfig* config);
void ring_buffer_destroy (RingBuffer* rb);
/** Appends c <= hop samples (zeroing, in x, any that are NaN or beyond the input limit);
    returns 1 when a frame was cut at a hop boundary, else 0. */
int32_t ring_buffer_push (RingBuffer* rb, float* x, int32_t c);
float* ring_buffer_frame (RingBuffer* rb);
float* ring_buffer_long_frame (RingBuffer* rb);
float ring_buffer_frame_level (const RingBuffer* rb);
float* ring_buffer_left_frame (RingBuffer* rb, int32_t group);
float* ring_buffer_right_frame (RingBuffer* rb, int32_t group);
/** Writes one hop of the group's output rings at the write position + offset (0 or hop). */
void ring_buffer_overlap_add (RingBuffer* rb, int32_t offset, int32_t group);
void ring_buffer_next_frame (RingBuffer* rb, int32_t hop);
/** Reads c samples of the group's output at the read position and clears those cells. */
void ring_buffer_read (RingBuffer* rb, float* outL, float* outR, int32_t c, int32_t group);
void ring_buffer_advance_read (RingBuffer* rb, int32_t c);
/** The overlap-add's alignment offset in samples, measured on a temporary buffer (allocates;
    for create functions only). */
float ring_buffer_measure_delay (const VocoderConfig* config);
void ring_buffer_run_two_frames (RingBuffer* rb, const float* first, const float* second, float* outL, float* outR);
