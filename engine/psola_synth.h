#pragma once
// PSOLA: the pitch-synchronous overlap-add source of the glottal voices. For each analysis frame
// it cuts two-period grains out of the frame's excitation, centred on its glottal-closure marks,
// reshapes each grain with the voice's glottal parameters (jitter, shimmer, subharmonics, vocal
// fry, pulse sharpening, secondary pulse, shaped noise, tremor) and overlap-adds the grains at the
// voice's target period into the voice's output buffer of 3 N samples.
//
// One PsolaSynth serves the eight voices of an engine; the voice index of the voice's
// GlottalSynthParams selects its buffer and grain clock. Audio thread only; rendering allocates
// nothing and never reads or writes outside its buffers, whatever the periods and marks.
#include <stdint.h>

struct VocoderConfig;
struct FrameWindows;
struct SincTable;
struct NoiseLoop;
struct Biquad;
struct InputStatistics;
struct GlottalSynthParams;
struct FrameAnalysis;
struct VocoderRandom;

#define PSOLA_VOICES 8
#define PSOLA_RANDOM_TABLE 1024
#define PSOLA_MAX_MARKS 128

struct PsolaSynth
{
    const VocoderConfig* config;     // not owned
    FrameWindows* windows;           // owned
    SincTable* interpolator;         // owned, 10 taps
    NoiseLoop* noiseLoop;            // owned (no table: yields zeros)
    Biquad* noiseFilter;             // owned: high-pass at 3500 Hz, Q 0.5
    const InputStatistics* inputStatistics; // not owned, null until set
    float* source;                   // 1.5 N: the (time-warped) excitation grains are cut from
    float* grain;                    // 1.5 N
    float* scratch;                  // 1.5 N
    float* envelope;                 // 1.5 N: rate map, then the grain's amplitude envelope
    float* noise;                    // 1.5 N: shaped-noise buffer
    float* output[PSOLA_VOICES];     // 3 N each
    float lastGrainPos[PSOLA_VOICES];
    float randomTable[PSOLA_RANDOM_TABLE]; // uniform values in [0, 1], drawn at creation
    int32_t randomIndex;
    float marks[PSOLA_MAX_MARKS];    // the frame's glottal-closure marks
    int32_t firstMark;
    int32_t lastMark;
    int32_t degenerateReported;      // the degenerate-period message went out (once per engine)
    float subharmonicGain;           // the current grain's subharmonic scaling
};

/** A new PSOLA with zeroed buffers. Its random table is drawn from random (the engine's
    generator); a null generator draws from a fresh one started as an engine's is. Null when
    memory runs out. */
PsolaSynth* psola_synth_new (const VocoderConfig* config, VocoderRandom* random);
void psola_synth_free (PsolaSynth* synth);
/** The engine's input statistics (vocal-fry rate); null leaves the fixed rate. */
void psola_synth_set_input_statistics (PsolaSynth* synth, const InputStatistics* statistics);
/** Renders one frame for the voice that params names. Returns 1 when the frame was rendered, 0
    when it was skipped (degenerate periods, no such voice); callers may ignore it. Afterwards
    output[voice] holds the voice's signal in the current frame's coordinates: hop samples from
    position hop, or N samples from 0 on a voiced-onset frame. */
int32_t psola_synth (PsolaSynth* synth, GlottalSynthParams* params, const FrameAnalysis* analysis);
