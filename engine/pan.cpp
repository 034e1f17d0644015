// The pan table.
#include "pan.h"

#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>

namespace
{
// Fills the mel positions of the bins of a size-point spectrum: only bins that exist (below
// size / 2) and lie at or below 17 kHz and below Nyquist; the rest stay 0. Returns the count.
int32_t fillMel (float* table, int32_t size, float rate)
{
    const float width = rate / (float) size;
    const float top = vocoder_utils_hz_to_mel (17000.0f);
    // The last bin to fill is 17000 Hz divided by the bin width, truncated and capped at size / 2
    // - 1. For example, 48 kHz and 1024 points give a width of 46.875 Hz, a last bin of 362 and a
    // count of 363.
    int32_t last = (int32_t) (17000.0f / width);
    if (last > size / 2 - 1)
        last = size / 2 - 1;
    int32_t count = 0;
    for (int32_t i = 0; i <= last; ++i)
    {
        const float f = (float) i * width;
        if (f >= 0.5f * rate)
            break;
        // Scaled so that 17 kHz itself would map to 60.
        table[i] = 60.0f * vocoder_utils_hz_to_mel (f) / top;
        ++count;
    }
    return count;
}
} // namespace

PanTable* pan_new (const VocoderConfig* config)
{
    PanTable* pan = (PanTable*) calloc (1, sizeof (PanTable));
    if (pan == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    const int32_t n = config->frameSize;
    const int32_t m = config->fftSize;
    // calloc leaves every entry past each filled count at 0.
    pan->melFft = (float*) calloc ((size_t) (m / 2), sizeof (float));
    pan->melFrame = (float*) calloc ((size_t) (n / 2), sizeof (float));
    if (pan->melFft == nullptr || pan->melFrame == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        pan_destroy (pan);
        return nullptr;
    }
    const double halfPi = 1.5707963267948966;
    // The law is computed for i = 0..127; entry 128 then copies entry 127 rather than taking the
    // law's end value. Example: i = 64 gives theta = pi/4, a cosine of 0.7071 and a compromise of
    // sqrt(0.5 × 0.7071) ≈ 0.5946.
    for (int32_t i = 0; i < PAN_TABLE_POINTS - 1; ++i)
    {
        const double theta = (double) i / 128.0 * halfPi;
        pan->cosine[i] = (float) cos (theta);
        pan->compromise[i] = (float) sqrt ((1.0 - (double) i / 128.0) * cos (theta));
    }
    pan->cosine[PAN_TABLE_POINTS - 1] = pan->cosine[PAN_TABLE_POINTS - 2];
    pan->compromise[PAN_TABLE_POINTS - 1] = pan->compromise[PAN_TABLE_POINTS - 2];
    for (int32_t i = 0; i < PAN_TABLE_POINTS; ++i)
    {
        pan->cosineDb[i] = vocoder_utils_amplitude_to_db (pan->cosine[i]);
        pan->compromiseDb[i] = vocoder_utils_amplitude_to_db (pan->compromise[i]);
    }
    const float rate = (float) config->sampleRate;
    pan->melFftCount = fillMel (pan->melFft, m, rate);
    pan->melFrameCount = fillMel (pan->melFrame, n, rate);
    return pan;
}

void pan_destroy (PanTable* pan)
{
    if (pan == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (pan->melFft);
    free (pan->melFrame);
    free (pan);
}

void pan_lookup (const PanTable* pan, float position, float* left, float* right)
{
    // Truncates positions in 0..1 to an index from 0 to 128, and the right gain reads the mirrored
    // entry. At 0.5 both sides get entry 64 (≈ 0.5946). At 1 the right gets entry 0 (1.0) and the
    // left gets entry 128.
    const int32_t k = (int32_t) (position * 128.0f);
    *left = pan->compromise[k];
    *right = pan->compromise[128 - k];
}
