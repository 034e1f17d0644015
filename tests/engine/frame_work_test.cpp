// The part of a frame's work that only the output reads (the rest of the analysis and the
// rendering) waits after the frame is cut until the output is about to read it: the output stays
// sample for sample what it is when all of a frame's work runs in the block that cuts it, and a
// block that ends on a frame boundary leaves that work to the next block.
#include "engine_test_support.h"
#include "preset_level_render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

namespace
{
std::string documentText (const std::string& name)
{
    std::ifstream file (std::string (KESTRUNEL_PRESET_DOCUMENTS) + "/" + name + ".json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/** Something a host does between two blocks: at input sample `at`, `change` runs on the engine. */
struct Change
{
    size_t at;
    std::function<void (Vocoder*)> change;
};

/** The document played as the plug-in plays it (engine and polish chain) over the phrase, in
    the given blocks (the last one repeated) on an engine of the given vector size. With
    finishEveryBlock every frame's work is done within the block that cuts it. */
std::vector<float> play (const std::string& document, int32_t rate, int32_t vector, const std::vector<int32_t>& blocks,
                         const std::vector<Change>& changes, bool finishEveryBlock)
{
    engine_test::ScopedFlushToZero ftz;
    engine_test::ScopedEngine e (rate, vector);
    if (e.v == nullptr)
        return {};
    PolishPipeline* polish = preset_level::loadDocument (e.v, rate, document);
    std::vector<float> out;
    if (polish != nullptr)
    {
        // The first notes of the phrase: an entry, a breath, a note change.
        auto phrase = preset_level::sungPhrase (rate);
        phrase.resize (std::min (phrase.size(), (size_t) (1.2 * rate)));
        std::vector<float> in ((size_t) vector), left ((size_t) vector), right ((size_t) vector), interleaved (2 * (size_t) vector);
        size_t next = 0, change = 0;
        for (size_t p = 0; p < phrase.size();)
        {
            const auto n = (size_t) std::min<int32_t> (blocks[std::min (next++, blocks.size() - 1)], vector);
            if (p + n > phrase.size())
                break;
            for (; change < changes.size() && changes[change].at <= p; ++change)
                changes[change].change (e.v);
            std::copy_n (phrase.begin() + (long) p, n, in.begin());
            vocoder_process (e.v, in.data(), left.data(), right.data(), (int32_t) n);
            if (finishEveryBlock)
                vocoder_finish_frame (e.v);
            for (size_t k = 0; k < n; ++k)
            {
                interleaved[2 * k] = left[k];
                interleaved[2 * k + 1] = right[k];
            }
            polish_pipeline_process (polish, interleaved.data(), (int32_t) n);
            out.insert (out.end(), interleaved.begin(), interleaved.begin() + 2 * (long) n);
            p += n;
        }
        polish_pipeline_free (polish);
    }
    return out;
}

/** The first sample (interleaved index) where two renders differ bit for bit; -1 when none. */
long firstDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp (&a[i], &b[i], sizeof (float)) != 0)
            return (long) i;
    return -1;
}
} // namespace

// The documents cover the analysed, resampled and glottal voices, both groups, the ring modulator (which follows the
// sung pitch sample by sample), the glottal-closure marks (which may take a frame's voicing
// back) and the polish chains; the blocks are those of the high rates (a few engine samples),
// of small and odd host blocks and of blocks that cut two frames each.
TEST (FrameWork, TheOutputIsThatOfFramesDoneInTheBlockThatCutsThem)
{
    std::vector<int32_t> randomBlocks;
    std::mt19937 random (3);
    for (int i = 0; i < 20000; ++i)
        randomBlocks.push_back (1 + (int32_t) (random() % 64));
    const struct
    {
        const char* name;
        int32_t rate, vector;
        std::vector<int32_t> blocks;
    } shapes[] = {
        { "192 kHz in 32s", 48000, 10, { 8 } },
        { "176.4 kHz in 32s", 44100, 10, { 8 } },
        { "48 kHz in 32s", 48000, 33, { 32 } },
        { "22.05 kHz in 64s", 22050, 65, { 64 } },
        { "random blocks", 48000, 64, randomBlocks },
        { "two frames a block", 32000, 1000, { 1000 } },
    };
    const std::vector<std::string> everyKind = { "hard_autotune", "harmony_choir", "natural_pitch_correction",
                                                 "glottal_psola_clean", "fx_ring_metal", "chop_stutter_harmony" };
    const std::vector<std::string> some = { "hard_autotune", "natural_pitch_correction", "glottal_psola_clean" };
    for (const auto& shape : shapes)
        for (const auto& name : shape.vector <= 10 ? everyKind : some)
        {
            SCOPED_TRACE (std::string (shape.name) + ", " + name);
            const std::string text = documentText (name);
            const auto spread = play (text, shape.rate, shape.vector, shape.blocks, {}, false);
            ASSERT_GT (spread.size(), (size_t) shape.rate);
            EXPECT_EQ (firstDifference (spread, play (text, shape.rate, shape.vector, shape.blocks, {}, true)), -1);
        }
}

