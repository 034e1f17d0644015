#pragma once
// Inverse-FFT synthesis: writes the sinusoids of a voice straight into left and right N-point
// spectra as the spectra of Hann-windowed sinusoids (14 bins each, from a kernel table by
// hundredths of a bin), scaled by level and pan. Each sinusoid continues the phase of the nearest
// sinusoid its voice sounded in the previous frame, so partials glide from frame to frame.
// Audio thread only; nothing allocates after creation and no trigonometric call runs per partial.

#include <stdint.h>

struct VocoderConfig;
struct PanTable;

#define IFS_VOICES 8
#define IFS_TRACKS 129
#define IFS_KERNEL_ROWS 51
#define IFS_KERNEL_COLUMNS 14
#define IFS_NO_TRACK (-999999.0f)

struct IfsTrack
{
    float frequency; // Hz; IFS_NO_TRACK for a partial that was not rendered
    float phase;     // radians
    float bin;       // nearest bin, a whole number
};

struct InverseFftSynthesis
{
    const VocoderConfig* config;       // not owned
    float* cosine;                     // N + 1: cos (2 pi i / N)
    const PanTable* panTable;          // not owned
    IfsTrack previous[IFS_VOICES][IFS_TRACKS];
    IfsTrack current[IFS_VOICES][IFS_TRACKS];
    int32_t trackCount[IFS_VOICES];
    float phasePattern[2 * IFS_KERNEL_COLUMNS];
    float binsPerHertz;                // N / rate
    float matchFloor;                  // rate / (2 N)
    float hopPhase;                    // 2 pi hop / rate
    float levelOffset;                 // dB
    float indexPerRadian;              // N / (2 pi)
    float binWidth;                    // rate / N
    int32_t tableSize;                 // N
    int32_t quarterTurnOffset;         // 3 N / 4
    float delayRatio;                  // overlap-add alignment offset over the hop
    float kernel[IFS_KERNEL_ROWS][IFS_KERNEL_COLUMNS]; // |W (j - 6 - r / 100)|
};

InverseFftSynthesis* inverse_fft_synthesis_new (const VocoderConfig* config, const PanTable* panTable);
void inverse_fft_synthesis_destroy (InverseFftSynthesis* ifs);
/** Adds count partials (four floats each: Hz, dB, pan 0..1, phase) of voice 0..7 into the packed
    N-point spectra (N values each; the caller clears them once per frame). */
void inverse_fft_synthesis_render (InverseFftSynthesis* ifs, const float* partials, int32_t count, float* leftRe,
                                   float* leftIm, float* rightRe, float* rightIm, float gainDb, int32_t voice,
                                   int32_t onset, float targetHz);
/** Copies this frame's tracks to the previous tracks; once per frame after the synthesis. */
void inverse_fft_synthesis_next_frame (InverseFftSynthesis* ifs);
/** The Hann window's transform normalised to 1 at 0: sinc (x) / (1 - x^2), 0.5 at +-1. */
double inverse_fft_synthesis_hann_transform (double x);
