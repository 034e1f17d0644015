#pragma once
// The synthesis stage: turns one analysed frame into the stereo synthesis frames of a
// resynthesis group. Every voice of the preset in that group takes part by its synthesis type:
//   0  sinusoids from the frame's analysed partials, shaped and rendered by inverse FFT
//   1  sinusoids at the harmonics of the detected pitch, shaped and rendered by inverse FFT
//   2  the resampling voice, mixed in the time domain
//   3  the noise part only
//   4  the glottal voice (glottal_synth.h), summed per group through the vocal-tract filter
// Every voice but type 2 (and voices with skipNoise) also plays a noise part: the frame's own
// spectrum above a start frequency (all of it in unvoiced frames), re-panned and re-levelled.
//
// The voice shaping (pitch ratio with vibrato, partial frequencies, formants, the 60-band
// equaliser and pan map and their modulation, the harmonic equaliser and the harmony rescale)
// lives here too. Audio thread only; nothing allocates after creation.

#include <stdint.h>

struct VocoderConfig;
struct PitchCorrection;
struct FrameWindows;
struct FrameAnalysis;
struct NoiseReduction;
struct InputStatistics;
struct InverseFftSynthesis;
struct ResamplingVoice;
struct GlottalSynth;
struct SineTable;
struct PanTable;
struct VoicePreset;
struct VoiceParams;
struct AudioFlow;
struct AudioFlowFrame;

#define SYNTHESIS_VOICES 8
#define SYNTHESIS_MAX_PARTIALS 128

struct Synthesis
{
    const VocoderConfig* config;              // not owned
    PitchCorrection* pitchCorrection;         // not owned
    InverseFftSynthesis* inverseFftSynthesis; // owned
    const FrameWindows* analysisWindows;      // not owned
    ResamplingVoice* resamplingVoices[SYNTHESIS_VOICES]; // owned
    VoicePreset* preset;                      // not owned
    SineTable* sineTable;                     // owned
    PanTable* panTable;                       // owned
    InputStatistics* inputStatistics;         // not owned
    int32_t beat;
    int32_t hundredths;
    int32_t sequencerStep;
    int32_t sequencerLength;
    float lowBandWeights[10];
    float* sinusoidSpectra[4]; // N each: left re, left im, right re, right im
    float* noiseSpectra[4];    // M each
    float* sinusoidFrames[2];  // N each
    float* noiseFrames[2];     // M each
    float* bus[2];             // N each: the time-domain bus
    float partials[SYNTHESIS_MAX_PARTIALS][4];
    float* bandTable;          // N: 40 log10 (1 + (k rate / M) / 700)
    float outputSlope;         // dB per unit of voicing probability below 0.7
    AudioFlow* flow;           // not owned: the block flow whose renderer slots this stage fills
    GlottalSynth* glottal;     // owned: the glottal voices and the vocal-tract filter
    int32_t framesRendered;
};

Synthesis* synthesis_new (const VocoderConfig* config, PitchCorrection* pitchCorrection, const FrameWindows* analysisWindows);
void synthesis_destroy (Synthesis* s);
void synthesis_set_input_statistics (Synthesis* s, InputStatistics* statistics);
void synthesis_set_sequencer_length (Synthesis* s, int32_t length);
void synthesis_set_beat (Synthesis* s, int32_t beat, int32_t hundredths);
/** Renders group 0 or 1 of the current frame into left and right (N samples each, overwritten). */
int32_t synthesis_render_group (Synthesis* s, const FrameAnalysis* analysis, const NoiseReduction* noiseReduction,
                                float* left, float* right, int32_t group);

// Voice pitch and partial shaping (they act on the working partial list).
/** The voice's pitch ratio for a voiced frame; -1 for an unvoiced one. */
float synthesis_pitch_ratio (Synthesis* s, const FrameAnalysis* analysis, VoiceParams* voice, int32_t voiceIndex);
int32_t synthesis_prepare_analysed_partials (Synthesis* s, VoiceParams* voice, const FrameAnalysis* analysis, float ratio);
/** Type 1: the harmonics of the frame's pitch; returns the count. */
int32_t synthesis_generate_harmonics (Synthesis* s, VoiceParams* voice, const FrameAnalysis* analysis);
int32_t synthesis_shape_frequencies (Synthesis* s, VoiceParams* voice, float ratio, float pitch, float voicedLimit,
                                     int32_t count);
void synthesis_apply_formants (Synthesis* s, const FrameAnalysis* analysis, VoiceParams* voice, int32_t count);
void synthesis_apply_spectral_eq (Synthesis* s, VoiceParams* voice, int32_t count);
void synthesis_apply_harmonic_eq (Synthesis* s, VoiceParams* voice, int32_t count);
void synthesis_pan_partials (Synthesis* s, VoiceParams* voice, int32_t count);
/** Rescales harmony to harmonyScaled for every voice in use (nothing before a preset is attached). */
void synthesis_set_scale_length (Synthesis* s, int32_t length);
/** harmonyScaled = round (harmony x length / presetScaleLength) for every voice in use; nothing
    while presetScaleLength or length is not above 0. */
void synthesis_scale_harmony (VoicePreset* preset, int32_t length);
/** Attaches the preset and derives eqStep and panStep of every voice in use. */
void synthesis_apply_preset (Synthesis* s, VoicePreset* preset);
/** Advances every voice's equaliser and pan modulation; once per frame before the groups render. */
void synthesis_begin_frame (Synthesis* s);

/** The gain (dB) of a voice sequencer step level: 16 dB per unit below 1, and 0 dB for a level of
    1 or above. */
float synthesis_step_gain_db (float step);

/** The voiced limit the stage works with: the frame's, or a fixed 6000 Hz while the analysis
    has no voiced-band estimate (limit 0). */
float synthesis_voiced_limit (const FrameAnalysis* analysis);

/** Installs the stage in both renderer slots of the block flow. */
void synthesis_attach (Synthesis* s, AudioFlow* flow);
/** The block flow's renderer: runs the per-frame steps before the first group of a frame. */
void synthesis_flow_render (void* user, const AudioFlowFrame* frame, int32_t group, float* left, float* right);
