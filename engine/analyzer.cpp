// The frame analyzer.
#include "analyzer.h"

#include "audio_kit.h"
#include "declipper.h"
#include "excitation_builder.h"
#include "frame_windows.h"
#include "log_block.h"
#include "noise_reduction.h"
#include "phase_vocoder.h"
#include "pitch_detection.h"
#include "pitch_mark_tracker.h"
#include "setup_builder.h"
#include "spectral_envelope.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"
#include "voiced_band_estimator.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
// Pitch and previousPitch start at 150 Hz, so the first voiced frame's ratio test divides by a
// defined value; both marks start at 64.
constexpr float kStartPitch = 150.0f;
constexpr int32_t kStartMark = 64;
constexpr float kVoicingThreshold = 0.7f;
constexpr float kCentroidLimitHz = 10000.0f;
// Consecutive voiced pitches with a ratio above 1.33 or below 0.75 flag a jump: 140 Hz after 100
// Hz gives 1.4, a jump, and 110 after 100 gives 1.1, none.
constexpr float kJumpUp = 1.33f;
constexpr float kJumpDown = 0.75f;

// Zero-filled, with at least one element even for a size of zero or less, so such a size never
// looks like a failed allocation.
float* zeroed (int32_t n)
{
    return (float*) calloc ((size_t) (n > 0 ? n : 1), sizeof (float));
}

// Accepts a partly built record: a buffer that failed to allocate is null, which free ignores.
void freeAnalysis (FrameAnalysis* a)
{
    if (a == nullptr)
        return;
    free (a->envelope);
    free (a->vocalTractEnvelope);
    free (a->sourceEnvelope);
    free (a->frame);
    free (a->longFrame);
    free (a->magnitude);
    free (a->phase);
    free (a->excitation);
    free (a->scratch);
    free (a->noiseGain);
    free (a);
}

// The record is calloc'ed, so every flag, count and scalar starts at zero; one failed buffer
// discards the whole record.
FrameAnalysis* newAnalysis (const VocoderConfig* config)
{
    FrameAnalysis* a = (FrameAnalysis*) calloc (1, sizeof (FrameAnalysis));
    if (a == nullptr)
        return nullptr;
    const int32_t n = config->frameSize, m = config->fftSize, l = config->longFrameSize;
    a->envelope = zeroed (n);
    a->vocalTractEnvelope = zeroed (n);
    a->sourceEnvelope = zeroed (n);
    a->frame = zeroed (n);
    a->longFrame = zeroed (l);
    a->magnitude = zeroed (m);
    a->phase = zeroed (m);
    a->excitation = zeroed (l);
    a->scratch = zeroed (n);
    a->noiseGain = zeroed (n);
    if (a->envelope == nullptr || a->vocalTractEnvelope == nullptr || a->sourceEnvelope == nullptr
        || a->frame == nullptr || a->longFrame == nullptr || a->magnitude == nullptr || a->phase == nullptr
        || a->excitation == nullptr || a->scratch == nullptr || a->noiseGain == nullptr)
    {
        freeAnalysis (a);
        return nullptr;
    }
    a->pitch = kStartPitch;
    a->previousPitch = kStartPitch;
    a->firstMark = kStartMark;
    a->lastMark = kStartMark;
    return a;
}

// Mirrors entries 1 .. M/2 - 1 of a spectrum into M - 1 .. M/2 + 1.
void mirror (float* x, int32_t m)
{
    // For m = 8 this copies entries 1..3 into 7..5; entries 0 and m/2 are not written, so callers
    // set the middle bin themselves.
    for (int32_t k = 1; k < m / 2; ++k)
        x[m - k] = x[k];
}

