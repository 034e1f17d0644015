#pragma once
// Engine setup: the host describes its audio (rate, block size, overlap) in a VocoderSetup and
// builds the VocoderConfig that vocoder_create takes over.

#include <stdint.h>

struct VocoderFftScratch;

struct VocoderSetup
{
    int32_t sampleRate;
    int32_t overlap;
    int32_t vectorSize;
};

/** Sizes and derived quantities of one engine; read-only once built. */
struct VocoderConfig
{
    int32_t sampleRate;
    int32_t vectorSize;
    int32_t frameSize;        // N
    int32_t log2FrameSize;
    int32_t fftSize;          // M = 2 N
    int32_t log2FftSize;
    int32_t overlap;          // 2 .. 4
    int32_t hop;              // N / overlap
    int32_t longFrameSize;    // N + N / 2
    int32_t outputRingSize;   // 2 N m, m the smallest whole number >= 2 with m N >= 2 x vector size
    int32_t halfFrameMinusOne;
    float binWidth;           // rate / M
    float frameBinWidth;      // rate / N
    float fftDuration;        // M / rate, seconds
    float frameDuration;      // N / rate, seconds
    int32_t binsInBand;       // FFT bins below min (17 kHz, 0.48 rate)
    float hopDuration;        // hop / rate, seconds
    VocoderFftScratch* fftScratch; // owned: the transforms' scratch for the stages of the engine
                                   // that runs on this config (null: on the stack)
};

/** One row of the supported-rate table. */
struct VocoderRateRow
{
    int32_t sampleRate;
    int32_t frameSize;
    int32_t fftSize;
};

#define SETUP_BUILDER_RATE_COUNT 12
extern const VocoderRateRow setup_builder_rate_table[SETUP_BUILDER_RATE_COUNT];

VocoderSetup* setup_builder_new (void);
void setup_builder_set_sample_rate (VocoderSetup* setup, int32_t rate);
void setup_builder_set_overlap (VocoderSetup* setup, int32_t overlap);
void setup_builder_set_vector_size (VocoderSetup* setup, int32_t vectorSize);
/** A new config (owned by the caller until handed to vocoder_create), or null when rejected.
    An overlap outside 2..4 is clamped, also in the setup. */
VocoderConfig* setup_builder_build (VocoderSetup* setup);
void setup_builder_destroy (VocoderSetup* setup);
/** Frees a config that was never handed to vocoder_create. */
void setup_builder_free_config (VocoderConfig* config);
