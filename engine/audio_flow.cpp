// The block flow.
#include "audio_flow.h"

#include "analyzer.h"
#include "chopper.h"
#include "input_statistics.h"
#include "phase_vocoder.h"
#include "pitch_correction.h"
#include "ring_buffer.h"
#include "setup_builder.h"
#include "vibrato.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"
#include "preset_structs.h"

#include <math.h>
#include <stdlib.h>

namespace
{
// The beat clock's whole cycle: 32 beats of 100 hundredths.
constexpr double kHundredthsPerCycle = 3200.0;

void advanceBeatClock (AudioFlow* flow, int32_t c)
{
    double t = (double) flow->sampleAccumulator + (double) c;
    const double steps = floor (t / flow->samplesPerHundredth);
    if (! isfinite (steps))
    {
        flow->sampleAccumulator = 0;
        return;
    }
    if (steps > kHundredthsPerCycle)
    {
        // A very fast tempo passes many hundredths in one sub-block: take the whole cycles at
        // once, so the steps below stay within one cycle.
        const int32_t whole = (int32_t) fmod (steps, kHundredthsPerCycle);
        const int32_t position = (flow->beat * 100 + flow->hundredths + whole) % 3200;
        flow->beat = position / 100;
        flow->hundredths = position % 100;
        t = fmod (t, flow->samplesPerHundredth);
    }
    while (t > flow->samplesPerHundredth)
    {
        flow->hundredths = (flow->hundredths + 1) % 100;
        if (flow->hundredths == 0)
            flow->beat = (flow->beat + 1) % 32;
        t -= flow->samplesPerHundredth;
    }
    flow->sampleAccumulator = (int32_t) t;
}

// The group flags follow the voices frame by frame: a group is in use while its slot holds a
// renderer and, once the engine's preset is installed, some voice in use renders into it. The
// preset's own flags and each group's mix gain follow with them.
void updateGroupFlags (AudioFlow* flow)
{
    VoicePreset* preset = flow->voicePreset;
    int32_t voiced[AUDIO_FLOW_GROUPS] = { 1, 1 };
    if (preset != nullptr)
    {
        const int32_t voices = preset->numVoices < 0 ? 0
                               : (preset->numVoices > VOICE_PRESET_MAX_VOICES ? VOICE_PRESET_MAX_VOICES : preset->numVoices);
        int32_t type2 = 0;
        voiced[0] = voiced[1] = 0;
        for (int32_t i = 0; i < voices; ++i)
        {
            const VoiceParams* v = preset->voices[i];
            if (v->resynthesisGroup == 0 || v->resynthesisGroup == 1)
                voiced[v->resynthesisGroup] = 1;
            type2 |= v->synthesisType == 2;
        }
        preset->group1Used = voiced[0];
        preset->group2Used = voiced[1];
        preset->hasSynthesisType2 = type2;
        flow->busGainDb[0] = preset->group1 != nullptr ? preset->group1->busGain : 0.0f;
        flow->busGainDb[1] = preset->group2 != nullptr ? preset->group2->busGain : 0.0f;
    }
    for (int32_t g = 0; g < AUDIO_FLOW_GROUPS; ++g)
        flow->groupUsed[g] = flow->renderers[g].render != nullptr && voiced[g] ? 1 : 0;
}

void completeAnalysis (AudioFlow* flow)
{
    flow->analysisPending = 0;
    frame_analyzer_complete (flow->analyzer, flow->pendingFrame.longFrame, ring_buffer_frame (flow->ringBuffer));
}

// The pending frame's work: the rest of its analysis, then each group in use renders its
// synthesis frames and overlap-adds one hop.
void finishFrame (AudioFlow* flow)
{
    RingBuffer* rb = flow->ringBuffer;
    flow->framePending = 0;
    if (flow->analysisPending)
        completeAnalysis (flow);
    for (int32_t g = 0; g < AUDIO_FLOW_GROUPS; ++g)
    {
        if (! flow->groupUsed[g])
            continue;
        const AudioFlowRenderer& renderer = flow->renderers[g];
        renderer.render (renderer.user, &flow->pendingFrame, g, ring_buffer_left_frame (rb, g), ring_buffer_right_frame (rb, g));
        ring_buffer_overlap_add (rb, flow->pendingOffset, g);
    }
    ring_buffer_next_frame (rb, flow->config->hop);
    if (flow->pendingFrame.analysis->invalid && flow->analyzer->phaseVocoder != nullptr)
        phase_vocoder_reset (flow->analyzer->phaseVocoder);
}

// One completed frame. The analysis that decides the frame's voicing, pitch and level, the input
// statistics and the note decision run at once: the ring modulator's pitch and the polish
// chain's automatic thresholds read them from this sub-block on. The rest of the analysis (what
// only the resynthesis reads) and the renderers wait as the pending frame until the output is
// about to read what they write (audio_flow_finish_frame): with the one-hop offset that is the
// sample after the frame's boundary, so when a block ends on the boundary they move to the next.
void processFrame (AudioFlow* flow)
{
    RingBuffer* rb = flow->ringBuffer;
    AudioFlowFrame& frame = flow->pendingFrame;
    frame.config = flow->config;
    frame.frame = ring_buffer_frame (rb);
    frame.longFrame = ring_buffer_long_frame (rb);
    frame.level = ring_buffer_frame_level (rb);
    FrameAnalysis* analysis = frame_analyzer_detect (flow->analyzer, frame.longFrame, ring_buffer_frame (rb), frame.level);
    flow->analysis = analysis;
    frame.analysis = analysis;
    flow->pendingOffset = flow->outputOffset ? flow->config->hop : 0;
    flow->framePending = 1;
    flow->analysisPending = 1;
    // The glottal-closure marks may yet find the frame unvoiced: then all of the analysis runs
    // before anything reads the voicing.
    if (flow->analyzer->pitchMarks)
        completeAnalysis (flow);
    const InputStatisticsFrame step { analysis->voiced, analysis->voicingProbability, analysis->pitch,
                                      analysis->level, analysis->clarity };
    input_statistics_update (flow->inputStatistics, &step, 1);
    frame.beat = flow->beat;
    frame.hundredths = flow->hundredths;
    frame.pitchCorrection = flow->pitchCorrection;

    updateGroupFlags (flow);
    if (flow->pitchCorrection != nullptr)
    {
        pitch_correction_begin_frame (flow->pitchCorrection, analysis->voiced);
        if (analysis->voiced)
            pitch_correction_track_note (flow->pitchCorrection, vocoder_utils_hz_to_midi (analysis->pitch),
                                         analysis->voicedOnset);
    }
    // Without the offset the frame's output is read in this very sub-block.
    if (! flow->outputOffset)
        finishFrame (flow);
}

// Finishes the pending frame before a read of c samples of the output rings reaches the hop its
// overlap-add writes.
void finishBeforeRead (AudioFlow* flow, int32_t c)
{
    if (! flow->framePending)
        return;
    const RingBuffer* rb = flow->ringBuffer;
    const int32_t ringSize = 2 * rb->inputRingLength;
    const int32_t start = (rb->writePosition + flow->pendingOffset) % ringSize;
    const int32_t d = ((rb->readPosition - start) % ringSize + ringSize) % ringSize;
    if (d < flow->config->hop || ringSize - d < c)
        audio_flow_finish_frame (flow);
}

void processBlock (AudioFlow* flow, float* in, float* outL, float* outR, int32_t n)
{
    const int32_t hop = flow->config->hop;
    RingBuffer* rb = flow->ringBuffer;

    // A block is aligned when it is a whole number of hops and starts on a hop boundary of the
    // input; only then does every frame complete in the sub-block that reads its first hop, so
    // only then may the overlap-add write without the one-hop offset.
    const bool aligned = n % hop == 0 && rb->inputPosition % hop == 0;
    flow->alignedBlockCount = aligned ? flow->alignedBlockCount + 1 : 0;
    flow->outputOffset = (aligned && n == flow->config->vectorSize && flow->alignedBlockCount >= 4) ? 0 : 1;

    for (int32_t p = 0; p < n;)
    {
        const int32_t c = n - p < hop ? n - p : hop;
        if (flow->freeRunning)
            advanceBeatClock (flow, c);
        const float groove = flow->voicePreset != nullptr ? flow->voicePreset->grooveTiming : 0.0f;
        for (Chopper* chopper : flow->choppers)
            chopper_update_step (chopper, flow->beat, flow->hundredths, groove);

        // The push that cuts the next frame overwrites the frames the pending work reads.
        if (flow->framePending && rb->inputPosition % hop + c >= hop)
            audio_flow_finish_frame (flow);
        if (ring_buffer_push (rb, in + p, c))
            processFrame (flow);

        finishBeforeRead (flow, c);
        for (int32_t g = 0; g < AUDIO_FLOW_GROUPS; ++g)
            if (flow->groupUsed[g])
                ring_buffer_read (rb, flow->groupBuffers[g][0] + p, flow->groupBuffers[g][1] + p, c, g);
        ring_buffer_advance_read (rb, c);
        audio_flow_apply_voice_effects (flow, outL, outR, p, c);
        p += c;
    }
}
} // namespace

