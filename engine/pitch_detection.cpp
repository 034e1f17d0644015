// Pitch detection: decimation, normalised correlation, clarities, comb scoring and the prior.
#include "pitch_detection.h"

#include "audio_kit.h"
#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace
{
// Cutoff of the spectral highpass that pitch_detection_clarity_highpassed applies to the decimated
// frame.
constexpr float kHighpassHz = 175.0f;
// Corner of the two cascaded one-pole lowpasses run before decimation.
constexpr float kLowpassHz = 5000.0f;
// Lowest accepted candidate as a MIDI note; the prior bins read in pitch_detection_detect are
// quarter semitones counted from this note.
constexpr float kMinimumMidi = 35.5f;
constexpr float kMaximumHz = 1684.0f;
// A correlation peak must exceed this to become a candidate.
constexpr float kCandidateThreshold = 0.1f;
// Weight of the prior in a candidate's score; kCorrelationWeight weighs the peak's correlation
// height, and both are added to the comb score.
constexpr float kPriorWeight = 0.35f;
constexpr float kCorrelationWeight = 4.0f;
// Factor applied to every prior bin on each pitch_detection_decay_prior call; 14 calls roughly
// halve it.
constexpr float kPriorDecay = 0.95f;
// Half-width of the prior's triangle in bins: 32 quarter semitones, eight semitones on each side.
constexpr int32_t kPriorHalfWidth = 32;

// A supported input rate, the factor it is decimated by, and the rate after decimation (rate /
// factor).
struct DecimationRow
{
    int32_t rate;
    int32_t factor;
    int32_t decimatedRate;
};

// Every row brings the detector to 8000, 11025 or 12000 Hz; an input rate that is not listed is
// rejected by pitch_detection_new.
constexpr DecimationRow kDecimation[] = {
    { 8000, 1, 8000 },   { 11025, 1, 11025 }, { 16000, 2, 8000 },   { 22050, 2, 11025 },
    { 24000, 2, 12000 }, { 32000, 4, 8000 },  { 44100, 4, 11025 },  { 48000, 4, 12000 },
    { 88200, 8, 11025 }, { 96000, 8, 12000 }, { 176400, 16, 11025 }, { 192000, 16, 12000 },
};

const DecimationRow* findDecimation (int32_t rate)
{
    for (const DecimationRow& row : kDecimation)
        if (row.rate == rate)
            return &row;
    return nullptr;
}

// A zero-filled array. A length of 0 or less still asks for one element, so calloc is never asked
// for zero elements and cannot give a null pointer that the callers' checks would read as out of
// memory.
float* zeroed (int32_t n)
{
    return (float*) calloc ((size_t) (n > 0 ? n : 1), sizeof (float));
}

// Anchors of the comb: the lobes at (or near) the first seven harmonics, the dips between them, and
// the ends. Further lobes continue at every 24th entry with a slow decay.
struct CombAnchor
{
    // Index into the comb.
    int32_t position;
    double weight;
};

// Harmonic h sits at comb index 24 h, because pitch_detection_harmonic_score reads index k at k /
// 24 times the fundamental. Index 24 is the fundamental and 48 the second harmonic, and the
// negative entries 12 apart fall between harmonics.
constexpr CombAnchor kCombHead[] = {
    { 0, 0.0891 },   { 12, -0.2631 }, { 24, 1.1591 },  { 36, -0.3559 }, { 48, 0.5811 },
    { 60, -0.3437 }, { 72, 0.6411 },  { 84, -0.2693 }, { 95, 0.4376 },  { 108, -0.2835 },
    { 119, 0.4194 }, { 132, -0.2204 }, { 142, 0.1354 }, { 149, -0.1051 }, { 169, 0.2385 },
    { 180, -0.1 },
};
// Tail lobe and dip weights before their decay, the weight at the comb's last index, and the
// overall sum that pitch_detection_fill_comb makes the weights reach by choosing the exponent q.
constexpr double kCombTailLobe = 0.15;
constexpr double kCombTailDip = 0.09;
constexpr double kCombLastWeight = -0.0763;
constexpr double kCombSum = 0.3345;
// Capacity of the anchor array that combAnchors fills.
constexpr int32_t kCombMaxAnchors = 64;

// Writes the head anchors, then for each harmonic h from 8 a lobe at 24 h weighted 0.15 exp(-(h -
// 8) / 12). If it still fits, a dip follows 12 entries later at -0.09 times the same decay, and a
// final anchor goes on the last index; returns the count. At h = 20 the decay is about 0.37,
// giving a lobe of about 0.055.
int32_t combAnchors (CombAnchor* anchors)
{
    int32_t n = 0;
    for (const CombAnchor& a : kCombHead)
        anchors[n++] = a;
    for (int32_t h = 8; 24 * h < PITCH_DETECTION_COMB_SIZE - 1; ++h)
    {
        const double decay = exp (-(double) (h - 8) / 12.0);
        anchors[n++] = { 24 * h, kCombTailLobe * decay };
        if (24 * h + 12 < PITCH_DETECTION_COMB_SIZE - 1)
            anchors[n++] = { 24 * h + 12, -kCombTailDip * decay };
    }
    anchors[n++] = { PITCH_DETECTION_COMB_SIZE - 1, kCombLastWeight };
    return n;
}

// Neighbouring anchors alternate in sign. Between them the comb follows a raised cosine to the
// power q, measured from the negative end: the larger q, the narrower the lobes and the wider the
// negative regions between them.
double fillComb (double* w, const CombAnchor* anchors, int32_t n, double q)
{
    // Every index from 0 to the last is filled, since the first anchor is at 0 and the final
    // anchor is at the comb's last index.
    double sum = 0.0;
    for (int32_t a = 0; a + 1 < n; ++a)
    {
        const CombAnchor& from = anchors[a];
        const CombAnchor& to = anchors[a + 1];
        const double high = from.weight > to.weight ? from.weight : to.weight;
        const double low = from.weight > to.weight ? to.weight : from.weight;
        const int32_t span = to.position - from.position;
        for (int32_t k = from.position; k < to.position; ++k)
        {
            const double t = (double) (k - from.position) / (double) span;
            // u runs from 0 at the lower-weighted anchor to 1 at the higher one, so the curve
            // rises toward the lobe whichever way the pair is ordered. Between 0.0891 at 0 and
            // -0.2631 at 12, index 6 gets the low weight plus 0.5 to the power q times the
            // difference.
            const double u = to.weight > from.weight ? t : 1.0 - t;
            w[k] = low + (high - low) * pow (0.5 - 0.5 * cos (M_PI * u), q);
        }
    }
    // The loop stops short of each pair's right anchor, so the final anchor is written here.
    w[anchors[n - 1].position] = anchors[n - 1].weight;
    for (int32_t k = 0; k < PITCH_DETECTION_COMB_SIZE; ++k)
        sum += w[k];
    return sum;
}

float midiOf (float hz)
{
    return vocoder_utils_hz_to_midi (hz);
}
} // namespace

