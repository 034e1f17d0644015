#pragma once
// The polish chain's dynamics: a feed-forward compressor whose detector listens through a
// second-order Butterworth high-pass (the sidechain cut-off), and a sidechain compressor whose level is measured on a separate signal (the de-esser's high band).
//
// Both measure the level as the instantaneous mean square over the two channels (a full-scale
// sine on both channels reads -3 dB, as an RMS meter would), compute a hard-knee (compressor) or
// soft-knee (sidechain compressor) gain reduction in dB and smooth that reduction with one-pole
// attack and release time constants: after attack seconds a step reaches 1 - 1/e of its target.
// The feed-forward compressor's reduction never trails its target by more than a bound set with
// the attack, and it holds through silence instead of releasing.
// Every setter only stores values and derives coefficients; none allocates. Processing works in
// place on interleaved stereo; a disabled compressor leaves the block unchanged.

#include "biquad.h"

#include <stdint.h>

/** Shortest attack, release or hold time the compressors take, in seconds. */
#define COMPRESSOR_MIN_TIME 0.0001f
/** The most (dB) the compressor's smoothed reduction may trail the reduction its input's level
    asks for: a voice entering after silence, or a gate opening on a held note, would otherwise
    pass at the full make-up gain until the attack caught up (the level of a sustained sung note
    rarely calls for more than this above the smoothed reduction). */
#define COMPRESSOR_MAX_LAG_DB 9.0f
/** A compressor with a fast attack catches every waveform peak of a held note within a few
    samples, so on a steady sound its reduction never trails by much: its bound is tighter, this
    many dB per millisecond of attack (1.5 dB at 1 ms, 3 dB at 2 ms), up to COMPRESSOR_MAX_LAG_DB.
    A gate's step or a note entering after a quieter one then passes at most that far above the
    level the compressor holds it to. */
#define COMPRESSOR_LAG_DB_PER_MS 1.5f
/** Mean square of the compressor's input (after its input gain) below which a frame counts as
    silence (-60 dB). */
#define COMPRESSOR_SILENCE_MEAN_SQUARE 1.0e-6f
/** How long (seconds) the input must stay below that before the compressor counts it as
    silent and holds its reduction instead of releasing it (longer than the quiet instants
    around a waveform's zero crossings). Quiet sound above that floor releases it as before. */
#define COMPRESSOR_SILENCE_SEC 0.005f

struct CompressorEnvelope
{
    float attackCoefficient;
    float releaseCoefficient;
    int32_t holdSamples;
    int32_t holdCounter;
    float reductionDb; // current smoothed gain reduction, >= 0
};

struct Compressor
{
    int32_t enabled;
    int32_t sampleRate;
    float inputGainDb, outputGainDb;
    float wet;          // 0..1: 1 all compressed, 0 all dry (input and output gain act on the wet path)
    float attackSec, releaseSec;
    float ratio;        // >= 1
    float thresholdDb;
    float hpCutoffHz;   // sidechain high-pass
    float inputGain, outputGain;
    float maxLagDb;         // how far the reduction may trail its target, set with the attack
    int32_t silenceSamples; // COMPRESSOR_SILENCE_SEC at the sample rate
    int32_t quietCount;     // frames in a row whose input lay below the silence floor
    CompressorEnvelope envelope;
    Biquad sidechainFilter;
};

struct SidechainCompressor
{
    int32_t enabled;
    int32_t sampleRate;
    float attackSec, holdSec, releaseSec;
    float ratio;        // 1..1000
    float thresholdDb;  // -60..0
    float kneeDb;       // 0..12
    float outputGainDb; // -24..24
    int32_t autoMakeup; // make-up gain that brings a 0 dB level back to 0 dB
    float outputGain;
    CompressorEnvelope envelope;
};

Compressor* compressor_new (int32_t sampleRate);
void compressor_set_enabled (Compressor* c, int32_t enabled);
void compressor_set_input_gain (Compressor* c, float db);
void compressor_set_output_gain (Compressor* c, float db);
void compressor_set_wet (Compressor* c, float wet);
void compressor_set_attack (Compressor* c, float seconds);
void compressor_set_release (Compressor* c, float seconds);
/** Ratios below 1 (a zeroed record) are taken as 1: no compression. */
void compressor_set_ratio (Compressor* c, float ratio);
void compressor_set_threshold (Compressor* c, float db);
void compressor_set_hp_cutoff (Compressor* c, float hz);
void compressor_process (Compressor* c, float* buffer, int32_t frames);
void compressor_reset (Compressor* c);
void compressor_free (Compressor* c);

/** Created enabled: attack 0.003 s, hold 0.005 s, release 0.3 s, ratio 4, threshold 0 dB,
    knee 3 dB, output gain 0 dB, automatic make-up off. */
SidechainCompressor* compressor_sidechain_new (int32_t sampleRate);
void compressor_sidechain_set_enabled (SidechainCompressor* c, int32_t enabled);
void compressor_sidechain_set_attack (SidechainCompressor* c, float seconds);
void compressor_sidechain_set_hold (SidechainCompressor* c, float seconds);
void compressor_sidechain_set_release (SidechainCompressor* c, float seconds);
void compressor_sidechain_set_ratio (SidechainCompressor* c, float ratio);
void compressor_sidechain_set_threshold (SidechainCompressor* c, float db);
void compressor_sidechain_set_knee (SidechainCompressor* c, float db);
void compressor_sidechain_set_output_gain (SidechainCompressor* c, float db);
void compressor_sidechain_set_auto_makeup (SidechainCompressor* c, int32_t on);
/** Level measured on sidechain, gain applied to input, result in output (may be input). */
void compressor_sidechain_process (SidechainCompressor* c, const float* input, const float* sidechain, float* output,
                                   int32_t frames);
void compressor_sidechain_free (SidechainCompressor* c);
