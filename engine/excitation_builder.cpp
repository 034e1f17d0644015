// The excitation builder.
#include "excitation_builder.h"

#include "analyzer.h"
#include "setup_builder.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

ExcitationBuilder* excitation_builder_new (const VocoderConfig* config)
{
    ExcitationBuilder* b = (ExcitationBuilder*) calloc (1, sizeof (ExcitationBuilder));
    if (b == nullptr)
        return nullptr;
    const int32_t n = config->frameSize, m = config->fftSize;
    b->config = config;
    b->magnitudeWork = (float*) calloc ((size_t) n, sizeof (float));
    b->phaseWork = (float*) calloc ((size_t) n, sizeof (float));
    b->timeWork = (float*) calloc ((size_t) m, sizeof (float));
    b->inverseWindow = (float*) calloc ((size_t) n, sizeof (float));
    b->window = (float*) calloc ((size_t) n, sizeof (float));
    b->ring = (float*) calloc ((size_t) (2 * m), sizeof (float));
    if (b->magnitudeWork == nullptr || b->phaseWork == nullptr || b->timeWork == nullptr || b->inverseWindow == nullptr
        || b->window == nullptr || b->ring == nullptr)
    {
        excitation_builder_free (b);
        return nullptr;
    }
    b->readOffset = m / 16;
    b->ringSize = 2 * m;
    return b;
}

void excitation_builder_free (ExcitationBuilder* b)
{
    if (b == nullptr)
        return;
    free (b->magnitudeWork);
    free (b->phaseWork);
    free (b->timeWork);
    free (b->inverseWindow);
    free (b->window);
    free (b->ring);
    free (b);
}

void excitation_builder_add_voiced (ExcitationBuilder* b, const FrameAnalysis* analysis) {}

void excitation_builder_add_unvoiced (ExcitationBuilder* b, const float* frame) {}

void excitation_builder_read (const ExcitationBuilder* b, float* out, int32_t count, int32_t offset)
{
    memset (out, 0, sizeof (float) * (size_t) count);
}
