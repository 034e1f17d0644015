// The excitation builder.
#include "excitation_builder.h"

#include "analyzer.h"
#include "audio_kit.h"
#include "frame_windows.h"
#include "setup_builder.h"
#include "spectral_envelope.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// Allocates every buffer from the config's frame size N and FFT size M, with a ring of 2 M
// samples. calloc leaves the ring silent and writePosition at 0. On any failed allocation the
// partly built builder is released and null is returned.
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
    b->window = (float*) calloc ((size_t) n + 1, sizeof (float)); // the fill writes the wrap point too
    b->ring = (float*) calloc ((size_t) (2 * m), sizeof (float));
    if (b->magnitudeWork == nullptr || b->phaseWork == nullptr || b->timeWork == nullptr || b->inverseWindow == nullptr
        || b->window == nullptr || b->ring == nullptr)
    {
        // calloc zeroed every pointer, so free releases only the buffers that were allocated; free
        // of null does nothing.
        excitation_builder_free (b);
        return nullptr;
    }
    window_fill_hann (b->window, n);
    // The Hann window is 0 at entry 0, so 1 / window would be infinite there; the ends are skipped
    // and copied from their neighbours below. For N = 4, entries 1 and 2 are computed, then [0] =
    // [1] and [3] = [2]; below N = 3 every entry stays 0.
    for (int32_t i = 1; i + 1 < n; ++i)
        b->inverseWindow[i] = 1.0f / b->window[i];
    if (n >= 3)
    {
        b->inverseWindow[0] = b->inverseWindow[1];
        b->inverseWindow[n - 1] = b->inverseWindow[n - 2];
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

namespace
{
// Adds the first N samples of x into the ring at the write position, clears the half ring ahead
// and moves on by one hop.
void overlapAdd (ExcitationBuilder* b, const float* x, const float* window)
{
    const int32_t n = b->config->frameSize, m = b->config->fftSize, size = b->ringSize;
    const int32_t w = b->writePosition;
    for (int32_t i = 0; i < n; ++i)
    {
        // Each new frame is summed into what earlier frames left at these positions.
        b->ring[(w + i) % size] += window != nullptr ? x[i] * window[i] : x[i];
        // Zeroes the samples M ahead so a later frame adds onto silence rather than onto samples
        // from the previous pass of the ring; with N at most M these never overlap the ones just
        // added.
        b->ring[(w + i + m) % size] = 0.0f;
    }
    // The position moves by one hop and wraps; with a ring of 2048 and a hop of 256, 1920 becomes
    // 128.
    b->writePosition = (w + b->config->hop) % size;
}

// Fade of the first and last ten samples of a whitened frame.
constexpr float kEdgeFade[10] = { 0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f };
} // namespace

void excitation_builder_add_voiced (ExcitationBuilder* b, const FrameAnalysis* analysis)
{
    const VocoderConfig* config = b->config;
    const int32_t n = config->frameSize, m = config->fftSize;
    const float binHz = config->binWidth;
    float* mag = b->magnitudeWork;
    float* phase = b->phaseWork;
    const float* v = analysis->vocalTractEnvelope;
    memcpy (mag, analysis->magnitude, sizeof (float) * (size_t) n);
    memcpy (phase, analysis->phase, sizeof (float) * (size_t) n);

    // Whiten below 14 kHz by the vocal-tract envelope and the tilt; nothing above.
    int32_t top = (int32_t) (fminf (14000.0f, (float) (config->sampleRate / 2)) / binHz);
    // For example, a bin width of 46.875 Hz gives 14000 / 46.875 = 298.67, truncated to 298.
    if (top > n)
        top = n;
    // Bin 0 is skipped and keeps its unwhitened value.
    for (int32_t j = 1; j < top; ++j)
    {
        // The envelope is read at half the bin index, taking the larger of two neighbouring
        // points: j = 7 uses max (v[3], v[4]).
        const int32_t k = j / 2;
        const float vocalTract = fmaxf (v[k], k + 1 < n ? v[k + 1] : v[k]);
        // The values are in dB, so subtracting divides the gains.
        mag[j] = analysis->magnitude[j] - vocalTract - frame_analyzer_tilt ((float) j * binHz);
    }
    for (int32_t j = top; j < n; ++j)
        mag[j] = -120.0f;
    for (int32_t j = 0; j < n; ++j)
        mag[j] = vocoder_utils_db_to_gain_fast (mag[j] + analysis->windowGain);

    vocoder_fft_polar_with (config->fftScratch, mag, phase, config->log2FftSize, 0);
    const float scale = 0.5f / (float) m;
    vocoder_utils_scale (mag, n, scale);
    vocoder_utils_scale (phase, n, scale);
    float* time = b->timeWork;
    vocoder_interleave (mag, phase, time, n);

    // Subtracts the mean of the first and last samples so both ends sit near 0. For ends of 0.2
    // and 0.4, 0.3 is removed from every sample.
    const float offset = 0.5f * (time[n - 1] + time[0]);
    for (int32_t i = 0; i < m; ++i)
        time[i] -= offset;
    // Sample 0 and sample N-1 become exactly 0. The N / 2 bound keeps the two fades apart in
    // frames shorter than 20.
    for (int32_t i = 0; i < 10 && i < n / 2; ++i)
    {
        time[i] *= kEdgeFade[i];
        time[n - 1 - i] *= kEdgeFade[i];
    }
    // The voiced frame is already faded, so no window is applied.
    overlapAdd (b, time, nullptr);
}

void excitation_builder_add_unvoiced (ExcitationBuilder* b, const float* frame)
{
    overlapAdd (b, frame, b->window);
}

void excitation_builder_read (const ExcitationBuilder* b, float* out, int32_t count, int32_t offset)
{
    const int32_t n = b->config->frameSize, size = b->ringSize;
    // The count samples end N / 2 + offset after the write position.
    int32_t s = n / 2 + b->writePosition + offset - count;
    s = s < 0 ? s + size : s % size;
    if (s < 0) // a count beyond the ring: start where the ring allows
        s = ((s % size) + size) % size;
    // r is the number of leading samples left as they are. For N = 1024, count 768 and offset 0, r
    // = 256, and samples 256..767 take inverseWindow[512..1023], undoing the second half of the
    // newest window.
    const int32_t r = count - n / 2 - offset;
    for (int32_t i = 0; i < count; ++i)
    {
        const float x = b->ring[(s + i) % size];
        const int32_t wi = n / 2 + i - r;
        out[i] = i < r || wi < 0 || wi >= n ? x : x * b->inverseWindow[wi];
    }
}
