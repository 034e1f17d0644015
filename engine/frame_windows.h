#pragma once
// The engine's analysis windows (built per engine from its config) and the window fill helpers.

#include <stdint.h>

struct VocoderConfig;

struct FrameWindows
{
    const VocoderConfig* config; // not owned
    float* hann;                 // M/2 + 1 points: periodic Hann of M/2 points plus the wrap point
    float* longSemicircle;       // 1.5 N points
    float longSemicircleGain;    // dB
    float* semicircle;           // M/2 + 1 points, the first M/2 a semicircle of M/2 points
    float hannGain;              // dB of the Hann window's sum
    float semicircleGain;        // dB of the semicircle window's sum
};

/** w[i] = 0.5 - 0.5 cos (2 pi i / n) for i < n, w[n] = w[0]; returns the dB of the n values' sum. */
float window_fill_hann (float* w, int32_t n);
/** w[i] = sqrt (1 - ((i - c) / c)^2), c = (n - 1) / 2; n >= 2. */
void window_fill_semicircle (float* w, int32_t n);
float window_semicircle_gain_db (int32_t n);

FrameWindows* frame_windows_new (const VocoderConfig* config);
void frame_windows_free (FrameWindows* w);
float frame_windows_apply_hann (const FrameWindows* w, float* x);
float frame_windows_apply_semicircle (const FrameWindows* w, float* x);
void frame_windows_apply_long_semicircle (const FrameWindows* w, float* x);
float frame_windows_hann_gain_db (const FrameWindows* w);
float frame_windows_hann_at (const FrameWindows* w, float f);