// Bisects q over 1..20 for 60 steps: a sum above kCombSum means q is too small, so low rises.
// Sixty halvings shrink the interval far below float precision, and the comb is then refilled at
// the midpoint and stored as floats. If the sum stays on one side of kCombSum over the whole
// range, q ends at 20 (sum too high) or 1 (too low).
void pitch_detection_fill_comb (float* weights)
{
    CombAnchor anchors[kCombMaxAnchors];
    const int32_t n = combAnchors (anchors);
    double w[PITCH_DETECTION_COMB_SIZE];
    // The sum falls as q grows; find the q that gives the comb its overall sum.
    double low = 1.0, high = 20.0;
    for (int32_t i = 0; i < 60; ++i)
    {
        const double mid = 0.5 * (low + high);
        if (fillComb (w, anchors, n, mid) > kCombSum)
            low = mid;
        else
            high = mid;
    }
    fillComb (w, anchors, n, 0.5 * (low + high));
    for (int32_t k = 0; k < PITCH_DETECTION_COMB_SIZE; ++k)
        weights[k] = (float) w[k];
}

// length is the window in samples, lags how many correlation values to produce, and fftSize the
// transform length, with log2Size its base-2 logarithm. Any failed allocation frees what was made
// and returns null. scratch is left null by calloc; pitch_detection_new sets it before any
// transform.
NormalizedCorrelator* normalized_correlator_new (int32_t length, int32_t lags, int32_t fftSize, int32_t log2Size)
{
    NormalizedCorrelator* c = (NormalizedCorrelator*) calloc (1, sizeof (NormalizedCorrelator));
    if (c == nullptr)
        return nullptr;
    c->length = length;
    c->lags = lags;
    c->fftSize = fftSize;
    c->log2Size = log2Size;
    c->halfSize = fftSize / 2;
    c->squares = zeroed (length);
    c->roots = zeroed (lags);
    c->time = zeroed (fftSize);
    c->firstReal = zeroed (c->halfSize);
    c->firstImaginary = zeroed (c->halfSize);
    c->secondReal = zeroed (c->halfSize);
    c->secondImaginary = zeroed (c->halfSize);
    if (c->squares == nullptr || c->roots == nullptr || c->time == nullptr || c->firstReal == nullptr
        || c->firstImaginary == nullptr || c->secondReal == nullptr || c->secondImaginary == nullptr)
    {
        normalized_correlator_free (c);
        return nullptr;
    }
    return c;
}