// What the block that cuts a frame publishes (the detected pitch, the input statistics behind the
// polish chain's automatic thresholds) is final: the rest of the frame's work never changes it,
// also where the glottal-closure marks take a frame's voicing back.
TEST (FrameWork, WhatTheCutPublishesTheRestOfTheFrameLeavesAlone)
{
    for (const char* name : { "glottal_psola_clean", "glottal_vocal_fry", "hard_autotune" })
    {
        SCOPED_TRACE (name);
        engine_test::ScopedFlushToZero ftz;
        engine_test::ScopedEngine e (48000, 10);
        ASSERT_NE (e.v, nullptr);
        cJSON* root = cJSON_Parse (documentText (name).c_str());
        ASSERT_TRUE (preset_io_load_preset (e.v, root));
        cJSON_Delete (root);
        const InputStatistics* statistics = vocoder_get_input_statistics (e.v);
        const auto published = [&]
        {
            return std::vector<float> { vocoder_get_input_pitch_midi (e.v), input_statistics_level (statistics),
                                        input_statistics_pitch (statistics), input_statistics_voicing (statistics) };
        };
        // The whole phrase: the marks lose a few of its frames.
        const auto phrase = preset_level::sungPhrase (48000);
        std::vector<float> x (8), left (8), right (8);
        int changed = 0, voicedFrames = 0;
        for (size_t p = 0; p + 8 <= phrase.size(); p += 8)
        {
            std::copy_n (phrase.begin() + (long) p, 8, x.begin());
            vocoder_process (e.v, x.data(), left.data(), right.data(), 8);
            const auto atCut = published();
            vocoder_finish_frame (e.v);
            changed += published() != atCut ? 1 : 0;
            voicedFrames += (p + 8) % (size_t) e.hop == 0 && atCut[0] > 0.0f ? 1 : 0;
        }
        EXPECT_GT (voicedFrames, 50);
        EXPECT_EQ (changed, 0);
    }
}

// Whatever changes what the voices read while a frame's work is pending finishes the frame
// first: the frame sounds as it was cut.
TEST (FrameWork, ChangesBetweenTheCutAndTheRenderingWaitForTheFrame)
{
    const int32_t hop = 512;
    // Each change lands a block after a cut, while the frame's rendering is still to come.
    const size_t at = 40 * (size_t) hop + 8;
    const struct
    {
        const char* name;
        std::function<void (Vocoder*)> change;
    } changes[] = {
        { "key", [] (Vocoder* v) { vocoder_set_key (v, &vocoder_key_table[KEY_F_SHARP]); } },
        { "scale", [] (Vocoder* v) { vocoder_set_scale (v, &vocoder_scale_table[SCALE_BLUES]); } },
        { "strength", [] (Vocoder* v) { vocoder_set_correction_strength (v, 0.2f); } },
        { "tempo", [] (Vocoder* v) { vocoder_set_tempo (v, 93.0f); } },
        { "preset", [] (Vocoder* v)
          {
              cJSON* root = cJSON_Parse (documentText ("harmony_third_above").c_str());
              preset_io_load_preset (v, root);
              cJSON_Delete (root);
          } },
    };
    for (const auto& c : changes)
        for (const char* name : { "hard_autotune", "chop_stutter_harmony" })
        {
            SCOPED_TRACE (std::string (c.name) + ", " + name);
            const std::string text = documentText (name);
            const std::vector<Change> run = { { at, c.change }, { at + 7 * (size_t) hop + 16, c.change } };
            const auto spread = play (text, 48000, 10, { 8 }, run, false);
            ASSERT_FALSE (spread.empty());
            EXPECT_EQ (firstDifference (spread, play (text, 48000, 10, { 8 }, run, true)), -1);
        }
}

