#pragma once
// The excitation builder: turns each frame, whitened by its vocal-tract envelope, into a
// continuous excitation signal by overlap-add into a ring of 2 M samples. The glottal voices and
// PSOLA read the newest 1.5 N samples of it through the frame analysis. Audio thread only; adding
// and reading allocate nothing.
#include <stdint.h>

struct VocoderConfig;
struct FrameAnalysis;

struct ExcitationBuilder
{
    const VocoderConfig* config; // not owned
    float* magnitudeWork;        // N
    float* phaseWork;            // N
    float* timeWork;             // M
    float* inverseWindow;        // N: 1 / window, ends copied from their neighbours
    float* window;               // N (+ the wrap point): periodic Hann, entry 0 = 0
    int32_t readOffset;          // M / 16
    float* ring;                 // 2 M: overlap-add ring
    int32_t writePosition;       // 0 at creation
    int32_t ringSize;            // 2 M
};

/** A new builder with an empty ring; null when memory runs out. */
ExcitationBuilder* excitation_builder_new (const VocoderConfig* config);
void excitation_builder_free (ExcitationBuilder* builder);
/** Adds one voiced frame: the analysis's magnitude and phase less its vocal-tract envelope and the
    tilt curve, back to time, faded at both ends. */
void excitation_builder_add_voiced (ExcitationBuilder* builder, const FrameAnalysis* analysis);
/** Adds one unvoiced frame (N samples) under the Hann window. */
void excitation_builder_add_unvoiced (ExcitationBuilder* builder, const float* frame);
/** count samples of the ring ending offset samples after the newest complete half frame; the last
    samples, still inside the newest window, are divided by it. */
void excitation_builder_read (const ExcitationBuilder* builder, float* out, int32_t count, int32_t offset);
