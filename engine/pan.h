#pragma once
// The pan table: the engine's fixed pan laws. A cosine law and a compromise law of 129 points
// each with their dB forms, and the mel positions of the bins of the M-point and N-point spectra.
// Built once per engine; lookups are two table reads.

#include <stdint.h>

struct VocoderConfig;

#define PAN_TABLE_POINTS 129

struct PanTable
{
    float cosine[PAN_TABLE_POINTS];      // cos ((i / 128) pi / 2); the last repeats the one before
    float cosineDb[PAN_TABLE_POINTS];
    float compromise[PAN_TABLE_POINTS];  // sqrt ((1 - i / 128) cos ((i / 128) pi / 2)); likewise
    float compromiseDb[PAN_TABLE_POINTS];
    float* melFft;   // M/2: 60 mel (f) / mel (17000) of M-point bins below 17 kHz and Nyquist, else 0
    float* melFrame; // N/2: the same for N-point bins
    int32_t melFftCount;   // entries filled
    int32_t melFrameCount;
};

/** A new table with every law filled; null, reported, when memory runs out. */
PanTable* pan_new (const VocoderConfig* config);
void pan_destroy (PanTable* pan);
/** Compromise-law gains for a position in 0..1 (callers clamp it). */
void pan_lookup (const PanTable* pan, float position, float* left, float* right);
