#pragma once
// The polish chain's de-esser: splits each block at a crossover frequency with a Linkwitz-Riley
// pair, measures the high band against the low band and drives a sidechain compressor with the
// high band, so the whole signal is turned down while the sibilant band is loud. The threshold is
// fixed by the settings (mode 0) or follows the singer's input level and voicing (mode 1).

#include <stdint.h>

struct Biquad;
struct DeEsserSettings;
struct InputStatistics;
struct SidechainCompressor;

struct DeEsser
{
    SidechainCompressor* compressor;
    Biquad* lowBand;  // Linkwitz-Riley low-pass
    Biquad* highBand; // Linkwitz-Riley high-pass
    const InputStatistics* statistics; // not owned; null until set
    float* lowBuffer;  // 2 x maxFrames
    float* highBuffer; // 2 x maxFrames
    int32_t sampleRate;
    int32_t maxFrames;
    float thresholdDb;
    float voicedSibilanceDiff;
    int32_t mode;
    int32_t index;          // the de-esser preset index the chain writes back
    float lastThresholdDb;  // the threshold the last processed piece asked for
};

DeEsser* de_esser_new (int32_t sampleRate, int32_t maxFrames);
void de_esser_set_statistics (DeEsser* deEsser, const InputStatistics* statistics);
void de_esser_apply_settings (DeEsser* deEsser, const DeEsserSettings* settings);
/** Switches the sidechain compressor (and with it the whole stage) on or off. */
void de_esser_set_enabled (DeEsser* deEsser, int32_t enabled);
int32_t de_esser_is_enabled (const DeEsser* deEsser);
/** The threshold for a piece with the given band levels (dB). */
float de_esser_threshold (const DeEsser* deEsser, float lowDb, float highDb);
/** Interleaved stereo in place. Blocks longer than maxFrames are processed in pieces of at most
    maxFrames, each with its own level measurement. */
void de_esser_process (DeEsser* deEsser, float* buffer, int32_t frames);
void de_esser_free (DeEsser* deEsser);