// The long frame's linear and dB magnitude and its spectral centroid.
void longFrameSpectrum (FrameAnalyzer* fa, const float* longFrame)
{
    const VocoderConfig* config = fa->config;
    const int32_t m = config->fftSize, half = m / 2, l = config->longFrameSize;
    float* buffer = fa->longDb; // time buffer first, dB spectrum afterwards
    float* re = fa->work[0];
    float* im = fa->work[1];
    // Zero-padding to the FFT size assumes it is at least the long-frame length.
    memcpy (buffer, longFrame, sizeof (float) * (size_t) l);
    memset (buffer + l, 0, sizeof (float) * (size_t) (m - l));
    frame_windows_apply_long_semicircle (fa->windows, buffer);
    vocoder_fft_real_forward_from_with (config->fftScratch, buffer, re, im, config->log2FftSize);

    float* mag = fa->longMagnitude;
    for (int32_t k = 0; k < half; ++k)
        mag[k] = 0.5f * sqrtf (re[k] * re[k] + im[k] * im[k]);

    const float binHz = config->binWidth;
    // Bins below 10 kHz, truncated, and never past half the spectrum; at 20 Hz per bin the sums
    // cover bins 0..499.
    const int32_t limit = (int32_t) (kCentroidLimitHz / binHz);
    float weighted = 0.0f, total = 0.0f;
    for (int32_t k = 0; k < limit && k < half; ++k)
    {
        weighted += (float) k * binHz * mag[k];
        total += mag[k];
    }
    fa->analysis->spectralCentroid = weighted / total; // 0/0 on digital silence (the model copes)

    // The dB spectrum overwrites the time buffer, which is no longer needed, with the semicircle
    // window's gain as the offset; the middle bin is pinned to -120 dB before mirroring.
    vocoder_utils_amplitude_to_db_block (mag, buffer, half, window_semicircle_gain_db (l));
    buffer[half] = -120.0f;
    mirror (buffer, m);
}

// The Hann-windowed short frame's dB magnitude and phase.
void shortFrameSpectrum (FrameAnalyzer* fa)
{
    const VocoderConfig* config = fa->config;
    const int32_t m = config->fftSize, half = m / 2, n = config->frameSize;
    FrameAnalysis* a = fa->analysis;
    float* magnitude = a->magnitude;
    float* phase = a->phase;
    float* first = fa->work[2];
    float* second = fa->work[3];
    // Only the zero padding is cleared; the phase is written whole below (its first half by the
    // transform, the rest by the mirror) but for the bin at half.
    memcpy (magnitude, a->frame, sizeof (float) * (size_t) n);
    memset (magnitude + n, 0, sizeof (float) * (size_t) (m - n));
    phase[half] = 0.0f;
    a->windowGain = frame_windows_apply_hann (fa->windows, magnitude);
    // The sum of the windowed samples is the zero-frequency value, taken directly so its sign can
    // set that bin's phase to 0 or pi below.
    float s = 0.0f;
    for (int32_t i = 0; i < n; ++i) // the zero padding beyond the frame adds nothing
        s += magnitude[i];
    // The transform writes magnitudes to work[2] and phases to work[3], and only their first
    // halves are copied back.
    vocoder_deinterleave (magnitude, first, second, half);
    vocoder_fft_polar_with (config->fftScratch, first, second, config->log2FftSize, 1);
    memcpy (magnitude, first, sizeof (float) * (size_t) half);
    memcpy (phase, second, sizeof (float) * (size_t) half);
    magnitude[0] = fabsf (2.0f * s);
    phase[0] = s > 0.0f ? 0.0f : (float) M_PI;
    log_block_log10f (magnitude, magnitude, half);
    for (int32_t k = 0; k < half; ++k)
    {
        // log10 of zero is minus infinity, which fails isfinite. Such bins, and any below -120 dB,
        // are set to -120. A log value of -7 gives -140 before the window gain is subtracted.
        const float db = 20.0f * magnitude[k] - a->windowGain;
        magnitude[k] = isfinite (db) && db >= -120.0f ? db : -120.0f;
    }
    mirror (magnitude, m);
}

// Voiced when the probability is a number of at least the threshold and a pitch was found.
void decideVoicing (FrameAnalyzer* fa, float f0)
{
    FrameAnalysis* a = fa->analysis;
    const int32_t wasVoiced = a->voiced;
    const float p = a->voicingProbability;
    // An unvoiced frame clears only the voiced flag; pitch, previousPitch and pitchJump keep their
    // last values.
    if (! isnan (p) && p >= fa->voicingThreshold && f0 > 0.0f)
    {
        // previousPitch moves only on voiced frames, so it is the previous voiced frame's pitch,
        // even across unvoiced gaps.
        a->previousPitch = a->pitch;
        a->pitch = f0;
        a->voiced = 1;
        const float ratio = f0 / a->previousPitch;
        a->pitchJump = wasVoiced == 1 && (ratio > kJumpUp || ratio < kJumpDown) ? 1 : 0;
    }
    else
        a->voiced = 0;
}
} // namespace

