#pragma once
// The frame analyzer: runs once per hop on the audio thread, measures the newest analysis frames
// and leaves the result in one FrameAnalysis record that it owns and overwrites on every call.
// It decides whether the frame is voiced and at which pitch (pitch detection proposes, the voicing
// model confirms), and computes the long-frame and short-frame spectra that later stages read.
//
// Stages. The phase vocoder is lent at creation (without one no partials are picked); the noise
// reduction is owned; the spectral envelope, the Rd fit and the source/filter split are the
// analyzer's own steps (spectral_envelope.h). The clip repair (declipper.h) and the voice-source
// trackers (excitation_builder.h, voiced_band_estimator.h, pitch_mark_tracker.h) are owned stages
// run from frame_analyzer_process.

#include <stdint.h>

#include "voicing_model.h"

struct VocoderConfig;
struct PitchDetection;
struct PhaseVocoder;
struct FrameWindows;
struct SineTable;
struct NoiseReduction;
struct PitchMarkTracker;
struct ExcitationBuilder;
struct VoicedBandEstimator;

#define FRAME_ANALYSIS_MAX_PARTIALS 128
#define FRAME_ANALYSIS_MAX_MARKS 128
#define FRAME_ANALYZER_MAX_BANDS 256

/** One sinusoidal partial of a frame. */
struct Partial
{
    float frequency;      // Hz
    float amplitude;      // dB
    float harmonicNumber; // frequency over the frame's pitch
    float phase;          // radians
};

/** The per-frame analysis; pitch, Rd and the partials keep the last voiced frame's values, so
    readers test the voiced flag first. */
struct FrameAnalysis
{
    int32_t voiced;
    float voicingProbability;
    int32_t invalid;          // the frame's magnitude or phase failed the check sum
    float pitch;              // Hz, of the last voiced frame; 150 at creation
    float previousPitch;      // Hz, before the last voiced update; 150 at creation
    float previousLevel;      // dB
    float clarity;
    float highpassedClarity;
    float level;              // dB of the DC-blocked short frame
    float rd;                 // glottal shape of the last voiced frame
    int32_t partialCount;
    Partial partials[FRAME_ANALYSIS_MAX_PARTIALS];
    float* envelope;          // N (N/2 used): smoothed spectral envelope, dB
    float* vocalTractEnvelope; // N (N/2 used)
    float* sourceEnvelope;    // N
    float* frame;             // N: newest input samples after clip repair
    float* longFrame;         // 1.5 N: newest input samples
    float marks[FRAME_ANALYSIS_MAX_MARKS]; // glottal-closure marks
    int32_t firstMark;
    int32_t lastMark;
    float* magnitude;         // M: dB magnitude of the Hann-windowed frame, mirrored
    float* phase;             // M (M/2 used): radians
    float* excitation;        // 1.5 N
    float* scratch;           // N
    float* noiseGain;         // N: per-bin gain of the last noise reduction, dB
    float clipScore;          // >= 0.5 means clipped
    int32_t voicedOnset;      // voiced after an unvoiced frame
    int32_t pitchJump;        // voiced after voiced with the pitch ratio outside [0.75, 1.33]
    float frameMinimum;       // smallest sample before clip repair
    float voicedLimit;        // Hz
    float spectralCentroid;   // Hz, long frame below 10000 Hz
    float windowGain;         // dB of the N-point Hann window's sum
};

/** One quarter-ERB band of the envelope's band table. */
struct EnvelopeBand
{
    float centre;      // Hz
    float binPosition; // centre over the whole-number bin width rate / M
    float level;       // dB: the band's largest magnitude in the last frame
};

struct FrameAnalyzer
{
    const VocoderConfig* config;   // not owned
    PhaseVocoder* phaseVocoder;    // not owned; null: no partials are picked
    PitchDetection* pitchDetection; // not owned
    int32_t smoothingWidth;        // bins in 1000 Hz
    EnvelopeBand bands[FRAME_ANALYZER_MAX_BANDS];
    int32_t bandCount;
    float* work[4];                // M each: long-frame FFT halves, short-frame and envelope FFT halves
    float* envelopeWork;           // M (N used): the unsmoothed envelope
    float* smoothedSource;         // M/2: moving averages of the source/filter split
    SineTable* sineTable;          // owned
    FrameAnalysis* analysis;       // owned
    float noiseReductionThreshold; // dB
    float noiseReductionRatio;
    int32_t formantAnalysis;       // run the source/filter split
    int32_t excitation;            // build the excitation signal
    int32_t pitchMarks;            // track glottal-closure marks
    float voicingThreshold;        // 0.7
    NoiseReduction* noiseReduction; // owned
    FrameWindows* windows;         // owned
    float* longDb;                 // M: dB magnitude of the long frame, mirrored
    float* longMagnitude;          // M (M/2 used): linear magnitude of the long frame
    float* tiltAtBins;             // N (N/2 used): the tilt curve at the N-point bins
    float harmonicLevels[FRAME_ANALYSIS_MAX_PARTIALS]; // tilt-corrected levels of the Rd fit
    float rdEstimate;              // last glottal shape estimate, 0.30 .. 2.69
    float sourceGain;              // dB: level of the fitted source template at the first harmonic
    VoicingModel* voicingModel;    // owned
    VoicingFeatures features;      // the last frame's voicing features
    float pitchCandidate;          // the last frame's detected pitch, Hz, or -1 when none
    PitchMarkTracker* markTracker; // owned: glottal-closure marks
    ExcitationBuilder* excitationBuilder; // owned: the excitation signal
    VoicedBandEstimator* voicedBandEstimator; // owned, lent the sine table: the voiced limit
};

/** A new analyzer (allocations are not expected to fail at engine creation; null when they do). */
FrameAnalyzer* frame_analyzer_new (const VocoderConfig* config, PhaseVocoder* phaseVocoder, PitchDetection* pitchDetection);
/** Frees the analyzer and what it owns; null is reported and ignored. */
void frame_analyzer_free (FrameAnalyzer* analyzer);

/** Analyses one frame: longFrame holds the newest 1.5 N samples, frame the newest N (rewritten in
    place with the repaired samples), levelDb the ring buffer's level of the frame. */
FrameAnalysis* frame_analyzer_process (FrameAnalyzer* analyzer, const float* longFrame, float* frame, float levelDb);
/** frame_analyzer_process in two steps. The first measures the long frame and decides voicing,
    pitch, level, clarity, voicing probability and onset; the second repairs clipping and computes
    what the resynthesis reads (short-frame spectrum, noise reduction, partials, envelopes, Rd,
    excitation, marks); while glottal-closure marks are tracked it may still find the frame
    unvoiced. The second must run with the same frames before the next first step. */
FrameAnalysis* frame_analyzer_detect (FrameAnalyzer* analyzer, const float* longFrame, const float* frame, float levelDb);
void frame_analyzer_complete (FrameAnalyzer* analyzer, const float* longFrame, float* frame);

void frame_analyzer_set_noise_reduction (FrameAnalyzer* analyzer, float threshold, float ratio);
void frame_analyzer_set_formant_analysis (FrameAnalyzer* analyzer, int32_t flag);
void frame_analyzer_set_excitation (FrameAnalyzer* analyzer, int32_t flag);
void frame_analyzer_set_pitch_marks (FrameAnalyzer* analyzer, int32_t flag);

/** Keeps the best-scoring partial of each harmonic slot and drops partials below harmonic 0.75 or
    at -120 dB and lower; returns the new count. */
int32_t frame_analyzer_prune_partials (Partial* partials, int32_t count);
