#pragma once
// Renders a signal through a whole engine whose voice preset a test has edited.
#include "analyzer.h"
#include "audio_flow.h"
#include "engine_test_support.h"
#include "pitch_correction.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <vector>

namespace engine_render
{
struct EngineOutput
{
    std::vector<float> left, right, mono;
    float voicedLimit = 0.0f; // of the last analysed frame
};

// Runs the input through an engine at the given rate and block size; configure edits the preset
// (re-applied afterwards).
template <typename Configure>
EngineOutput runEngine (const std::vector<float>& input, int32_t rate, int32_t block, Configure configure, float strength = 1.0f)
{
    engine_test::ScopedFlushToZero ftz;
    engine_test::ScopedEngine e (rate, block);
    EngineOutput run;
    if (e.v == nullptr)
        return run;
    vocoder_set_correction_strength (e.v, strength);
    VoicePreset* preset = vocoder_get_voice_preset (e.v);
    configure (preset);
    zarmik_preset_loader_apply (e.v, preset);
    pitch_correction_apply_to_voices (vocoder_get_pitch_correction (e.v), preset);
    std::vector<float> in = input;
    run.left.resize (in.size());
    run.right.resize (in.size());
    for (size_t p = 0; p + (size_t) block <= in.size(); p += (size_t) block)
        vocoder_process (e.v, in.data() + p, run.left.data() + p, run.right.data() + p, block);
    if (const FrameAnalysis* a = e.v->audioFlow->analysis)
        run.voicedLimit = a->voicedLimit;
    run.mono.resize (in.size());
    for (size_t i = 0; i < in.size(); ++i)
        run.mono[i] = 0.5f * (run.left[i] + run.right[i]);
    return run;
}
} // namespace engine_render