FrameAnalyzer* frame_analyzer_new (const VocoderConfig* config, PhaseVocoder* phaseVocoder, PitchDetection* pitchDetection)
{
    // A null phase vocoder is accepted; only config and pitch detection are required.
    if (config == nullptr || pitchDetection == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    FrameAnalyzer* fa = (FrameAnalyzer*) calloc (1, sizeof (FrameAnalyzer));
    if (fa == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    const int32_t m = config->fftSize;
    fa->config = config;
    fa->phaseVocoder = phaseVocoder;
    fa->pitchDetection = pitchDetection;
    bool ok = true;
    for (float*& w : fa->work)
    {
        w = zeroed (m);
        ok = ok && w != nullptr;
    }
    fa->sineTable = vocoder_utils_sine_table_new();
    fa->analysis = newAnalysis (config);
    fa->windows = frame_windows_new (config);
    fa->longDb = zeroed (m);
    fa->longMagnitude = zeroed (m);
    fa->envelopeWork = zeroed (m);
    fa->smoothedSource = zeroed (m / 2);
    fa->tiltAtBins = zeroed (config->frameSize);
    fa->noiseReduction = noise_reduction_new (config);
    fa->voicingModel = voicing_model_new (config);
    fa->markTracker = pitch_mark_tracker_new (config);
    fa->excitationBuilder = excitation_builder_new (config);
    fa->voicedBandEstimator = voiced_band_estimator_new (config, fa->sineTable);
    // Every allocation is attempted before one combined check. Members not reached stay null from
    // calloc, and the partly built analyzer goes to frame_analyzer_free.
    if (! ok || fa->sineTable == nullptr || fa->analysis == nullptr || fa->windows == nullptr || fa->longDb == nullptr
        || fa->longMagnitude == nullptr || fa->envelopeWork == nullptr || fa->smoothedSource == nullptr
        || fa->tiltAtBins == nullptr || fa->noiseReduction == nullptr || fa->voicingModel == nullptr
        || fa->markTracker == nullptr || fa->excitationBuilder == nullptr || fa->voicedBandEstimator == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        frame_analyzer_free (fa);
        return nullptr;
    }
    // The mode flags, noise-reduction settings and Rd estimate keep calloc's zeros, so formant
    // analysis, excitation and pitch marks are off until their setters run.
    fa->voicingThreshold = kVoicingThreshold;
    frame_analyzer_init_envelope (fa);
    vocoder_utils_init_exp_sine_tables();
    vocoder_utils_init_lifter_table (fa->sineTable);
    return fa;
}

void frame_analyzer_free (FrameAnalyzer* fa)
{
    if (fa == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    // The owned stages are released; the lent config, phase vocoder and pitch detection are not.
    for (float* w : fa->work)
        free (w);
    if (fa->sineTable != nullptr)
        vocoder_utils_sine_table_free (fa->sineTable);
    freeAnalysis (fa->analysis);
    if (fa->windows != nullptr)
        frame_windows_free (fa->windows);
    free (fa->longDb);
    free (fa->longMagnitude);
    free (fa->envelopeWork);
    free (fa->smoothedSource);
    free (fa->tiltAtBins);
    if (fa->noiseReduction != nullptr)
        noise_reduction_destroy (fa->noiseReduction);
    voicing_model_free (fa->voicingModel);
    pitch_mark_tracker_free (fa->markTracker);
    excitation_builder_free (fa->excitationBuilder);
    voiced_band_estimator_free (fa->voicedBandEstimator);
    free (fa);
}

FrameAnalysis* frame_analyzer_process (FrameAnalyzer* fa, const float* longFrame, float* frame, float levelDb)
{
    FrameAnalysis* a = frame_analyzer_detect (fa, longFrame, frame, levelDb);
    frame_analyzer_complete (fa, longFrame, frame);
    return a;
}

FrameAnalysis* frame_analyzer_detect (FrameAnalyzer* fa, const float* longFrame, const float* frame, float levelDb)
{
    const VocoderConfig* config = fa->config;
    const int32_t n = config->frameSize;
    FrameAnalysis* a = fa->analysis;
    PitchDetection* pd = fa->pitchDetection;

    // The inputs are copied into the record first, and the caller's frame is left unchanged in
    // this step.
    memcpy (a->frame, frame, sizeof (float) * (size_t) n);
    memcpy (a->longFrame, longFrame, sizeof (float) * (size_t) config->longFrameSize);
    // Must come before pitch detection, which reads the long-frame magnitude this fills.
    longFrameSpectrum (fa, longFrame);
    pitch_detection_prepare (pd, longFrame);
    a->previousLevel = a->level;
    a->level = levelDb;
    a->clarity = pitch_detection_clarity (pd);
    a->highpassedClarity = pitch_detection_clarity_highpassed (pd);
    a->frameMinimum = vocoder_utils_min (frame, n);
    const float f0 = pitch_detection_detect (pd, fa->longMagnitude);
    fa->pitchCandidate = f0;
    // Taken before decideVoicing overwrites the flag, so the onset compares with the previous
    // frame.
    const int32_t wasVoiced = a->voiced;

    // A missing pitch, zero or negative, reaches the feature extraction as 0 Hz.
    voicing_model_features (fa->voicingModel, fa, pd, a, f0 > 0.0f ? f0 : 0.0f, &fa->features);
    a->voicingProbability = voicing_model_probability (fa->voicingModel, &fa->features);
    decideVoicing (fa, f0);
    a->voicedOnset = a->voiced == 1 && wasVoiced == 0 ? 1 : 0;
    return a;
}

void frame_analyzer_complete (FrameAnalyzer* fa, const float* longFrame, float* frame)
{
    const VocoderConfig* config = fa->config;
    const int32_t n = config->frameSize;
    FrameAnalysis* a = fa->analysis;
    PitchDetection* pd = fa->pitchDetection;

    // Clip repair of the analysis frame (the long-frame measures above saw the unrepaired input).
    const float period = a->voiced ? (float) config->sampleRate / a->pitch : 0.0f;
    // A voiced frame's period in samples is sampleRate / pitch, for example 48000 / 200 = 240, and
    // 0 otherwise. The repaired samples go to a->frame and are then copied back to the caller.
    a->clipScore = frame_declip (longFrame, config->longFrameSize, a->frame, n, period);
    memcpy (frame, a->frame, sizeof (float) * (size_t) n);

    shortFrameSpectrum (fa);
    // Only the first N bins are checked. A failing frame is marked invalid with no partials and
    // skips noise reduction, envelopes and every later stage.
    if (vocoder_utils_check_sum (a->magnitude, n) || vocoder_utils_check_sum (a->phase, n))
    {
        a->invalid = 1;
        a->partialCount = 0;
        return;
    }
    a->invalid = 0;
    const int32_t half = config->fftSize / 2;
    // The noise profile learns from this frame before reducing it, and the first N bins of its
    // attenuation are kept as noiseGain.
    noise_reduction_learn (fa->noiseReduction, a->magnitude, a->level);
    noise_reduction_process (fa->noiseReduction, a->magnitude, fa->noiseReductionThreshold, fa->noiseReductionRatio,
                             half, a->highpassedClarity);
    memcpy (a->noiseGain, fa->noiseReduction->attenuation, sizeof (float) * (size_t) n);
    pitch_detection_decay_prior (pd);

    // Unvoiced frames stop after the envelope and the optional unvoiced excitation, so the
    // partials, Rd and voiced limit keep their last voiced values.
    if (! a->voiced)
    {
        frame_analyzer_envelope (fa, a);
        if (fa->excitation)
            excitation_builder_add_unvoiced (fa->excitationBuilder, a->frame);
        return;
    }
    a->voicedLimit = voiced_band_estimate (fa->voicedBandEstimator, fa->longDb, a->pitch);
    // Without a phase vocoder the previous partials stay and are pruned again.
    if (fa->phaseVocoder != nullptr)
    {
        phase_vocoder_update (fa->phaseVocoder, a->phase);
        a->partialCount = phase_vocoder_pick_partials (fa->phaseVocoder, a->magnitude, a->phase, a->partials, a->pitch,
                                                       FRAME_ANALYSIS_MAX_PARTIALS, config->fftSize, config->binWidth);
    }
    pitch_detection_update_prior (pd, a->pitch);
    a->partialCount = frame_analyzer_prune_partials (a->partials, a->partialCount);
    frame_analyzer_envelope (fa, a);
    // The source fit is read only by the glottal voices and the source/filter split, which come
    // with formant analysis. It keeps no state but the last fit (which a frame without partials
    // keeps), so turned on it fits from the next such frame as if it had run all along.
    if (fa->formantAnalysis)
        frame_analyzer_fit_rd (fa, a, &fa->rdEstimate, &fa->sourceGain);
    // Copied on every voiced frame; with formant analysis off it holds the last fitted value, or 0
    // if no fit has run.
    a->rd = fa->rdEstimate;
    if (fa->formantAnalysis)
    {
        frame_analyzer_split_source_filter (fa, a);
        if (fa->excitation)
        {
            excitation_builder_add_voiced (fa->excitationBuilder, a);
            excitation_builder_read (fa->excitationBuilder, a->excitation, config->longFrameSize, -config->fftSize / 16);
        }
    }
    if (fa->pitchMarks)
        pitch_mark_track (fa->markTracker, fa->excitation ? a->excitation : longFrame, a);
    return;
}

int32_t frame_analyzer_prune_partials (Partial* partials, int32_t count)
{
    // A count of zero or less yields 0, and a count above 128 is clamped.
    if (count <= 0)
        return 0;
    if (count > FRAME_ANALYSIS_MAX_PARTIALS)
        count = FRAME_ANALYSIS_MAX_PARTIALS;
    bool dropped[FRAME_ANALYSIS_MAX_PARTIALS] = {};
    // Partials picked in frequency order have rising harmonic numbers: the rivals of a partial
    // (harmonic numbers within half of its own whole one) then lie next to it, and only they need
    // looking at. Any other order, or a NaN, has every partial looked at.
    bool rising = true;
    for (int32_t i = 1; i < count && rising; ++i)
        rising = partials[i].harmonicNumber >= partials[i - 1].harmonicNumber;
    for (int32_t i = 0; i < count; ++i)
    {
        const float h = partials[i].harmonicNumber;
        // Partials below 0.75 are dropped without competing, so they never knock out a rival.
        if (h < 0.75f)
        {
            dropped[i] = true;
            continue;
        }
        const float r = roundf (h);
        // The score is the dB amplitude less 20 per unit of distance from the nearest whole
        // harmonic. h 2.9 at -30 dB scores -32 and h 3.05 at -29 dB scores -30, so the 2.9 partial
        // is dropped from slot 3.
        const float score = partials[i].amplitude - 20.0f * fabsf ((float) (int32_t) (h + 0.5f) - h);
        int32_t from = 0, to = count - 1;
        // In rising order, the scan widens from i while neighbours stay inside the slot (r - 0.5,
        // r + 0.5).
        if (rising)
        {
            from = i;
            while (from > 0 && partials[from - 1].harmonicNumber > r - 0.5f)
                --from;
            to = i;
            while (to + 1 < count && partials[to + 1].harmonicNumber < r + 0.5f)
                ++to;
        }
        for (int32_t j = from; j <= to; ++j)
        {
            const float hj = partials[j].harmonicNumber;
            // Rivals already dropped are skipped, and a tie keeps both, since only a strictly
            // higher score drops i.
            if (j == i || dropped[j] || ! (hj > r - 0.5f && hj < r + 0.5f))
                continue;
            const float scoreJ = partials[j].amplitude - 20.0f * fabsf ((float) (int32_t) (hj + 0.5f) - hj);
            if (scoreJ > score)
            {
                dropped[i] = true;
                break;
            }
        }
    }
    int32_t kept = 0;
    // Compaction keeps the original order and also removes partials at -120 dB or below.
    for (int32_t i = 0; i < count; ++i)
        if (! dropped[i] && partials[i].amplitude > -120.0f)
            partials[kept++] = partials[i];
    return kept;
}

void frame_analyzer_set_noise_reduction (FrameAnalyzer* fa, float threshold, float ratio)
{
    // Stored only; frame_analyzer_complete reads them on the next frame.
    fa->noiseReductionThreshold = threshold;
    fa->noiseReductionRatio = ratio;
}

void frame_analyzer_set_formant_analysis (FrameAnalyzer* fa, int32_t flag)
{
    // Gates both the Rd fit and the source/filter split on voiced frames.
    fa->formantAnalysis = flag;
}

void frame_analyzer_set_excitation (FrameAnalyzer* fa, int32_t flag)
{
    // Adds unvoiced frames to the excitation, and voiced ones too while formant analysis is on.
    fa->excitation = flag;
}

void frame_analyzer_set_pitch_marks (FrameAnalyzer* fa, int32_t flag)
{
    fa->pitchMarks = flag;
}
