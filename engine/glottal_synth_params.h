#pragma once
// The generator record of one voice slot: the glottal source's preset values and the running
// values the synthesis writes before each render, and the five FM operators of the voice's FM
// generator. The record is owned by its VoiceParams; the preset reader fills the preset values,
// the glottal and FM voices use the rest.

#include <stdint.h>

struct cJSON;

#define FM_OPERATOR_COUNT 5
/** Operators 4 and 5 (indices 3 and 4) feed their own output back into their phase. */
#define FM_FIRST_FEEDBACK_OPERATOR 3

/** Tuning of an FM operator. */
enum FmTuningType
{
    FM_TUNING_SEMITONES = 0, // f0 * 2^((coarseTuning + fineTuning) / 12)
    FM_TUNING_F0_MULTIPLE = 1, // f0Mul * f0
    FM_TUNING_HZ_TARGET = 2,   // hzTarget snapped to a harmonic of f0
};

struct FmOperatorParams
{
    int32_t tuningType;   // FmTuningType
    int32_t coarseTuning; // semitones
    float fineTuning;     // semitones added to coarseTuning
    float f0Mul;
    float hzTarget;       // Hz
    uint8_t modulator;    // target > 0
    int32_t target;       // -1 idle, 0 sounds at the output, k > 0 modulates operator k
    float modIndex;
    float feedbackIndex;
    float ampOutDb;
    float lfoMulModIndex;
    float lfoMulFb;
};

struct GlottalSynthParams
{
    int32_t voiceIndex;       // 0..7
    int32_t glottalSynthType; // -1..13, -1 when the preset names none
    float f0;                 // Hz, target fundamental of the frame
    int32_t onset;            // the frame's voiced onset
    float rd;
    float level;              // dB, frame level plus gain offset
    float gainOffset;         // dB, from the voice's sequencer
    float glottalJitter;
    float glottalShimmer;
    float rdWiggle;
    int32_t subharmonicOrder;
    float subharmonicAmp;
    int32_t grainCount;
    int32_t numAmpRandoms;
    float maxRandAmpMul;
    float gciAmpMul;
    float referenceMinimum;
    float iirShapeCoef;
    float filteredDiffMul;
    int32_t glottalMovAvgNum;
    float shapedNoiseMaxMul;
    float shapedNoiseMinMul;
    float gciSpeedChange;
    float secondaryGciAmp;
    float tremorSegmentLength;      // samples
    float tremorDeviation;          // Hz
    float previousTremorDeviation;  // Hz
    float tremorMaxFreqHz;
    float tremorDepthSemitones;
    float tremorElapsed;            // samples
    float vocalFryAmount;
    int32_t fmArchType;             // 0..6
    FmOperatorParams operators[FM_OPERATOR_COUNT];
};

/** Clears the record and gives the FM operators their starting values: modIndex 7 on operators
    1 to 3, modIndex 1 and feedbackIndex 0.1 on operators 4 and 5; everything else 0. */
void glottal_synth_params_init (GlottalSynthParams* params, int32_t voiceIndex);

/** The eighteen glottal preset values as a new JSON object owned by the caller (null when the
    record is null or memory runs out). */
cJSON* glottal_synth_params_to_json (const GlottalSynthParams* params);
