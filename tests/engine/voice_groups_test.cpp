// What the voices and groups of a preset do to the mix, through the real synthesis and block
// flow: a group's bus gain, groups without voices, muted sequencer steps of a glottal voice, and
// an FM preset chosen in the middle of a phrase.
#include "audio_flow.h"
#include "engine_render.h"
#include "engine_test_support.h"
#include "fm_synth.h"
#include "glottal_synth.h"
#include "pitch_reference.h"
#include "preset_level_render.h"
#include "preset_test_support.h"
#include "synthesis.h"
#include "voice_signals.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace voice_signals;
using pitch_reference::rmsDb;

namespace
{
constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 512;

// A steady sung /a/ at A3 with a little vibrato.
std::vector<float> sustainedVowel (double seconds)
{
    const auto f = sungLine ({ { 57, 0 } }, seconds, kRate, 20.0);
    return sungVowel (f, kRate, vowelA(), -18.0);
}

std::string presetDocument (const std::string& name)
{
    return preset_test::readFile (std::string (KESTRUNEL_PRESET_DOCUMENTS) + "/" + name + ".json");
}

// Counts the frames each group renders and passes them on to the synthesis.
struct CountingRenderer
{
    AudioFlowRenderFunction render = nullptr;
    void* user = nullptr;
    int32_t frames[AUDIO_FLOW_GROUPS] = {};

    static void count (void* self, const AudioFlowFrame* frame, int32_t group, float* left, float* right)
    {
        auto* c = static_cast<CountingRenderer*> (self);
        ++c->frames[group];
        c->render (c->user, frame, group, left, right);
    }
};
} // namespace

// A group at -20 dB plays 20 dB below the same group at 0 dB.
TEST (VoiceGroups, BusGainOfAGroupReachesTheMix)
{
    const auto input = sustainedVowel (1.5);
    auto run = [&input] (float busGain) {
        return engine_render::runEngine (input, kRate, kBlock, [busGain] (VoicePreset* p) { p->group1->busGain = busGain; });
    };
    const auto open = run (0.0f), quiet = run (-20.0f);
    const size_t from = (size_t) (0.3 * kRate), n = (size_t) (1.0 * kRate);
    EXPECT_NEAR (rmsDb (quiet.mono, from, n) - rmsDb (open.mono, from, n), -20.0, 0.5);
}

// A preset whose voices all render into group 0 renders, reads and mixes that group only; the
// FM voices' LFOs take one step per frame whatever the groups do.
TEST (VoiceGroups, OnlyGroupsWithVoicesAreRendered)
{
    engine_test::ScopedFlushToZero ftz;
    engine_test::ScopedEngine e (kRate, kBlock);
    ASSERT_NE (e.v, nullptr);
    AudioFlow* flow = vocoder_get_audio_flow (e.v);
    CountingRenderer counter;
    counter.render = flow->renderers[0].render;
    counter.user = flow->renderers[0].user;
    for (int32_t g = 0; g < AUDIO_FLOW_GROUPS; ++g)
        audio_flow_set_group_renderer (flow, g, &CountingRenderer::count, &counter);

    auto input = sustainedVowel (1.0);
    std::vector<float> l (kBlock), r (kBlock);
    const float lfoBefore = e.v->synthesis->glottal->fm[0]->lfo.elapsed;
    int32_t blocks = 0;
    for (size_t p = 0; p + kBlock <= input.size(); p += kBlock, ++blocks)
        vocoder_process (e.v, input.data() + p, l.data(), r.data(), kBlock);
    const int32_t hop = e.hop;
    const int32_t frames = blocks * kBlock / hop;
    EXPECT_NEAR (counter.frames[0], frames, 1);
    EXPECT_EQ (counter.frames[1], 0);
    EXPECT_EQ (flow->groupUsed[1], 0);
    EXPECT_NEAR (e.v->synthesis->glottal->fm[0]->lfo.elapsed - lfoBefore, (float) counter.frames[0] * hop / kRate, 1e-3);

    // A second voice in group 1 brings the group in on the next frame.
    VoicePreset* preset = vocoder_get_voice_preset (e.v);
    preset->numVoices = 2;
    preset->voices[1]->resynthesisGroup = 1;
    zarmik_preset_loader_apply (e.v, preset);
    for (size_t p = 0; p + kBlock <= input.size(); p += kBlock)
        vocoder_process (e.v, input.data() + p, l.data(), r.data(), kBlock);
    EXPECT_NEAR (counter.frames[1], frames, 1);
    EXPECT_EQ (flow->groupUsed[1], 1);
}

