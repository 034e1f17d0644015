#pragma once
// The polish chain the host runs on the engine's stereo output: low cut, compressor, de-esser,
// seven-band equaliser with a high shelf, tempo-synced stereo echo and reverb, and last a peak
// ceiling keyed on the singer's input (once the host passes the input). One settings
// record per section, chosen from the chain's factory table by index or given as a custom
// record; loaded from and written to the "polish" member of a voice preset.
//
// Create and the first apply run on the thread that builds the engine; process, the setters,
// the loads and apply run on the audio thread between blocks and never allocate (the loads only
// read the given JSON). polish_pipeline_to_json allocates and belongs on a non-real-time thread.

#include "preset_structs.h"

#include <stdint.h>

struct cJSON;
struct Biquad;
struct Compressor;
struct DeEsser;
struct InputStatistics;
struct KitEqualiser;
struct KitReverb;
struct KitShelf;
struct PeakCeiling;
struct StereoDelay;

#define POLISH_EQ_BANDS 7
/** The largest block the de-esser takes at once (longer blocks are de-essed in pieces). */
#define POLISH_MAX_DE_ESSER_FRAMES 12000

struct PolishPipeline
{
    PolishFactoryTable factory;
    CompressorSettings compressor;
    EqSettings eq;
    DelaySettings delay;
    ReverbSettings reverb;
    DeEsserSettings deEsser;
    int32_t limiterEnabled; // never set by the engine; the host reads it for its own limiter
    Compressor* compressorFx;
    KitEqualiser* equaliser;
    KitReverb* reverbFx;
    DeEsser* deEsserStage;
    const InputStatistics* statistics; // not owned
    StereoDelay* stereoDelay;
    int32_t autoThreshold;   // the compressor's mode: not 0 = threshold follows the input level
    float autoThresholdDiff; // dB
    int32_t compressorIndex, eqIndex, reverbIndex;
    KitShelf* highShelf;     // 12000 Hz, slope 0.7; on only at rates of 44100 and above
    Biquad* lowCut;          // high-pass, Q 0.6
    PeakCeiling* ceiling;    // keeps the output near the input's peaks; see polish_pipeline_follow_input
    Biquad* dcBlocker;       // high-pass at BIQUAD_MIN_HZ after the compressor, whose per-sample gain
                             // takes more off a waveform's taller side than off the other
    int32_t sampleRate;
};

/** sampleRate: the engine's rate (22050 to 48000). statistics may be null: the automatic
    compressor threshold then starts from a -30 dB input level and the de-esser uses its fixed
    threshold. Null (with a report) when an allocation fails. */
/** Largest compressor input gain (dB) a document's custom section may set. */
#define POLISH_INPUT_GAIN_LIMIT_DB 24.0f
/** Largest compressor output gain (dB), and the most the EQ's band and shelf boosts may add
    together, that a custom section may set. */
#define POLISH_GAIN_LIMIT_DB 12.0f
/** The most a custom compressor's input and output gains may add together (dB). */
#define POLISH_COMPRESSOR_NET_LIMIT_DB 20.0f
/** Largest dry and echo gain (dB) a custom delay section may set (its feedback is held by the
    delay's own loop guard). */
#define POLISH_DELAY_GAIN_LIMIT_DB 0.0f

PolishPipeline* polish_pipeline_create (int32_t sampleRate, const InputStatistics* statistics);
void polish_pipeline_free (PolishPipeline* chain);
/** The singer's mono input for the block about to be processed, and the gain (dB) the host applies
    to the chain's output: the chain's last stage keeps what the host plays within
    PEAK_CEILING_MARGIN_DB of the input's peaks. A chain never given its input leaves its output
    unbounded. Audio thread, before polish_pipeline_process. */
void polish_pipeline_follow_input (PolishPipeline* chain, const float* input, int32_t frames, float gainAfterDb);
/** Frames of interleaved stereo float audio, in place. */
void polish_pipeline_process (PolishPipeline* chain, float* buffer, int32_t frames);
/** Pushes all five current section settings into the stages. */
void polish_pipeline_apply (PolishPipeline* chain);
void polish_pipeline_set_compressor (PolishPipeline* chain, const CompressorSettings* settings);
void polish_pipeline_set_eq (PolishPipeline* chain, const EqSettings* settings);
void polish_pipeline_set_reverb (PolishPipeline* chain, const ReverbSettings* settings);
void polish_pipeline_set_delay (PolishPipeline* chain, const DelaySettings* settings);
void polish_pipeline_set_tempo (PolishPipeline* chain, float bpm);
/** Chooses all five sections from the "polish" object (a missing or invalid index selects the
    section's default), then applies. */
void polish_pipeline_load_json (PolishPipeline* chain, const cJSON* polish);
/** Chooses the delay section alone from the root's "polish" member and sets it. */
void polish_pipeline_load_delay_json (PolishPipeline* chain, const cJSON* root);
/** The "polish" member: a new object owned by the caller. */
cJSON* polish_pipeline_to_json (const PolishPipeline* chain);