void normalized_correlator_free (NormalizedCorrelator* c)
{
    if (c == nullptr)
        return;
    free (c->squares);
    free (c->roots);
    free (c->time);
    free (c->firstReal);
    free (c->firstImaginary);
    free (c->secondReal);
    free (c->secondImaginary);
    free (c);
}

// Writes fftSize values to out. The first lags of them hold the normalised correlation between the
// reference window (the second half of x) and the same-length window k samples earlier. Returns 0,
// leaving out all zero, when the reference energy is zero or not finite; otherwise 1. At k = 0 the
// correlation equals the energy, so out[0] is 1 up to rounding.
int32_t normalized_correlator_process (NormalizedCorrelator* c, const float* x, float* out)
{
    const int32_t w = c->length;
    const int32_t half = w / 2;
    const int32_t lags = c->lags;
    const int32_t size = c->fftSize;
    memset (out, 0, sizeof (float) * (size_t) size);

    for (int32_t m = 0; m < w; ++m)
        c->squares[m] = x[m] * x[m];
    double energy = 0.0;
    for (int32_t m = half; m < w; ++m)
        energy += c->squares[m];
    if (! isfinite (energy))
        return 0;
    c->roots[0] = (float) sqrt (energy);
    if (c->roots[0] == 0.0f)
        return 0;
    // Energy of the window x[W/2 - k .. W - 1 - k], kept as a running sum.
    for (int32_t k = 1; k < lags; ++k)
    {
        // Moving the window one sample earlier adds x[W/2 - k] and drops x[W - k]. Rounding can
        // drive the sum slightly negative, so such lags get a root of 0 and, in the loop below, a
        // value of 0.
        energy += (double) c->squares[half - k] - (double) c->squares[w - k];
        c->roots[k] = energy > 0.0 ? (float) sqrt (energy) : 0.0f;
    }

    // r[k] = sum over the reference window of x[m] x[m - k]: the linear convolution of x with the
    // reversed reference window, read at W - 1 - k (positions the circular wrap never reaches).
    memset (c->time, 0, sizeof (float) * (size_t) size);
    memcpy (c->time, x, sizeof (float) * (size_t) w);
    vocoder_fft_real_forward_from_with (c->scratch, c->time, c->firstReal, c->firstImaginary, c->log2Size);
    memset (c->time, 0, sizeof (float) * (size_t) size);
    // The reversed reference window: its W - W/2 samples, last first.
    for (int32_t j = 0; j < w - half; ++j)
        c->time[j] = x[w - 1 - j];
    vocoder_fft_real_forward_from_with (c->scratch, c->time, c->secondReal, c->secondImaginary, c->log2Size);

    // DC and Nyquist are real and share bin 0; the other bins multiply as complex numbers.
    c->firstReal[0] *= c->secondReal[0];
    c->firstImaginary[0] *= c->secondImaginary[0];
    for (int32_t k = 1; k < c->halfSize; ++k)
    {
        const float ar = c->firstReal[k], ai = c->firstImaginary[k];
        const float br = c->secondReal[k], bi = c->secondImaginary[k];
        c->firstReal[k] = ar * br - ai * bi;
        c->firstImaginary[k] = ar * bi + ai * br;
    }
    vocoder_fft_real_inverse_scaled_with (c->scratch, c->firstReal, c->firstImaginary, c->log2Size, 1.0f, c->time,
                                          2 * c->halfSize);
    // Each forward spectrum is twice the DFT and the inverse is unnormalised.
    const float scale = 1.0f / (4.0f * (float) size);

    const float root0 = c->roots[0];
    for (int32_t k = 0; k < lags; ++k)
    {
        const float r = c->time[w - 1 - k] * scale;
        const float norm = root0 * c->roots[k];
        const float v = norm > 1e-10f ? r / norm : 0.0f;
        // |r| never exceeds the product of the roots; beyond it lies only the transforms' rounding,
        // which grows huge against a window that is nearly silent (the first frames of a note).
        out[k] = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
    }
    return 1;
}