// A glottal voice whose sequencer mutes every other sixteenth is silent on the muted steps, as
// voices of the other synthesis types are.
TEST (VoiceGroups, AMutedGlottalStepIsSilent)
{
    preset_test::Json doc = preset_test::parse (presetDocument ("glottal_pure_pulse"));
    ASSERT_NE (doc, nullptr);
    preset_test::setRaw (doc.get(), "voices/0", "sequencer", "[1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0]");
    preset_test::setNumber (doc.get(), "", "sequencerLength", 16);

    engine_test::ScopedFlushToZero ftz;
    engine_test::ScopedEngine e (kRate, kBlock);
    ASSERT_NE (e.v, nullptr);
    ASSERT_TRUE (preset_io_load_preset (e.v, doc.get()));
    vocoder_set_free_running (e.v, 1);
    vocoder_set_tempo (e.v, 120.0f);
    auto input = sustainedVowel (2.2);
    std::vector<float> out (input.size(), 0.0f), r (kBlock);
    for (size_t p = 0; p + kBlock <= input.size(); p += kBlock)
        vocoder_process (e.v, input.data() + p, out.data() + p, r.data(), kBlock);

    // A sixteenth lasts 0.125 s at 120 BPM; the middle half of each step is measured, after the
    // engine's delay and a frame of overlap.
    const size_t step = (size_t) (0.125 * kRate);
    const size_t delay = (size_t) (vocoder_get_latency (e.v) * kRate) + 2 * (size_t) e.hop;
    double open = -400.0, muted = -400.0;
    for (size_t k = 2; (k + 1) * step + delay < out.size(); ++k)
    {
        const double level = rmsDb (out, k * step + delay + step / 4, step / 2);
        if (k % 2 == 0)
            open = std::max (open, level);
        else
            muted = std::max (muted, level);
    }
    EXPECT_GT (open, -40.0);
    EXPECT_LT (muted, open - 60.0) << "open " << open << " dB, muted " << muted << " dB";
}

// An FM preset loaded while a note is sung sounds within a frame or two of the load, not only
// after the next breath.
TEST (VoiceGroups, AnFmPresetChosenMidPhraseSoundsAtOnce)
{
    preset_test::Json doc = preset_test::parse (presetDocument ("fm_brass_section"));
    ASSERT_NE (doc, nullptr);
    engine_test::ScopedFlushToZero ftz;
    engine_test::ScopedEngine e (kRate, kBlock);
    ASSERT_NE (e.v, nullptr);
    auto input = sustainedVowel (2.0);
    std::vector<float> out (input.size(), 0.0f), r (kBlock);
    const size_t change = (size_t) kRate; // one second into the note
    for (size_t p = 0; p + kBlock <= input.size(); p += kBlock)
    {
        if (p == (change / kBlock) * kBlock)
            ASSERT_TRUE (preset_io_load_preset (e.v, doc.get()));
        vocoder_process (e.v, input.data() + p, out.data() + p, r.data(), kBlock);
    }
    const size_t from = (change / kBlock) * kBlock + (size_t) (vocoder_get_latency (e.v) * kRate) + 3 * (size_t) e.hop;
    EXPECT_GT (rmsDb (out, from, (size_t) (0.1 * kRate)), -40.0);
}

// The LF pulse voice takes the singer's level once, through the vocal-tract filter: the same note
// sung at the same level on /a/ and on /i/ comes out at about the same level (it swung by 14 dB
// at C3 while the pulse train also took the level of the singer's first partial).
TEST (VoiceGroups, TheLfVoiceCountsTheSingersLevelOnce)
{
    const std::string document = presetDocument ("glottal_pure_pulse");
    for (int note : { 48, 64, 69 })
    {
        double level[2] = {};
        int k = 0;
        for (const auto& vowel : { vowelA(), vowelI() })
        {
            const auto f = sungLine ({ { note, 0 } }, 2.0, kRate, 20.0);
            const auto out = preset_level::render (document, sungVowel (f, kRate, vowel, -18.0), kRate, kBlock, false);
            ASSERT_TRUE (out.loaded);
            level[k++] = rmsDb (out.left, (size_t) (0.5 * kRate), (size_t) kRate);
        }
        EXPECT_LT (std::fabs (level[0] - level[1]), 8.0) << "note " << note << ": /a/ " << level[0] << " dB, /i/ " << level[1];
    }
}
