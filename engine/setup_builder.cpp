// Engine setup: the supported-rate table and the derived configuration.
#include "setup_builder.h"

#include "audio_kit.h"

#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <stdlib.h>

// The columns are sample rate, frame size N and FFT size M = 2 N. Rates are matched exactly, so
// 44000, for example, is rejected.
const VocoderRateRow setup_builder_rate_table[SETUP_BUILDER_RATE_COUNT] = {
    { 8000, 256, 512 },    { 11025, 256, 512 },   { 16000, 512, 1024 },  { 22050, 512, 1024 },
    { 24000, 512, 1024 },  { 32000, 1024, 2048 }, { 44100, 1024, 2048 }, { 48000, 1024, 2048 },
    { 88200, 2048, 4096 }, { 96000, 2048, 4096 }, { 176400, 4096, 8192 }, { 192000, 4096, 8192 },
};

VocoderSetup* setup_builder_new (void)
{
    VocoderSetup* setup = (VocoderSetup*) calloc (1, sizeof (VocoderSetup));
    if (setup == nullptr)
        VOCODER_LOG (3, "malloc failed");
    return setup;
}

void setup_builder_set_sample_rate (VocoderSetup* setup, int32_t rate)
{
    setup->sampleRate = rate;
}

void setup_builder_set_overlap (VocoderSetup* setup, int32_t overlap)
{
    setup->overlap = overlap;
}

void setup_builder_set_vector_size (VocoderSetup* setup, int32_t vectorSize)
{
    setup->vectorSize = vectorSize;
}

VocoderConfig* setup_builder_build (VocoderSetup* setup)
{
    if (setup == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    const VocoderRateRow* row = nullptr;
    for (const VocoderRateRow& candidate : setup_builder_rate_table)
        if (candidate.sampleRate == setup->sampleRate)
        {
            row = &candidate;
            break;
        }
    if (row == nullptr)
    {
        VOCODER_LOG (4, "Bad sample rate: %d", setup->sampleRate);
        return nullptr;
    }
    // The vector may be at most half a second of audio: at 48000 Hz, up to 24000 samples.
    const float ratio = (float) setup->vectorSize / (float) setup->sampleRate;
    if (ratio > 0.5f)
    {
        VOCODER_LOG (4, "Vector is too big: %f", (double) ratio);
        return nullptr;
    }

    VocoderConfig* config = (VocoderConfig*) calloc (1, sizeof (VocoderConfig));
    if (config == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    // The overlap is clamped only after the config is allocated, and the clamp is also written
    // back into the setup.
    if (setup->overlap < 2)
    {
        VOCODER_LOG (3, "invalid overlap: %d", setup->overlap);
        setup->overlap = 2;
    }
    else if (setup->overlap > 4)
    {
        VOCODER_LOG (3, "invalid overlap: %d", setup->overlap);
        setup->overlap = 4;
    }

    const int32_t rate = setup->sampleRate;
    const int32_t n = row->frameSize;
    config->sampleRate = rate;
    config->vectorSize = setup->vectorSize;
    config->frameSize = n;
    config->log2FrameSize = vocoder_utils_log2_size (n);
    config->fftSize = row->fftSize;
    config->log2FftSize = vocoder_utils_log2_size (row->fftSize);
    config->overlap = setup->overlap;
    // This is integer division, so overlap 3 at N 1024 gives a hop of 341.
    config->hop = n / setup->overlap;
    config->longFrameSize = n + n / 2;
    // m is the smallest value of at least 2 with m N >= 2 x vectorSize. For example, N 1024 and
    // vector 4096 give m 8, so outputRingSize is 16384 and the input rings are 8192.
    int32_t total = 2 * n, m = 2;
    while (total < 2 * setup->vectorSize)
    {
        total += n;
        ++m;
    }
    config->outputRingSize = 2 * n * m;
    config->halfFrameMinusOne = n / 2 - 1;
    config->binWidth = (float) rate / (float) row->fftSize;
    config->frameBinWidth = (float) rate / (float) n;
    config->fftDuration = (float) (1.0 / (double) config->binWidth);
    config->frameDuration = (float) (1.0 / (double) config->frameBinWidth);
    // The band is min(0.48 rate, 17000). At 44100 Hz, 21168 is capped at 17000; with a bin width
    // of 44100 / 2048 ≈ 21.53, that gives 789 bins. At 16000 Hz the band is 7680, which gives 491
    // bins of 15.625.
    float band = (float) (0.48 * (double) rate);
    if (band > 17000.0f)
        band = 17000.0f;
    config->binsInBand = (int32_t) (band / config->binWidth);
    config->hopDuration = (float) config->hop / (float) rate;
    // The stages' transforms run in this scratch rather than on the audio thread's stack (a
    // failed allocation leaves them on the stack, as the forms without a scratch are).
    config->fftScratch = vocoder_fft_scratch_new();
    if (config->fftScratch == nullptr)
        VOCODER_LOG (3, "FFT scratch not made: transforms run on the stack");
    return config;
}

void setup_builder_destroy (VocoderSetup* setup)
{
    if (setup == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (setup);
}

// The owned scratch goes first, then the config. With a null config, only the free of null runs.
void setup_builder_free_config (VocoderConfig* config)
{
    if (config != nullptr)
        vocoder_fft_scratch_free (config->fftScratch);
    free (config);
}