// Zeroes every bin below cutoffHz, including DC, and writes the first length samples of the
// inverse back into frame. With rate 11025 and a 1024-point transform, bins are about 10.8 Hz
// apart, so bins 1 to 16 are cleared at 175 Hz. The output keeps the transforms' constant gain,
// which the normalised correlation that follows divides out.
void normalized_correlator_highpass (NormalizedCorrelator* c, float* frame, float rate, float cutoffHz)
{
    const int32_t half = c->halfSize;
    memset (c->time, 0, sizeof (float) * (size_t) c->fftSize);
    memcpy (c->time, frame, sizeof (float) * (size_t) c->length);
    vocoder_fft_real_forward_from_with (c->scratch, c->time, c->firstReal, c->firstImaginary, c->log2Size);
    c->firstReal[0] = 0.0f; // DC; the Nyquist term in firstImaginary[0] stays
    for (int32_t i = 1; i < half; ++i)
        if ((float) i * rate / (float) c->fftSize < cutoffHz)
        {
            c->firstReal[i] = 0.0f;
            c->firstImaginary[i] = 0.0f;
        }
    vocoder_fft_real_inverse_scaled_with (c->scratch, c->firstReal, c->firstImaginary, c->log2Size, 1.0f, c->time, 2 * half);
    memcpy (frame, c->time, sizeof (float) * (size_t) c->length);
}

