#pragma once
// The resampling voice: keeps a running copy of the input, reads it back at the voice's pitch
// ratio through a 10-tap windowed-sinc interpolator and splices the read position by one or two
// pitch periods when reading drifts too close to, or too far behind, the writing. Each frame's
// output is then corrected in the frequency domain so that its spectral peaks follow the input's
// envelope (the formants stay while the pitch moves). Audio thread only; no allocation per frame.

#include <stdint.h>

/** Frames of ratio history: enough to cover the input ring (2 M) at the smallest hop (N / 4). */
#define RESAMPLING_VOICE_HISTORY 17

struct VocoderConfig;
struct SincTable;
struct FrameWindows;
struct FrameAnalysis;

struct ResamplingVoice
{
    const VocoderConfig* config; // not owned
    SincTable* interpolator;     // owned, 10 taps
    float ratio;
    int32_t inputLength;         // 2 M
    int32_t inputWrite;
    float* input;
    float readPosition;
    float drift;                 // samples written minus samples read
    int32_t outputLength;        // 2 M
    int32_t outputWrite;
    float* output;
    float* frame;                // M (first N used): the voice's output frame
    float* spectrumRe;           // M/2
    float* spectrumIm;           // M/2
    float* level;                // M
    float* stretched;            // N/2: the envelope stretched by the ratio
    FrameWindows* window;        // owned
    int32_t spliceLength;        // 32 below 44100 Hz, else 64
    float spliceStep;
    float previousLevel;         // dB
    // The ratios of the latest frames, each with the age (samples behind the input write index)
    // of the centre of the frame it was measured on, newest first: a sample is read at the ratio
    // of its own moment in the input, not at that of the newest frame.
    float ratioHistory[RESAMPLING_VOICE_HISTORY];
    float ratioAge[RESAMPLING_VOICE_HISTORY];
    int32_t ratioCount;
    int32_t invalidReported;     // a non-finite frame has been reported
};

ResamplingVoice* resampling_voice_new (const VocoderConfig* config);
void resampling_voice_free (ResamplingVoice* rv);
/** Back to the state of a new voice (rings, positions, drift, ratio and level cleared). */
void resampling_voice_reset (ResamplingVoice* rv);
/** One frame: targetHz is the voice's target pitch (0 when unvoiced). Afterwards frame holds N
    new samples. A frame that would hold a non-finite sample is silenced and the voice reset
    (reported once). */
void resampling_voice_process (ResamplingVoice* rv, const FrameAnalysis* analysis, float targetHz, float unvoicedGainDb);