AudioFlow* audio_flow_create (const VocoderConfig* config, FrameAnalyzer* analyzer, RingBuffer* ringBuffer,
                              Chopper* chopper1, Chopper* chopper2)
{
    if (config == nullptr || analyzer == nullptr || ringBuffer == nullptr || chopper1 == nullptr || chopper2 == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    AudioFlow* flow = (AudioFlow*) calloc (1, sizeof (AudioFlow));
    if (flow == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    flow->config = config;
    flow->analyzer = analyzer;
    flow->ringBuffer = ringBuffer;
    flow->choppers[0] = chopper1;
    flow->choppers[1] = chopper2;
    bool ok = true;
    for (int32_t g = 0; g < AUDIO_FLOW_GROUPS; ++g)
    {
        flow->ringModulators[g] = ring_modulator_new (config);
        flow->vibratos[g] = vibrato_new (config->sampleRate, config->vectorSize);
        flow->choruses[g] = chorus_new (config->sampleRate);
        ok = ok && flow->ringModulators[g] != nullptr && flow->vibratos[g] != nullptr && flow->choruses[g] != nullptr;
    }
    for (int32_t g = 0; g < AUDIO_FLOW_GROUPS; ++g)
        for (int32_t ch = 0; ch < 2; ++ch)
        {
            flow->groupBuffers[g][ch] = (float*) calloc ((size_t) (config->vectorSize > 0 ? config->vectorSize : 1),
                                                         sizeof (float));
            ok = ok && flow->groupBuffers[g][ch] != nullptr;
        }
    flow->inputStatistics = input_statistics_new (config, 750);
    ok = ok && flow->inputStatistics != nullptr;
    if (! ok)
    {
        VOCODER_LOG (3, "malloc failed");
        audio_flow_destroy (flow);
        return nullptr;
    }
    input_statistics_reset (flow->inputStatistics);
    flow->outputOffset = 1;
    for (Biquad& dc : flow->distortionDcBlockers)
        biquad_design (&dc, BIQUAD_BUTTERWORTH_HIGH_PASS, BIQUAD_MIN_HZ, 0.7071f, config->sampleRate);
    flow->samplesPerHundredth = 60.0 / 120.0 / 100.0 * config->sampleRate;
    return flow;
}

void audio_flow_destroy (AudioFlow* flow)
{
    if (flow == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    for (int32_t g = 0; g < AUDIO_FLOW_GROUPS; ++g)
        for (int32_t ch = 0; ch < 2; ++ch)
            free (flow->groupBuffers[g][ch]);
    if (flow->inputStatistics != nullptr)
        input_statistics_free (flow->inputStatistics);
    for (int32_t g = 0; g < AUDIO_FLOW_GROUPS; ++g)
    {
        if (flow->vibratos[g] != nullptr)
            vibrato_destroy (flow->vibratos[g]);
        if (flow->ringModulators[g] != nullptr)
            ring_modulator_free (flow->ringModulators[g]);
        if (flow->choruses[g] != nullptr)
            chorus_free (flow->choruses[g]);
    }
    free (flow);
}

int32_t audio_flow_process (AudioFlow* flow, float* in, float* outL, float* outR, int32_t n)
{
    const int32_t vector = flow->config->vectorSize;
    if (n <= vector)
    {
        processBlock (flow, in, outL, outR, n > 0 ? n : 0);
        return 0;
    }
    // The group buffers hold one vector; a longer block runs as consecutive pieces.
    if (! flow->oversizeReported)
    {
        flow->oversizeReported = 1;
        VOCODER_LOG (3, "block of %d samples exceeds the vector size %d: processed in pieces", n, vector);
    }
    for (int32_t p = 0; p < n; p += vector)
    {
        const int32_t c = n - p < vector ? n - p : vector;
        processBlock (flow, in + p, outL + p, outR + p, c);
    }
    return 0;
}

void audio_flow_finish_frame (AudioFlow* flow)
{
    if (flow->framePending)
        finishFrame (flow);
}

void audio_flow_set_tempo (AudioFlow* flow, float bpm)
{
    if (! (bpm > 0.0f) || ! isfinite (bpm))
    {
        VOCODER_LOG (3, "tempo ignored: %f", (double) bpm);
        return;
    }
    flow->samplesPerHundredth = 60.0 / (double) bpm / 100.0 * (double) flow->config->sampleRate;
}

double audio_flow_get_tempo (const AudioFlow* flow)
{
    return 60.0 / (flow->samplesPerHundredth / (double) flow->config->sampleRate * 100.0);
}

void audio_flow_set_pitch_correction (AudioFlow* flow, PitchCorrection* pitchCorrection)
{
    audio_flow_finish_frame (flow);
    flow->pitchCorrection = pitchCorrection;
}

void audio_flow_set_group_renderer (AudioFlow* flow, int32_t group, AudioFlowRenderFunction render, void* user)
{
    if (group < 0 || group >= AUDIO_FLOW_GROUPS)
    {
        VOCODER_LOG (4, "invalid group: %d", group);
        return;
    }
    audio_flow_finish_frame (flow);
    flow->renderers[group].render = render;
    flow->renderers[group].user = user;
}

void audio_flow_set_voice_preset (AudioFlow* flow, VoicePreset* preset)
{
    audio_flow_finish_frame (flow);
    flow->voicePreset = preset;
}

void audio_flow_apply_voice_effects (AudioFlow* flow, float* outL, float* outR, int32_t p, int32_t c)
{
    // The analysis keeps the last voiced pitch through unvoiced frames; the ring modulator is
    // given a pitch only while the voice is voiced, so that it plays its unvoiced frequency.
    const FrameAnalysis* analysis = flow->analysis;
    const float pitch = analysis != nullptr && analysis->voiced == 1 ? analysis->pitch : 0.0f;
    VoicePreset* preset = flow->voicePreset;
    for (int32_t g = 0; g < AUDIO_FLOW_GROUPS && preset != nullptr; ++g)
    {
        if (! flow->groupUsed[g])
            continue;
        float* left = flow->groupBuffers[g][0] + p;
        float* right = flow->groupBuffers[g][1] + p;
        const GroupParams* group = g == 0 ? preset->group1 : preset->group2;
        distortion_process_group (group, left, right, c);
        if (group->distortionOn != 0)
        {
            Biquad* dc = &flow->distortionDcBlockers[g];
            for (int32_t k = 0; k < c; ++k)
            {
                left[k] = biquad_tick (dc, 0, left[k]);
                right[k] = biquad_tick (dc, 1, right[k]);
            }
            // A non-finite sample must not hold the blocker for the rest of the session.
            if (! isfinite (dc->channel[0].y1 + dc->channel[1].y1))
                biquad_reset_all (dc);
        }
        vibrato_process (flow->vibratos[g], left, right, c);
        ring_modulator_process (flow->ringModulators[g], left, right, c, pitch);
        chorus_process (flow->choruses[g], left, right, c);
        chopper_process (flow->choppers[g], left, right, c);
    }
    for (int32_t k = p; k < p + c; ++k)
    {
        outL[k] = 0.0f;
        outR[k] = 0.0f;
    }
    for (int32_t g = 0; g < AUDIO_FLOW_GROUPS; ++g)
    {
        if (! flow->groupUsed[g])
            continue;
        const float gain = vocoder_utils_db_to_gain (flow->busGainDb[g]);
        const float* left = flow->groupBuffers[g][0];
        const float* right = flow->groupBuffers[g][1];
        for (int32_t k = p; k < p + c; ++k)
        {
            outL[k] += gain * left[k];
            outR[k] += gain * right[k];
        }
    }
}