// The decimated window is 1.5 frames of input divided by the factor, and half of it is searched as
// lags. A 1024-sample frame at 44100 Hz gives factor 4, 384 samples at 11025 Hz and 192 lags, the
// longest lag being about 57 Hz. correlation and compressed are sized for the larger of the two
// transform lengths, since one takes the correlator's full output and the other half of the
// analysis spectrum.
PitchDetection* pitch_detection_new (const VocoderConfig* config)
{
    if (config == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    const DecimationRow* row = findDecimation (config->sampleRate);
    if (row == nullptr)
    {
        VOCODER_LOG (4, "unsupported rate for pitch detection: %d", config->sampleRate);
        return nullptr;
    }
    PitchDetection* pd = (PitchDetection*) calloc (1, sizeof (PitchDetection));
    if (pd == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    pd->config = config;
    PitchDecimation& d = pd->decimation;
    d.factor = row->factor;
    d.rate = row->decimatedRate;
    d.length = (3 * config->frameSize / 2) / row->factor;
    d.lags = d.length / 2;
    d.fftSize = PITCH_DETECTION_FFT_SIZE;
    d.log2FftSize = PITCH_DETECTION_FFT_LOG2;

    const int32_t m = config->fftSize > PITCH_DETECTION_FFT_SIZE ? config->fftSize : PITCH_DETECTION_FFT_SIZE;
    pd->decimated = zeroed (d.length);
    pd->correlation = zeroed (m);
    pd->highpassed = zeroed (d.length);
    pd->highpassedCorrelation = zeroed (PITCH_DETECTION_FFT_SIZE);
    pd->compressed = zeroed (m);
    pd->correlator = normalized_correlator_new (d.length, d.lags, d.fftSize, d.log2FftSize);
    if (pd->correlator != nullptr)
        pd->correlator->scratch = config->fftScratch;
    if (pd->decimated == nullptr || pd->correlation == nullptr || pd->highpassed == nullptr
        || pd->highpassedCorrelation == nullptr || pd->compressed == nullptr || pd->correlator == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        pitch_detection_destroy (pd);
        return nullptr;
    }

    // Coefficient of a one-pole lowpass at 5000 Hz for the input rate, used as y = (1 - a) x + a
    // y: at 44100 Hz, w is about 0.712 and a about 0.505.
    const double w = 2.0 * M_PI * (double) kLowpassHz / (double) config->sampleRate;
    const double dd = 2.0 - cos (w);
    const double a = dd - sqrt (dd * dd - 1.0);
    pd->lowpassGain = (float) (1.0 - a);
    pd->lowpassFeedback = (float) -a;
    // -1 means no detection yet, so pitch_detection_update_prior does nothing until
    // pitch_detection_detect finds a pitch.
    pd->bestLag = -1;
    pitch_detection_fill_comb (pd->comb);
    return pd;
}

void pitch_detection_destroy (PitchDetection* pd)
{
    if (pd == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (pd->decimated);
    free (pd->correlation);
    free (pd->highpassed);
    free (pd->highpassedCorrelation);
    free (pd->compressed);
    normalized_correlator_free (pd->correlator);
    free (pd);
}

// Filters each frame from a zero state, with no carry-over between frames, through the two
// cascaded lowpasses. It then sums each run of factor samples into one decimated sample; the sum's
// constant gain cancels in the normalised correlation. It reads length times factor input samples.
// When the window is silent, pd->correlation stays all zero, so both clarities come out 0 and
// pitch_detection_detect finds no candidate.
void pitch_detection_prepare (PitchDetection* pd, const float* frame)
{
    const PitchDecimation& d = pd->decimation;
    const float b = pd->lowpassGain, c = pd->lowpassFeedback;
    // Each decimated sample sums its run of filtered samples in order, in a local.
    float* decimated = pd->decimated;
    float y1 = 0.0f, y2 = 0.0f;
    for (int32_t j = 0, i = 0; j < d.length; ++j)
    {
        float sum = 0.0f;
        for (int32_t end = i + d.factor; i < end; ++i)
        {
            y1 = b * frame[i] - c * y1;
            y2 = b * y1 - c * y2;
            sum += y2;
        }
        decimated[j] = sum;
    }
    normalized_correlator_process (pd->correlator, pd->decimated, pd->correlation);
}

// Skips the peak at lag 0 by finding the first strict local minimum in p[1..n-2], then returns the
// largest value from there to the end, never below 0. For 1, 0.4, 0.2, 0.5, 0.8, 0.6 the dip is at
// index 2 and the result is 0.8. With fewer than three values or no dip it returns 0.
float pitch_detection_peak_after_dip (const float* p, int32_t n)
{
    if (n - 1 < 2)
        return 0.0f;
    int32_t i = 1;
    while (i < n - 1 && ! (p[i] < p[i - 1] && p[i] < p[i + 1]))
        ++i;
    if (i >= n - 1)
        return 0.0f;
    float best = 0.0f;
    for (; i < n; ++i)
        if (p[i] > best)
            best = p[i];
    return best;
}

float pitch_detection_clarity (PitchDetection* pd)
{
    return pitch_detection_peak_after_dip (pd->correlation, pd->decimation.lags);
}

// Works on the decimated frame left by pitch_detection_prepare, copied so pd->decimated and
// pd->correlation stay as they were; the correlator's working buffers are overwritten. A
// highpassed window with no energy gives 0.
float pitch_detection_clarity_highpassed (PitchDetection* pd)
{
    const PitchDecimation& d = pd->decimation;
    memcpy (pd->highpassed, pd->decimated, sizeof (float) * (size_t) d.length);
    normalized_correlator_highpass (pd->correlator, pd->highpassed, (float) d.rate, kHighpassHz);
    if (! normalized_correlator_process (pd->correlator, pd->highpassed, pd->highpassedCorrelation))
        return 0.0f;
    return pitch_detection_peak_after_dip (pd->highpassedCorrelation, d.lags);
}

float pitch_detection_lag_to_hz (const PitchDetection* pd, int32_t i)
{
    const float* p = pd->correlation;
    // Parabolic interpolation through the peak and its neighbours, so i needs valid entries on
    // both sides. Values 0.6, 0.8, 0.7 around lag 100 put the vertex at 100.167, which at 11025 Hz
    // is about 110.1 Hz. A zero curvature keeps the integer lag.
    const float a = p[i - 1], b = p[i], c = p[i + 1];
    const float denominator = a - 2.0f * b + c;
    const float vertex = denominator != 0.0f ? (float) i + 0.5f * (a - c) / denominator : (float) i;
    return (float) pd->decimation.rate / vertex;
}

float pitch_detection_harmonic_score (const PitchDetection* pd, const float* s, float f)
{
    const VocoderConfig* config = pd->config;
    const int32_t half = config->fftSize / 2;
    const float binHz = (float) config->sampleRate / (float) config->fftSize;
    // step maps comb index k to spectrum position k f / 24 in bins, so index 24 lands on the
    // fundamental: at 44100 Hz with fftSize 2048, 220 Hz gives a step of about 0.426, and index 24
    // falls at bin 10.2. Each position is read by linear interpolation between the two nearest
    // bins. The comb is taken four entries at a time, and the loop stops once the next group would
    // reach bin half - 1, keeping reads of s[q + 1] inside the first half.
    const float step = f / (24.0f * binHz);
    float score = 0.0f;
    for (int32_t j = 0; 4 * j < PITCH_DETECTION_COMB_SIZE; ++j)
    {
        for (int32_t k = 4 * j; k < 4 * j + 4; ++k)
        {
            const float position = (float) k * step;
            const int32_t q = (int32_t) position;
            score += pd->comb[k] * (s[q] + (s[q + 1] - s[q]) * (position - (float) q));
        }
        if ((float) (4 * j + 7) * step >= (float) (half - 1))
            break;
    }
    return score;
}

// Compresses the first half of the spectrum, taking the square root of each bin scaled by 512 /
// fftSize. It then scores every correlation peak between lag 5 and lags - 2 that exceeds 0.1 and
// falls between MIDI 35.5 and 1684 Hz, and the best positive score wins. Returns that candidate's
// frequency in Hz and stores its lag for pitch_detection_update_prior, or returns -1 with lag -1.
float pitch_detection_detect (PitchDetection* pd, const float* spectrum)
{
    const VocoderConfig* config = pd->config;
    const int32_t m = config->fftSize;
    int32_t k = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Two bins at a time with the same double-precision operations (square roots are exact to
    // the rounding, so the same bits).
    {
        const __m128d scale = _mm_set1_pd (512.0), size = _mm_set1_pd ((double) m);
        for (; k + 2 <= m / 2; k += 2)
        {
            const __m128d x = _mm_cvtps_pd (_mm_castpd_ps (_mm_load_sd ((const double*) (spectrum + k))));
            const __m128 r = _mm_cvtpd_ps (_mm_sqrt_pd (_mm_div_pd (_mm_mul_pd (x, scale), size)));
            _mm_store_sd ((double*) (pd->compressed + k), _mm_castps_pd (r));
        }
    }
#endif
    // Finishes the bins the paired loop left, or all of them without SSE2.
    for (; k < m / 2; ++k)
        pd->compressed[k] = (float) sqrt ((double) spectrum[k] * 512.0 / (double) m);

    const float* ncc = pd->correlation;
    float best = 0.0f;
    int32_t bestLag = -1;
    float bestHz = -1.0f;
    for (int32_t i = 5; i <= pd->decimation.lags - 2; ++i)
    {
        if (! (ncc[i] > ncc[i - 1] && ncc[i] > ncc[i + 1] && ncc[i] > kCandidateThreshold))
            continue;
        const float f = pitch_detection_lag_to_hz (pd, i);
        const float midi = midiOf (f);
        if (midi < kMinimumMidi || f > kMaximumHz)
            continue;
        // The prior is read at the candidate's quarter-semitone bin: 220 Hz, MIDI 57, reads bin
        // (57 - 35.5) * 4 = 86.
        const float score = pitch_detection_harmonic_score (pd, pd->compressed, f)
                            + kPriorWeight * pd->prior[(int32_t) ((midi - kMinimumMidi) * 4.0f)]
                            + kCorrelationWeight * ncc[i];
        if (score > best)
        {
            best = score;
            bestLag = i;
            bestHz = f;
            // bestScore changes only when a candidate wins, so after a frame with none it keeps an
            // earlier value.
            pd->bestScore = score;
        }
    }
    pd->bestLag = bestLag;
    return bestLag < 0 ? -1.0f : bestHz;
}

// Every bin shrinks by 0.95 per call, so after 14 calls without reinforcement a bin holds about
// 0.49 of its value.
void pitch_detection_decay_prior (PitchDetection* pd)
{
    for (float& p : pd->prior)
        p *= kPriorDecay;
}

// Adds a triangle whose height is the best peak's correlation, centred on bin (MIDI - 36) * 4 and
// clipped to the prior's bins. It relies on pd->bestLag from the same frame's
// pitch_detection_detect and does nothing when that call found no pitch. For 220 Hz, MIDI 57 and c
// = 84, bins 52 to 83 gain (1 - (84 - b) / 32) h, rising from 0 to 31/32 h, and bins 84 to 115
// fall from h to h / 32.
void pitch_detection_update_prior (PitchDetection* pd, float frequency)
{
    if (pd->bestLag < 0)
        return;
    const float h = pd->correlation[pd->bestLag];
    const int32_t c = (int32_t) ((midiOf (frequency) - 36.0f) * 4.0f);
    const float width = (float) kPriorHalfWidth;
    // A triangle of half-width 32 bins peaking with h at bin c.
    const int32_t rising = c - kPriorHalfWidth > 0 ? c - kPriorHalfWidth : 0;
    const int32_t peak = c < PITCH_DETECTION_PRIOR_BINS ? c : PITCH_DETECTION_PRIOR_BINS;
    for (int32_t b = rising; b < peak; ++b)
        pd->prior[b] += (1.0f - (float) (c - b) / width) * h;
    const int32_t falling = c > 0 ? c : 0;
    const int32_t end = c + kPriorHalfWidth < PITCH_DETECTION_PRIOR_BINS ? c + kPriorHalfWidth : PITCH_DETECTION_PRIOR_BINS;
    for (int32_t b = falling; b < end; ++b)
        pd->prior[b] += (1.0f - (float) (b - c) / width) * h;
}
