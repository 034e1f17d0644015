// The voiced-band estimator.
#include "voiced_band_estimator.h"

#include "setup_builder.h"

#include <stdlib.h>

VoicedBandEstimator* voiced_band_estimator_new (const VocoderConfig* config, const SineTable* sineTable)
{
    VoicedBandEstimator* e = (VoicedBandEstimator*) calloc (1, sizeof (VoicedBandEstimator));
    if (e == nullptr)
        return nullptr;
    const int32_t m = config->fftSize;
    e->config = config;
    e->sineTable = sineTable;
    float** arrays[] = { &e->mirrored, &e->real, &e->imaginary, &e->smoothed, &e->residual, &e->windowCopy, &e->match,
                         &e->smoothedMaximum };
    bool ok = true;
    for (float** a : arrays)
    {
        *a = (float*) calloc ((size_t) m, sizeof (float));
        ok = ok && *a != nullptr;
    }
    e->kernelCapacity = (int32_t) (4.0f * 1700.0f / config->binWidth);
    e->kernel = (float*) calloc ((size_t) (e->kernelCapacity > 0 ? e->kernelCapacity : 1), sizeof (float));
    if (! ok || e->kernel == nullptr)
    {
        voiced_band_estimator_free (e);
        return nullptr;
    }
    e->limit = 2500.0f;
    return e;
}

void voiced_band_estimator_free (VoicedBandEstimator* e)
{
    if (e == nullptr)
        return;
    free (e->mirrored);
    free (e->real);
    free (e->imaginary);
    free (e->smoothed);
    free (e->residual);
    free (e->windowCopy);
    free (e->match);
    free (e->smoothedMaximum);
    free (e->kernel);
    free (e);
}

float voiced_band_estimate (VoicedBandEstimator* e, const float* dbSpectrum, float pitch)
{
    return e->limit;
}