/** Counts the frames a renderer is handed. */
struct CountingRenderer
{
    engine_test::HannRenderer hann { 1024 };
    int rendered = 0;
    static void render (void* user, const AudioFlowFrame* frame, int32_t group, float* left, float* right)
    {
        auto* self = static_cast<CountingRenderer*> (user);
        ++self->rendered;
        engine_test::HannRenderer::render (&self->hann, frame, group, left, right);
    }
};

// Blocks whose ends meet the frame boundaries (a high host rate in small blocks): the block that
// completes a frame leaves its rendering to the next block, which renders it. Blocks that cut a
// frame part-way through read its output at once and render it themselves. Whatever the blocks
// (also two whole hops a block, whose second frame is cut while the first still waits) every
// frame renders its own samples: the output is the input delayed by the latency.
TEST (FrameWork, ABlockEndingOnTheFrameBoundaryLeavesTheRenderingToTheNext)
{
    const struct
    {
        int32_t vector, block;
    } cases[] = { { 10, 8 }, { 17, 16 }, { 33, 32 }, { 10, 10 }, { 10, 7 }, { 1025, 1024 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("blocks of " + std::to_string (c.block) + " on a vector of " + std::to_string (c.vector));
        engine_test::ScopedEngine e (48000, c.vector);
        ASSERT_NE (e.v, nullptr);
        CountingRenderer counter;
        audio_flow_set_group_renderer (vocoder_get_audio_flow (e.v), 0, &CountingRenderer::render, &counter);
        audio_flow_set_group_renderer (vocoder_get_audio_flow (e.v), 1, nullptr, nullptr);
        const auto in = engine_test::noise (48000, 9u);
        std::vector<float> out (in.size()), right (in.size()), x ((size_t) c.block);
        int frames = 0, endCuts = 0, endCutsRendering = 0, midCuts = 0, midCutsRendering = 0, framesLeftAfterNextBlock = 0;
        bool cutLastBlock = false;
        engine_test::ScopedFlushToZero ftz;
        for (size_t p = 0; p + (size_t) c.block <= in.size(); p += (size_t) c.block)
        {
            std::copy_n (in.begin() + (long) p, c.block, x.begin());
            const int before = counter.rendered;
            vocoder_process (e.v, x.data(), out.data() + p, right.data() + p, c.block);
            // The input reached a hop boundary: this block cut a frame, at its end or part-way.
            const size_t end = p + (size_t) c.block;
            const auto crossed = (int) (end / (size_t) e.hop - p / (size_t) e.hop);
            const bool cut = crossed > 0;
            frames += crossed;
            const bool atEnd = end % (size_t) e.hop == 0;
            const bool rendered = counter.rendered > before;
            endCuts += cut && atEnd ? 1 : 0;
            endCutsRendering += cut && atEnd && rendered ? 1 : 0;
            midCuts += cut && ! atEnd ? 1 : 0;
            midCutsRendering += cut && ! atEnd && rendered ? 1 : 0;
            if (cutLastBlock && ! cut)
                framesLeftAfterNextBlock += frames - counter.rendered;
            cutLastBlock = cut;
        }
        EXPECT_GT (frames, 80);
        if (c.block < e.hop)
        {
            EXPECT_EQ (endCutsRendering, 0);
            EXPECT_EQ (midCutsRendering, midCuts);
            EXPECT_EQ (framesLeftAfterNextBlock, 0);
            // Blocks that divide the hop end on every boundary.
            if (e.hop % c.block == 0)
                EXPECT_EQ (midCuts, 0);
        }
        const auto latency = (size_t) std::llround (vocoder_get_latency (e.v) * 48000);
        size_t wrong = 0;
        for (size_t t = 4096; t + (size_t) c.block < out.size(); ++t)
            wrong += std::fabs (out[t] - in[t - latency]) > 1e-4f ? 1 : 0;
        EXPECT_EQ (wrong, 0u);
    }
}
