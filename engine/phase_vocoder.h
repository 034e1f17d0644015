#pragma once
// The phase vocoder: turns each voiced frame's spectrum into sinusoidal partials. It keeps the
// previous frame's phase per bin and each bin's phase advance over one hop; at each spectral peak
// it takes the peak's parabolic frequency or its instantaneous frequency, whichever lies nearer a
// harmonic of the frame's pitch. Harmonics below a found peak that no peak has claimed are filled
// in at exact multiples of the pitch, before the peak that revealed them.
//
// Audio thread only; nothing allocates after creation.

#include <stdint.h>

struct VocoderConfig;
struct Partial;

#define PHASE_VOCODER_HARMONIC_FLAGS 40

struct PhaseVocoder
{
    const VocoderConfig* config; // not owned
    float inverseTwoPi;
    float* previousPhase; // M: phase of each bin in the last frame
    float* phaseAdvance;  // M: wrapped phase difference of each bin over the last hop
    int32_t harmonicFlags[PHASE_VOCODER_HARMONIC_FLAGS]; // harmonics claimed in the frame being picked
};

/** A new phase vocoder with both phase arrays zero; null when memory runs out. */
PhaseVocoder* phase_vocoder_new (const VocoderConfig* config);
void phase_vocoder_destroy (PhaseVocoder* pv);
/** Zeroes the previous phases and the phase advances. */
void phase_vocoder_reset (PhaseVocoder* pv);
/** Takes the frame's phase spectrum (M values, radians) and updates both arrays. */
void phase_vocoder_update (PhaseVocoder* pv, const float* phase);
/** Writes the frame's partials (at most maxPartials) and returns their count. magnitudeDb is the
    frame's dB magnitude, phase the phase spectrum given to the last update, pitchHz the frame's
    pitch (above 0), fftSize M and binWidthHz rate / M. */
int32_t phase_vocoder_pick_partials (PhaseVocoder* pv, const float* magnitudeDb, const float* phase, Partial* partials,
                                     float pitchHz, int32_t maxPartials, int32_t fftSize, float binWidthHz);
