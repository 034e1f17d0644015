#pragma once
// Pitch detection: the fundamental of the voice in each analysis frame.
//
// The frame is low-passed and decimated to 8000, 11025 or 12000 Hz so that one 384-sample
// normalised correlation serves every engine rate. Peaks of that correlation are the candidate
// periods; each is scored by a harmonic comb laid over the frame's magnitude spectrum, by a slowly
// adapting prior over pitch and by its own correlation value, and the best one is the frame's
// pitch. Two periodicity measures (clarities) and the best score are left for the voicing
// decision.
//
// Per frame the frame analyzer calls: prepare, clarity, clarity_highpassed, detect, and later
// decay_prior (valid frames) and update_prior (voiced frames). Nothing allocates except creation.

#include <stdint.h>

struct VocoderConfig;
struct VocoderFftScratch;

#define PITCH_DETECTION_FFT_SIZE 512
#define PITCH_DETECTION_FFT_LOG2 9
#define PITCH_DETECTION_PRIOR_BINS 256
#define PITCH_DETECTION_COMB_SIZE 512

/** The normalised correlation of a frame's reference window (its second half) against earlier
    windows, computed with 512-point transforms. */
struct NormalizedCorrelator
{
    int32_t length;   // W
    int32_t lags;     // W / 2
    int32_t fftSize;  // 512
    int32_t log2Size; // 9
    VocoderFftScratch* scratch; // not owned: the transforms' scratch (the config's; null: the stack)
    int32_t halfSize; // 256
    float* squares;   // W
    float* roots;     // W / 2: root of the window energy per lag
    float* time;      // 512
    float* firstReal;
    float* firstImaginary;
    float* secondReal;
    float* secondImaginary; // 256 each
};

struct PitchDecimation
{
    int32_t length;      // W = 1.5 N / g
    int32_t lags;        // W / 2
    int32_t rate;        // decimated rate, Hz
    int32_t factor;      // g
    int32_t fftSize;     // 512
    int32_t log2FftSize; // 9
};

struct PitchDetection
{
    PitchDecimation decimation;
    const VocoderConfig* config;      // not owned
    float* decimated;                 // W
    float* correlation;               // M; lags 0 .. W/2 - 1 meaningful
    NormalizedCorrelator* correlator; // owned
    float* highpassed;                // W
    float* highpassedCorrelation;     // 512
    float* compressed;                // M (M/2 used)
    float prior[PITCH_DETECTION_PRIOR_BINS]; // evidence per quarter semitone from MIDI 36
    float bestScore;                  // of the last frame that had a candidate
    int32_t bestLag;                  // of the last detection; -1 when it found none
    float lowpassGain;                // b = 1 - a
    float lowpassFeedback;            // c = -a
    float comb[PITCH_DETECTION_COMB_SIZE]; // harmonic comb, 24 entries per harmonic spacing
};

/** A new detector for the config's rate (null, reported, when the rate is not supported or memory
    runs out). */
PitchDetection* pitch_detection_new (const VocoderConfig* config);
/** Frees the detector; null is reported and ignored. */
void pitch_detection_destroy (PitchDetection* pd);

/** Low-passes and decimates the 1.5 N samples of frame and computes their correlation. */
void pitch_detection_prepare (PitchDetection* pd, const float* frame);
/** Periodicity of the prepared frame. */
float pitch_detection_clarity (PitchDetection* pd);
/** Periodicity of the prepared frame after a 175 Hz high-pass. */
float pitch_detection_clarity_highpassed (PitchDetection* pd);
/** The pitch in Hz, or -1 when the frame has none. spectrum: M/2 linear magnitudes, bin width
    rate / M. */
float pitch_detection_detect (PitchDetection* pd, const float* spectrum);
void pitch_detection_decay_prior (PitchDetection* pd);
/** Reinforces the prior around the accepted pitch (Hz); nothing when the last detection found no
    candidate. */
void pitch_detection_update_prior (PitchDetection* pd, float frequency);

// Pieces of the detector, open for tests and for the voicing features.
/** Largest value (not below 0) from the first strict local minimum on; 0 without one. */
float pitch_detection_peak_after_dip (const float* p, int32_t n);
/** Frequency of the parabolic vertex through lags i - 1, i, i + 1 of the correlation. */
float pitch_detection_lag_to_hz (const PitchDetection* pd, int32_t i);
/** The comb's score of frequency f over the compressed spectrum of this frame. */
float pitch_detection_harmonic_score (const PitchDetection* pd, const float* compressed, float f);
/** Fills the 512 comb weights. */
void pitch_detection_fill_comb (float* weights);

NormalizedCorrelator* normalized_correlator_new (int32_t length, int32_t lags, int32_t fftSize, int32_t log2Size);
void normalized_correlator_free (NormalizedCorrelator* c);
/** out[k] for k < lags (the first 512 entries of out are cleared); 1 on success, 0 when the
    reference window is silent or not finite. */
int32_t normalized_correlator_process (NormalizedCorrelator* c, const float* frame, float* out);
/** Zeroes DC and every bin below cutoffHz of the frame's 512-point spectrum, in place. */
void normalized_correlator_highpass (NormalizedCorrelator* c, float* frame, float rate, float cutoffHz);
