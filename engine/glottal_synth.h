#pragma once
// The glottal voices: the source signal of every voice of synthesis type 4, rendered at the
// voice's target pitch block by block into a per-voice ring, and the vocal-tract filter that gives
// the summed sources of a resynthesis group the singer's spectral envelope.
//
// Sources by glottalSynthType:
//   0        LF glottal pulse train (lf_pulse.h), at the level of the singer's first partial
//   1-7, 12  the FM voice (fm_synth.h); only 12 applies the voice's fmArchType
//   9        PSOLA resynthesis of the singer's own pulses (psola_synth.h)
//   11       the singer's excitation signal itself
//   13       a 400 Hz test tone at amplitude 0.1, one phase shared by every voice and engine
//   8, 10 and any other value: silence (the ring still advances)
//
// One GlottalSynth belongs to the synthesis stage and serves the eight voice slots, selected by
// the voice index of each voice's GlottalSynthParams. Audio thread only; every buffer is allocated
// by glottal_synth_new and nothing allocates, locks or logs while rendering or filtering.

#include <stdint.h>

struct VocoderConfig;
struct FrameAnalysis;
struct FrameWindows;
struct NoiseReduction;
struct GlottalSynthParams;
struct GroupParams;
struct LfPulseGenerator;
struct FmSynth;
struct PsolaSynth;
struct InputStatistics;
struct VocoderRandom;

#define GLOTTAL_SYNTH_VOICES 8
/** Level (dB) of the LF pulse train's first partial before the vocal-tract filter, which
    imposes the singer's own envelope and level. */
#define GLOTTAL_SOURCE_LEVEL_DB 4.0f
/** Level (dB) the synthesis gives an FM voice before the vocal-tract filter. */
#define GLOTTAL_FM_LEVEL_DB 7.0f

/** A ring of samples: appended at the write position, read backwards from it. */
struct SampleRing
{
    int32_t writePosition;
    int32_t size;   // 2 N
    float* data;
};

/** The vocal-tract filter's spectral shaper: dB envelope in, minimum-phase filter applied. */
struct SpectralShaper
{
    float* db;          // M: the dB input; afterwards the filter's real part
    float* imaginary;   // M: the filter's imaginary part
    float* logMagnitude; // M
    float* work[2];     // 2 M each
    float* output;      // M
};

struct GlottalSynth
{
    const VocoderConfig* config;                // not owned
    float* voiceOutput[GLOTTAL_SYNTH_VOICES];   // N each: the voice's source block of this frame
    SampleRing rings[GLOTTAL_SYNTH_VOICES];
    LfPulseGenerator* pulses[GLOTTAL_SYNTH_VOICES];
    FmSynth* fm[GLOTTAL_SYNTH_VOICES];
    PsolaSynth* psola;
    VocoderRandom* random;                      // the engine's generator (not owned) or ownRandom
    VocoderRandom* ownRandom;                   // owned: used until the engine lends its own
    float vtfMultiplier;                        // 1 when made; the filtered group's on every call
    int32_t vtfAlgorithm;
    float formantExponential;
    float noiseJitter;
    // The vocal-tract filter.
    FrameWindows* windows;                      // owned
    float* sourceSum;                           // M: scratch of the caller's form
    float* spectrum[2];                         // N each: real, imaginary
    float* smoothedEnvelope;                    // N / 2, dB
    float* workingEnvelope;                     // N / 2 + 1, dB
    float* tiltCurve;                           // N / 2, dB
    float* ceilingCurve;                        // N / 2, dB
    float* toneCurve;                           // N / 2, dB
    float* ring;                                // 2 M: overlap-add ring
    int32_t ringPosition;
    SpectralShaper shaper;
};

GlottalSynth* glottal_synth_new (const VocoderConfig* config);
void glottal_synth_free (GlottalSynth* synth);
/** Lends the engine's random generator for the voices' per-cycle draws (null: the synth's own). */
void glottal_synth_set_random (GlottalSynth* synth, VocoderRandom* random);

/** Renders the voice's source for one frame (N samples when params->onset is set, else hop) and
    appends it to the voice's ring. */
void glottal_synth_render_voice (GlottalSynth* synth, GlottalSynthParams* params, const FrameAnalysis* frame);
/** Appends n zeros to a ring. */
void glottal_synth_silence_voice (SampleRing* ring, int32_t n);
/** Reads n samples ending offset samples before the write position (offset 0 or -hop) without
    moving it. */
void glottal_synth_read_voice (const SampleRing* ring, float* destination, int32_t n, int32_t offset);
/** Applies the voice's fmArchType to its FM voice when glottalSynthType is 12. */
void glottal_synth_update_fm_architecture (GlottalSynth* synth, GlottalSynthParams* params);
/** Advances the LFO of each of the eight FM voices once. */
/** 1 when a glottalSynthType plays through the voice's FM synth (1..7 and 12). */
int32_t glottal_synth_is_fm_type (int32_t type);
void glottal_synth_update_lfos (GlottalSynth* synth, int32_t beat, int32_t centibeat, int32_t hop);
/** The voice slot's FM LFO settings (lfoType, lfoFreq, lfoOnsetTime). */
void glottal_synth_set_lfo (GlottalSynth* synth, int32_t voice, int32_t waveform, float speed, float fadeInTime);
void glottal_synth_set_lfo_speed (GlottalSynth* synth, int32_t voice, float speed);

void glottal_synth_set_vtf_multiplier (GlottalSynth* synth, float value);
void glottal_synth_set_vtf_algorithm (GlottalSynth* synth, int32_t value);
void glottal_synth_set_formant_exponential (GlottalSynth* synth, float value);
void glottal_synth_set_noise_jitter (GlottalSynth* synth, float value);
void glottal_synth_set_input_statistics (GlottalSynth* synth, const InputStatistics* statistics);

/** The vocal-tract filter: filters one group's source sum (M samples, the first N filled by the
    caller) in place and leaves the group's output frame in its first N samples. A runaway source
    (any of the first N samples infinite, not a number or beyond +-10) is silenced for the frame.
    tilt is set when a voice of the group uses glottalSynthType 0, 8 or 9. noiseReduction may be
    null: the frame's copy of the noise gain is used then. Returns the output window's level. */
float glottal_synth_filter_group (GlottalSynth* synth, const FrameAnalysis* frame, const NoiseReduction* noiseReduction,
                                  float* sourceSum, const GroupParams* group, int32_t tilt);
/** Clears the vocal-tract filter's overlap-add ring (voiced onsets). */
void glottal_synth_clear_filter_ring (GlottalSynth* synth);

// The vocal-tract filter's steps, for tests.
/** The working envelope (N / 2 + 1 bins, dB) of the frame for the group into the synth's
    working envelope; updates the smoothed envelope. */
void glottal_synth_working_envelope (GlottalSynth* synth, const FrameAnalysis* frame, const GroupParams* group,
                                     int32_t tilt);
/** Formant sharpening of the peak at bin p of values (K bins, bin width binHz). */
void glottal_synth_sharpen_formant (float* values, int32_t k, int32_t p, float binHz);
/** Soft ceiling of value v under ceiling c. */
float glottal_synth_soft_ceiling (float v, float c);
