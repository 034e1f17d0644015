#pragma once
// The block flow: cuts each block into sub-blocks of at most one hop, runs the beat clock, feeds
// the frame ring buffer, runs every completed frame through the stages into the overlap-add, and
// reads, treats and mixes the two resynthesis groups into the stereo output.
//
// Stage hooks. Each resynthesis group has a renderer slot: a function that writes the group's N
// windowed left and right samples for the frame just cut (the resynthesis stage plugs in here).
// A group is in use, that is rendered, read and mixed, while its slot holds a renderer; with
// neither in use the output is silence.
//
// Each completed frame is first measured by the frame analyzer; the analysis then takes one step
// of the running input statistics (owned here), the pitch correction (lent by the engine) takes
// its note decision, and the frame goes to the renderers, which ask the correction for their
// voices' targets. After a frame the analyzer marked invalid, the phase vocoder's phase memory is
// cleared.
//
// Voice effects. Every sub-block of a group in use runs, in order, the group's distortion,
// vibrato, ring modulator, chorus and gate chopper before the groups are mixed. The flow owns
// one vibrato, ring modulator and chorus per group; the choppers belong to the engine handle.
// The effects read their group's settings from the engine's voice preset.

#include "biquad.h"

#include <stdint.h>

struct VocoderConfig;
struct RingBuffer;
struct FrameAnalyzer;
struct FrameAnalysis;
struct InputStatistics;
struct PitchCorrection;
struct Chopper;
struct Vibrato;
struct Chorus;
struct RingModulator;
struct VoicePreset;

#define AUDIO_FLOW_GROUPS 2

/** What a renderer sees of the frame just cut. */
struct AudioFlowFrame
{
    const VocoderConfig* config;
    const float* frame;     // N newest input samples at the hop boundary
    const float* longFrame; // 1.5 N newest input samples
    float level;            // dB of the DC-blocked frame
    const FrameAnalysis* analysis; // the frame analyzer's result for this frame
    PitchCorrection* pitchCorrection; // the note decision of this frame is taken; null without one
    int32_t beat;           // 0..31
    int32_t hundredths;     // 0..99
};

/** Writes N samples into left and right (the group's current synthesis frames). */
typedef void (*AudioFlowRenderFunction) (void* user, const AudioFlowFrame* frame, int32_t group, float* left,
                                         float* right);

struct AudioFlowRenderer
{
    AudioFlowRenderFunction render;
    void* user;
};

struct AudioFlow
{
    const VocoderConfig* config; // not owned
    FrameAnalyzer* analyzer;     // not owned
    const FrameAnalysis* analysis; // the last frame's analysis (null before the first frame)
    InputStatistics* inputStatistics; // owned
    PitchCorrection* pitchCorrection; // not owned; null: no note decisions
    RingBuffer* ringBuffer;      // not owned
    RingModulator* ringModulators[AUDIO_FLOW_GROUPS]; // owned
    Chopper* choppers[AUDIO_FLOW_GROUPS];             // not owned
    Vibrato* vibratos[AUDIO_FLOW_GROUPS];             // owned
    Chorus* choruses[AUDIO_FLOW_GROUPS];              // owned
    VoicePreset* voicePreset;    // not owned; null until the engine installs its preset
    AudioFlowRenderer renderers[AUDIO_FLOW_GROUPS];
    int32_t groupUsed[AUDIO_FLOW_GROUPS];
    float busGainDb[AUDIO_FLOW_GROUPS]; // mix gain per group
    int32_t sampleAccumulator;
    double samplesPerHundredth;
    int32_t beat;         // 0..31
    int32_t hundredths;   // 0..99
    float* groupBuffers[AUDIO_FLOW_GROUPS][2]; // vector size each: [group][left / right]
    int32_t freeRunning;
    int32_t alignedBlockCount;
    int32_t outputOffset; // 1: frames land one hop ahead in the output rings
    int32_t oversizeReported;
    // The frame cut last while the part of its work that only the output reads is still to do
    // (see audio_flow_finish_frame): whether it is (and its analysis with it), the frame as the
    // renderers see it, and the overlap-add offset it was cut with.
    int32_t framePending;
    int32_t analysisPending;
    AudioFlowFrame pendingFrame;
    int32_t pendingOffset;
    // High-pass at BIQUAD_MIN_HZ after each group's distortion: an odd curve on a voice whose
    // waveform is taller on one side than the other leaves an offset that comes and goes with it.
    Biquad distortionDcBlockers[AUDIO_FLOW_GROUPS];
};

AudioFlow* audio_flow_create (const VocoderConfig* config, FrameAnalyzer* analyzer, RingBuffer* ringBuffer,
                              Chopper* chopper1, Chopper* chopper2);
void audio_flow_destroy (AudioFlow* flow);
/** Processes n input samples into n samples of outL and outR; returns 0. A block longer than the
    vector size is processed in pieces of at most the vector size (reported once). */
int32_t audio_flow_process (AudioFlow* flow, float* in, float* outL, float* outR, int32_t n);
/** Tempo in beats per minute; a tempo that is not a finite number above 0 is ignored. */
void audio_flow_set_tempo (AudioFlow* flow, float bpm);
double audio_flow_get_tempo (const AudioFlow* flow);
/** Lends the pitch correction that every frame drives (null removes it). */
void audio_flow_set_pitch_correction (AudioFlow* flow, PitchCorrection* pitchCorrection);
/** Installs (or, with a null function, removes) the renderer of group 0 or 1. */
void audio_flow_set_group_renderer (AudioFlow* flow, int32_t group, AudioFlowRenderFunction render, void* user);
/** The voice preset whose groups the effects follow (the engine's own, filled in place by every
    load). */
void audio_flow_set_voice_preset (AudioFlow* flow, VoicePreset* preset);
/** Does what is left of the last frame's work now. While frames land a hop later in the output
    (outputOffset 1), a frame is cut with its voicing decision, the input statistics and the note
    decision, which the sub-blocks that follow read at once; the rest of its analysis (what only
    the resynthesis reads) and each group's rendering and overlap-add wait until a read of the
    output is about to reach the hop they write, or the next frame is cut, or this is called.
    With small blocks whose ends meet the frame boundaries (the high rates), a frame's work is so
    shared by the block that cuts it and the next one. The output is the same sample for sample.
    Whatever changes what the renderers read (key, scale, strength, tempo, a preset) calls this
    first. */
void audio_flow_finish_frame (AudioFlow* flow);
/** Runs each group's voice effects over samples p .. p + c - 1 of its buffers and mixes the
    groups into outL and outR. */
void audio_flow_apply_voice_effects (AudioFlow* flow, float* outL, float* outR, int32_t p, int32_t c);
