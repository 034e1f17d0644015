#pragma once
// Running figures of the singer's input: the typical pitch and level of clearly voiced frames
// and a smoothed voicing probability. Fed once per analysis frame; read by the polish chain's
// automatic compressor threshold and the de-esser (level, voicing) and by PSOLA (level, pitch).
//
// Modes (input_statistics_set_mode):
//   0  on entry restores the start values; smooths and counts; readers see the smoothed values
//   1  on entry clears the sums and count;  smooths and counts; readers see the smoothed values
//   2  smooths and counts; readers see the means
//   3  voicing only; readers see the means as they stood on entry

#include <stdint.h>

struct VocoderConfig;

struct InputStatistics
{
    float meanPitch;       // Hz
    float smoothedPitch;   // Hz
    float smoothedVoicing;
    double pitchSum;       // Hz
    float meanLevel;       // dB
    float smoothedLevel;   // dB
    double levelSum;       // dB
    int32_t count;
    int32_t mode;
    const VocoderConfig* config; // not owned
};

/** The per-frame values the statistics take from a frame analysis. */
struct InputStatisticsFrame
{
    int32_t voiced;           // 1 voiced, 0 unvoiced
    float voicingProbability; // 0..1
    float pitch;              // Hz
    float level;              // dB of the frame
    float clarity;            // periodicity of the frame, 0..1
};

/** New record: mean pitch 150 Hz, mean level -30 dB, mode 0, every other value 0 (call
    input_statistics_reset before reading). windowMs is accepted for the block flow's call and
    changes nothing. config may be null. */
InputStatistics* input_statistics_new (const VocoderConfig* config, int32_t windowMs);
/** Restores the start values (the mode is kept). */
void input_statistics_reset (InputStatistics* stats);
void input_statistics_set_mode (InputStatistics* stats, int32_t mode);
/** One step per frame analysis; flag is accepted for the block flow's call and changes nothing. */
void input_statistics_update (InputStatistics* stats, const InputStatisticsFrame* frame, int32_t flag);
float input_statistics_pitch (const InputStatistics* stats);
float input_statistics_level (const InputStatistics* stats);
float input_statistics_voicing (const InputStatistics* stats);
void input_statistics_free (InputStatistics* stats);
