#pragma once
// The voicing model: the probability that an analysis frame is voiced, from eleven features of the
// frame through a small network (11 inputs, two rectified hidden layers of 64 and 32 units, a
// logistic output). The frame analyzer calls it once per frame and treats 0.7 or more, together
// with a detected pitch, as voiced.
//
// The weights are compiled in (voicing_model_weights.cpp, declared in voicing_model_weights.h) and
// named by voicing_model_identifier.

#include <stdint.h>

#include "voicing_model_weights.h"

struct VocoderConfig;
struct FrameAnalyzer;
struct FrameAnalysis;
struct PitchDetection;

#define VOICING_MODEL_FEATURES 11
#define VOICING_MODEL_HIDDEN1 64
#define VOICING_MODEL_HIDDEN2 32
#define VOICING_MODEL_HISTORY 5

static_assert (VOICING_MODEL_FEATURES * VOICING_MODEL_HIDDEN1 == sizeof (voicing_model_w1) / sizeof (float), "layer 1");
static_assert (VOICING_MODEL_HIDDEN1 * VOICING_MODEL_HIDDEN2 == sizeof (voicing_model_w2) / sizeof (float), "layer 2");

/** The eleven features, in the network's input order. */
enum VoicingFeature
{
    VOICING_LEVEL,              // frame level, dB
    VOICING_CENTROID,           // spectral centroid, Hz
    VOICING_CLARITY,            // periodicity of the frame
    VOICING_BEST_SCORE,         // the pitch detection's best score
    VOICING_SUBHARMONIC_RATIO,  // magnitude at f/2 over magnitude at f
    VOICING_CORRELATION_PEAKS,  // correlation peaks above 0.3
    VOICING_FLATNESS,           // spectral flatness, 80 to 4000 Hz
    VOICING_LOW_BAND_RATIO,     // share of magnitude in 80 to 1000 Hz
    VOICING_VOICE_BAND_RATIO,   // share of magnitude in 80 to 4000 Hz
    VOICING_LEVEL_CHANGE,       // level less the mean of the last five frames
    VOICING_CEPSTRAL_PEAK,      // cepstral peak prominence
};

struct VoicingFeatures
{
    float values[VOICING_MODEL_FEATURES];
};

struct VoicingModel
{
    const VocoderConfig* config; // not owned
    int32_t version;             // 3
    const char* identifier;      // not owned: names the compiled-in weight set
    int32_t lowFirstBin;         // b80
    int32_t lowLastBin;          // b1000
    int32_t voiceFirstBin;       // b80
    int32_t voiceLastBin;        // b4000
    int32_t flatnessFirstBin;    // b80
    int32_t flatnessLastBin;     // b4000
    int32_t halfSize;            // M / 2
    float levelHistory[VOICING_MODEL_HISTORY];
    int32_t historyIndex;
    int32_t historyCount;
    float* real;      // M / 2
    float* imaginary; // M / 2
};

// The fixed normalisation of the features: (feature - centre) / scale.
extern const float voicing_model_centre[VOICING_MODEL_FEATURES];
extern const float voicing_model_scale[VOICING_MODEL_FEATURES];

/** A new model for the config (null when memory runs out). */
VoicingModel* voicing_model_new (const VocoderConfig* config);
/** Frees the model; null is ignored. */
void voicing_model_free (VoicingModel* model);

/** Fills the features of the frame the analyzer has just measured (pitchHz: its candidate, at
    least 0), then appends the frame level to the level history. */
void voicing_model_features (VoicingModel* model, const FrameAnalyzer* analyzer, const PitchDetection* pitchDetection,
                             const FrameAnalysis* analysis, float pitchHz, VoicingFeatures* features);
/** The probability in (0, 1) that the frame is voiced. */
float voicing_model_probability (const VoicingModel* model, const VoicingFeatures* features);
/** Cepstral peak prominence of an M-point mirrored dB spectrum (uses the model's buffers). */
float voicing_model_cepstral_peak (VoicingModel* model, const float* db);
