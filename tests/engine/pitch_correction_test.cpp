// Pitch correction: note table, note decisions on scripted pitch tracks, voice targets (harmony,
// Strength, Speed, glides, jumps) and the working values of the voices.
#include "alloc_counter.h"
#include "analysis_runner.h"
#include "engine_test_support.h"
#include "pitch_correction.h"
#include "vocoder.h"
#include "vocoder_utils.h"
#include "voice_signals.h"
#include "zarmik_preset_loader.h"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

namespace
{
class PitchCorrectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config = engine_test::buildConfig (44100, 512); // hop 512: 11.6 ms frames
        ASSERT_NE (config, nullptr);
        pc = pitch_correction_new (config);
        ASSERT_NE (pc, nullptr);
        setScale (KEY_C, SCALE_MAJOR);
    }
    void TearDown() override
    {
        pitch_correction_destroy (pc);
        setup_builder_free_config (config);
    }
    void setScale (int32_t key, int32_t scale)
    {
        const ScaleEntry& s = vocoder_scale_table[scale];
        pitch_correction_set_scale (pc, s.semitones, s.length);
        pitch_correction_set_key (pc, key);
    }
    // One voiced frame at MIDI note x; returns the decided note's pitch.
    float sing (float x, bool onset = false)
    {
        pitch_correction_begin_frame (pc, 1);
        return pc->note[pitch_correction_track_note (pc, x, onset ? 1 : 0)];
    }
    void rest (int32_t frames)
    {
        for (int32_t i = 0; i < frames; ++i)
            pitch_correction_begin_frame (pc, 0);
    }
    static CorrectionRequest request (float input, float clamp, float attack, int32_t voice = 0, int32_t step = 0)
    {
        CorrectionRequest q {};
        q.inputNote = input;
        q.clampFactor = clamp;
        q.attackTime = attack;
        q.voiceIndex = voice;
        for (int32_t& m : q.stepMap)
            m = step;
        return q;
    }
    float target (float input, float clamp, float attack, int32_t voice = 0, int32_t step = 0)
    {
        const CorrectionRequest q = request (input, clamp, attack, voice, step);
        return pitch_correction_target (pc, &q);
    }
    VocoderConfig* config = nullptr;
    PitchCorrection* pc = nullptr;
};

TEST_F (PitchCorrectionTest, NoteTableFollowsKeyAndScale)
{
    EXPECT_FLOAT_EQ (pc->note[0], 12.0f);
    EXPECT_FLOAT_EQ (pc->note[6], 23.0f);
    EXPECT_FLOAT_EQ (pc->note[7], 24.0f);
    EXPECT_FLOAT_EQ (pc->note[127], 230.0f);
    EXPECT_EQ (pc->degree[30], 2);
    setScale (KEY_A, SCALE_CHROMATIC);
    for (int32_t k : { 0, 1, 50, 127 })
        EXPECT_FLOAT_EQ (pc->note[k], 21.0f + (float) k);
    // The scale formula agrees with the table inside it and continues it outside.
    for (int32_t k = 0; k < 128; ++k)
        EXPECT_FLOAT_EQ (pitch_correction_scale_note (pc, k), pc->note[k]);
    EXPECT_FLOAT_EQ (pitch_correction_scale_note (pc, -1), 20.0f);
    EXPECT_FLOAT_EQ (pitch_correction_scale_note (pc, 130), 151.0f);
}

TEST (PitchCorrectionDecay, EvidenceFallsBy09Per1163MsAtEveryFrameRate)
{
    for (int32_t rate : { 22050, 32000, 44100, 48000 })
    {
        VocoderConfig* config = engine_test::buildConfig (rate, 512);
        ASSERT_NE (config, nullptr);
        PitchCorrection* pc = pitch_correction_new (config);
        const double frame = (double) config->hop / rate;
        EXPECT_NEAR (pc->frameDur, frame, 1e-7);
        // After one reference interval's worth of frames the evidence is 0.9 of what it was.
        EXPECT_NEAR (pow ((double) pc->decay, 0.01163 / frame), 0.9, 1e-5) << rate;
        pc->evidence[40] = 1.0f;
        pitch_correction_begin_frame (pc, 1);
        EXPECT_FLOAT_EQ (pc->evidence[40], pc->decay);
        pitch_correction_destroy (pc);
        setup_builder_free_config (config);
    }
}

TEST_F (PitchCorrectionTest, InvalidScaleLengthKeepsTheScaleAndIndexReadsReport)
{
    engine_test::LogCapture log;
    const float semitones[13] = {};
    pitch_correction_set_scale (pc, semitones, 13);
    pitch_correction_set_scale (pc, semitones, 0);
    EXPECT_EQ (pitch_correction_get_scale_length (pc), 7);
    EXPECT_FLOAT_EQ (pc->note[7], 24.0f);
    EXPECT_TRUE (log.contains ("invalid size_of_scale: 13"));
    EXPECT_TRUE (log.contains ("invalid size_of_scale: 0"));
    EXPECT_FLOAT_EQ (pitch_correction_note_pitch (pc, 128), 0.0f);
    EXPECT_TRUE (log.contains ("invalid index: 128"));
}

TEST_F (PitchCorrectionTest, ScriptedTracks)
{
    const float e4 = 64.0f, d4 = 62.0f;
    // Steady a fifth of a semitone sharp: E every frame.
    for (int32_t i = 0; i < 30; ++i)
        EXPECT_FLOAT_EQ (sing (e4 + 0.2f, i == 0), e4) << "frame " << i;
    // Wobbling +-0.6 semitone around E (vibrato of 5.5 Hz): held on E.
    for (int32_t i = 0; i < 60; ++i)
        EXPECT_FLOAT_EQ (sing (e4 + 0.6f * sinf (2.0f * (float) M_PI * 5.5f * (float) i * pc->frameDur)), e4) << i;
    // Moving to just nearer D: E is held until the evidence for D outweighs it.
    EXPECT_FLOAT_EQ (sing (62.9f), e4);
    int32_t frames = 1;
    while (sing (62.9f) != d4 && frames < 200)
        ++frames;
    EXPECT_GT (frames, 3);
    EXPECT_LT (frames, 200);
}

TEST_F (PitchCorrectionTest, ExactlyBetweenTwoNotesTakesTheUpperOne)
{
    sing (63.0f, true);
    EXPECT_FLOAT_EQ (pc->evidence[29], pc->evidence[30]);
    const float w = powf (0.5f, 1.4f) * (pc->frameDur / 0.01163f) * powf (fmaxf (0.1f, 1.0f - 15.0f), 2.0f);
    EXPECT_NEAR (pc->evidence[30], w, 1e-6f); // steadiness against the start note 48: the 0.1 floor
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_FLOAT_EQ (sing (63.0f), 64.0f);
    // On a scale note itself the note below gets nothing.
    setScale (KEY_C, SCALE_MAJOR);
    sing (64.0f, true);
    EXPECT_FLOAT_EQ (pc->evidence[29], 0.0f);
    EXPECT_GT (pc->evidence[30], 0.0f);
}

TEST_F (PitchCorrectionTest, UnvoicedRunsKeepTheNoteAndFiveClearTheEvidence)
{
    for (int32_t i = 0; i < 40; ++i)
        sing (64.0f, i == 0);
    rest (4);
    EXPECT_EQ (pc->currentNote, 30);
    EXPECT_GT (pc->evidence[30], 0.0f);
    EXPECT_FLOAT_EQ (sing (62.9f, true), 64.0f); // the memory of E outweighs one frame near D
    for (int32_t i = 0; i < 40; ++i)
        sing (64.0f);
    rest (5);
    for (float e : pc->evidence)
        EXPECT_EQ (e, 0.0f);
    EXPECT_FLOAT_EQ (sing (62.9f, true), 62.0f); // a new phrase starts without memory
}

TEST_F (PitchCorrectionTest, SungNoteDecidedOnTheKeyAndScaleGrid)
{
    struct Case
    {
        int32_t key, scale;
        float sung, decided;
    };
    const Case cases[] = {
        { KEY_C, SCALE_MAJOR, 66.4f, 67.0f },            // F sharp + 0.4 lies nearer G than F
        { KEY_C, SCALE_MAJOR, 65.6f, 65.0f },
        { KEY_G, SCALE_MAJOR, 66.4f, 66.0f },            // F sharp is in G major
        { KEY_A, SCALE_MINOR_PENTATONIC, 70.0f, 69.0f }, // A C D E G: B flat nearer A
        { KEY_C, SCALE_CHROMATIC, 61.3f, 61.0f },
        { KEY_D, SCALE_BLUES, 55.3f, 55.0f },            // D F G A flat A C: 55.3 nearer G
    };
    for (const Case& c : cases)
    {
        setScale (c.key, c.scale);
        rest (5);
        float decided = 0.0f;
        for (int32_t i = 0; i < 10; ++i)
            decided = sing (c.sung, i == 0);
        EXPECT_FLOAT_EQ (decided, c.decided) << "key " << c.key << " scale " << c.scale << " sung " << c.sung;
    }
}

TEST_F (PitchCorrectionTest, HarmonyTargetsStayInTheScale)
{
    struct Case
    {
        float sung;
        int32_t step;
        float target;
    };
    const Case cases[] = {
        { 60.0f, 2, 64.0f }, // C: major third E
        { 62.0f, 2, 65.0f }, // D: minor third F
        { 64.0f, 2, 67.0f }, // E: minor third G
        { 60.0f, 4, 67.0f }, // C: fifth G
        { 71.0f, 4, 77.0f }, // B: diminished fifth F
        { 67.0f, -2, 64.0f }, // G: third below, E
        { 60.0f, 7, 72.0f },  // an octave in scale steps
        { 60.0f, 0, 60.0f },
    };
    int32_t voice = 0;
    for (const Case& c : cases)
    {
        rest (5);
        sing (c.sung, true);
        // Strength 1, Speed 0: the target is the harmony note itself (each voice's first target).
        EXPECT_FLOAT_EQ (target (c.sung, 1.0f, 0.0f, voice, c.step), c.target) << c.sung << " step " << c.step;
        voice = (voice + 1) % PITCH_CORRECTION_VOICES;
        if (voice == 0)
        {
            pitch_correction_destroy (pc);
            pc = pitch_correction_new (config);
            setScale (KEY_C, SCALE_MAJOR);
        }
    }
}

TEST_F (PitchCorrectionTest, WideHarmonyIntervalsAndTwelveNoteScalesKeepTheirPitch)
{
    engine_test::LogCapture log;
    struct Case
    {
        int32_t scale;
        int32_t step;
        float target; // sung C4 (60)
    };
    const Case cases[] = {
        { SCALE_MAJOR, -56, 60.0f - 96.0f },   // eight scale lengths down
        { SCALE_MAJOR, 56, 60.0f + 96.0f },
        { SCALE_MAJOR, -30, 60.0f - 51.0f },   // four octaves and two steps down: A
        { SCALE_CHROMATIC, 96, 60.0f + 96.0f },
        { SCALE_CHROMATIC, -96, 60.0f - 96.0f },
        { SCALE_CHROMATIC, 80, 60.0f + 80.0f },
    };
    int32_t voice = 0;
    for (const Case& c : cases)
    {
        pitch_correction_destroy (pc);
        pc = pitch_correction_new (config);
        setScale (KEY_C, c.scale);
        sing (60.0f, true);
        EXPECT_FLOAT_EQ (target (60.0f, 1.0f, 0.0f, voice, c.step), c.target) << c.scale << " step " << c.step;
        // The singer's deviation is carried over on the target's own scale step (a whole tone in
        // major, as from C to D; a semitone in the chromatic scale).
        sing (60.3f);
        EXPECT_NEAR (target (60.3f, 0.0f, 0.0f, voice + 1, c.step), c.target + 0.3f, 1e-3f);
    }
    EXPECT_FALSE (log.contains ("invalid index"));
}

TEST_F (PitchCorrectionTest, StrengthCurve)
{
    struct Case
    {
        float strength, speed;
    };
    const Case cases[] = { { 0.9f, 0.015015f }, { 1.0f, 0.0f }, { 0.0f, 1.0f }, { 0.5f, 0.12523f }, { 0.7f, 0.045045f },
                           { 0.2f, 0.52096f } };
    for (const Case& c : cases)
        EXPECT_NEAR (pitch_correction_set_strength (pc, c.strength), c.speed, 1e-4f) << c.strength;
}

TEST_F (PitchCorrectionTest, StrengthScalesTheSingersDeviation)
{
    // A held E sung 0.3 semitone sharp: full strength lands on E, none keeps the deviation, half
    // keeps half. E to F is one semitone, so the fraction is the deviation itself.
    for (int32_t i = 0; i < 20; ++i)
        sing (64.3f, i == 0);
    EXPECT_NEAR (target (64.3f, 1.0f, 0.0f, 0), 64.0f, 1e-5f);
    EXPECT_NEAR (target (64.3f, 0.0f, 0.0f, 1), 64.3f, 1e-5f);
    EXPECT_NEAR (target (64.3f, 0.5f, 0.0f, 2), 64.15f, 1e-5f);
    // Below the note the fraction is taken of the step below (D to E, two semitones) and carried
    // onto the harmony note's step below (C to D, two semitones for a third below).
    EXPECT_NEAR (target (63.6f, 0.0f, 0.0f, 3, -1), 61.6f, 1e-5f);
}

TEST_F (PitchCorrectionTest, SpeedFadesTheCorrectionInAfterAnOnset)
{
    const float attack = 0.1f;
    std::vector<float> targets;
    for (int32_t i = 0; i < 15; ++i)
    {
        sing (64.4f, i == 0);
        targets.push_back (target (64.4f, 1.0f, attack));
    }
    for (int32_t i = 0; i < 15; ++i)
    {
        const float e = (float) i * pc->frameDur;
        const float expected = e < attack ? 64.0f + 0.4f * (1.0f - e / attack) : 64.0f;
        EXPECT_NEAR (targets[(size_t) i], expected, 1e-4f) << "frame " << i;
    }
    EXPECT_EQ (pc->onsetNote, -1); // the fade-in ended for good
}

TEST_F (PitchCorrectionTest, GlidesAreLimitedPerFrame)
{
    // Speed 0.125 s: 20 semitones per second, times the factor of the remaining step.
    const float attack = 0.125f;
    for (int32_t i = 0; i < 20; ++i)
    {
        sing (64.0f, i == 0);
        target (64.0f, 1.0f, attack);
    }
    float previous = target (64.0f, 1.0f, attack);
    int32_t moves = 0;
    for (int32_t i = 0; i < 100 && previous < 67.0f - 1e-5f; ++i)
    {
        sing (67.0f); // G, two table steps up: glides
        const float t = target (67.0f, 1.0f, attack);
        const float remaining = 67.0f - previous;
        const float limit = 20.0f * pc->frameDur * pitch_correction_glide_factor (remaining);
        if (pc->currentNote == 32)
        {
            EXPECT_NEAR (t - previous, fminf (remaining, limit), 1e-4f) << "frame " << i;
            ++moves;
        }
        previous = t;
    }
    EXPECT_GT (moves, 1);
    EXPECT_NEAR (previous, 67.0f, 1e-5f);
    // The tables themselves.
    EXPECT_FLOAT_EQ (pitch_correction_glide_rate (0.0f), 100.0f);
    EXPECT_FLOAT_EQ (pitch_correction_glide_rate (0.04f), 50.0f);
    EXPECT_FLOAT_EQ (pitch_correction_glide_rate (2.0f), 18.0f);
    EXPECT_FLOAT_EQ (pitch_correction_glide_factor (1.0f), 1.0f);
    EXPECT_FLOAT_EQ (pitch_correction_glide_factor (3.5f), 6.0f);
    EXPECT_FLOAT_EQ (pitch_correction_glide_factor (50.0f), 8.0f);
}

TEST_F (PitchCorrectionTest, MovesOfMoreThanThreeStepsJump)
{
    struct Case
    {
        float to;
        bool glides;
    };
    const Case cases[] = { { 65.0f, true }, { 67.0f, true }, { 69.0f, true }, { 71.0f, false }, { 72.0f, false },
                           { 59.0f, true }, { 57.0f, false } };
    for (const Case& c : cases)
    {
        pitch_correction_destroy (pc);
        pc = pitch_correction_new (config);
        setScale (KEY_C, SCALE_MAJOR);
        for (int32_t i = 0; i < 20; ++i)
        {
            sing (64.0f, i == 0);
            target (64.0f, 1.0f, 0.125f);
        }
        // The new note arrives after a short unvoiced gap (no onset: the run is too short).
        rest (5);
        sing (c.to);
        const int32_t steps = abs (pc->currentNote - 30);
        const float t = target (c.to, 1.0f, 0.125f);
        if (c.glides)
        {
            EXPECT_LE (steps, 3) << c.to;
            EXPECT_LT (fabsf (t - 64.0f), fabsf (c.to - 64.0f)) << c.to;
        }
        else
        {
            EXPECT_GT (steps, 3) << c.to;
            EXPECT_FLOAT_EQ (t, c.to);
        }
    }
}

TEST_F (PitchCorrectionTest, FirstTargetOfAVoiceDoesNotGlideFromNothing)
{
    // Strength 1, Speed 0: the onset note is taken at once, not swept up from MIDI 0.
    sing (57.0f, true);
    EXPECT_FLOAT_EQ (target (57.0f, 1.0f, 0.0f, 0), 57.0f);
    sing (57.0f);
    EXPECT_FLOAT_EQ (target (57.0f, 1.0f, 0.0f, 0), 57.0f);
    sing (57.0f);
    EXPECT_FLOAT_EQ (target (57.0f, 1.0f, 0.0f, 5), 57.0f);
}

TEST_F (PitchCorrectionTest, WorkingValuesOfTheVoices)
{
    VoicePreset* preset = zarmik_preset_loader_new();
    ASSERT_NE (preset, nullptr);
    VoiceParams voices[3] = {};
    VoiceParams* const slots[3] = { preset->voices[0], preset->voices[1], preset->voices[2] };
    for (int32_t i = 0; i < 3; ++i)
        preset->voices[i] = &voices[i]; // lent for the test; the preset's own are put back below
    voices[0].clampFactor = 0.6f;
    voices[0].attackTime = 0.05f;
    voices[1].clampFactor = 1.0f;
    voices[1].attackTime = 0.15f;
    voices[2].clampFactor = 0.2f;
    voices[2].attackTime = 0.5f;

    pitch_correction_set_strength (pc, 0.9f);
    preset->numVoices = 1;
    pitch_correction_apply_to_voices (pc, preset);
    EXPECT_FLOAT_EQ (voices[0].activeClampFactor, 0.9f);
    EXPECT_NEAR (voices[0].activeAttackTime, 0.015015f, 1e-6f);
    EXPECT_NEAR (voices[0].activeEvidenceThreshold, 0.4f, 1e-6f);

    preset->numVoices = 2; // midpoints 0.8 and 0.1
    pitch_correction_apply_to_voices (pc, preset);
    EXPECT_NEAR (voices[0].activeClampFactor, 0.7f, 1e-6f);
    EXPECT_FLOAT_EQ (voices[1].activeClampFactor, 1.0f);
    EXPECT_FLOAT_EQ (voices[1].activeEvidenceThreshold, 0.01f);
    EXPECT_FLOAT_EQ (voices[0].activeAttackTime, 0.001f);
    EXPECT_NEAR (voices[1].activeAttackTime, 0.065015f, 1e-6f);

    preset->numVoices = 3; // midpoints 0.6 and 0.275
    pitch_correction_set_strength (pc, 0.0f);
    pitch_correction_apply_to_voices (pc, preset);
    EXPECT_FLOAT_EQ (voices[2].activeClampFactor, 0.0f);
    EXPECT_FLOAT_EQ (voices[2].activeEvidenceThreshold, 4.0f);
    EXPECT_FLOAT_EQ (voices[2].activeAttackTime, 1.0f);
    EXPECT_NEAR (voices[1].activeClampFactor, 0.4f, 1e-6f);
    for (int32_t i = 0; i < 3; ++i)
        preset->voices[i] = slots[i];
    zarmik_preset_loader_destroy (preset);
}

TEST (PitchCorrectionInEngine, CorrectionStrengthSetsTheVoicesWorkingValues)
{
    analysis_runner::Engine e (44100);
    ASSERT_NE (e.v, nullptr);
    VoicePreset* preset = vocoder_get_voice_preset (e.v);
    ASSERT_NE (preset, nullptr);
    // The default preset's one voice follows the strength and the speed it gives.
    EXPECT_FLOAT_EQ (preset->voices[0]->activeClampFactor, 0.9f);
    vocoder_set_correction_strength (e.v, 0.5f);
    EXPECT_FLOAT_EQ (preset->voices[0]->activeClampFactor, 0.5f);
    EXPECT_NEAR (preset->voices[0]->activeAttackTime, 0.12523f, 1e-4f);
    EXPECT_NEAR (preset->voices[0]->activeEvidenceThreshold, 2.0f, 1e-5f);
    EXPECT_FLOAT_EQ (vocoder_get_pitch_correction (e.v)->strength, 0.5f);
}

TEST_F (PitchCorrectionTest, AVoiceIndexOutsideTheSlotsIsReportedAndStoresNothing)
{
    engine_test::LogCapture log;
    sing (64.0f, true);
    const std::vector<float> before (pc->previousTargets, pc->previousTargets + PITCH_CORRECTION_VOICES);
    EXPECT_FLOAT_EQ (target (64.2f, 1.0f, 0.0f, 8), 64.0f);
    EXPECT_FLOAT_EQ (target (64.2f, 1.0f, 0.0f, -1), 64.0f);
    EXPECT_EQ (std::vector<float> (pc->previousTargets, pc->previousTargets + PITCH_CORRECTION_VOICES), before);
    EXPECT_TRUE (log.contains ("invalid voice index: 8"));
}

TEST_F (PitchCorrectionTest, WithoutAScaleNothingDivides)
{
    pitch_correction_destroy (pc);
    pc = pitch_correction_new (config);
    pitch_correction_begin_frame (pc, 1);
    EXPECT_EQ (pitch_correction_track_note (pc, 60.0f, 1), 0);
    EXPECT_FLOAT_EQ (target (60.3f, 1.0f, 0.0f), 60.3f);
}

TEST (PitchCorrectionInEngine, TheBlockFlowDecidesTheSungNoteOnTheEnginesKeyAndScale)
{
    struct Case
    {
        int32_t key, scale;
        double hz;
        float decided;
    };
    const Case cases[] = {
        { KEY_C, SCALE_MAJOR, 220.0, 57.0f },         // A3, in the engine's own start scale
        { KEY_D, SCALE_MAJOR, 185.0, 54.0f },         // F sharp 3 is in D major
        { KEY_C, SCALE_MINOR_PENTATONIC, 190.0, 55.0f }, // C E flat F G B flat: 54.46 nearer G
    };
    for (const Case& c : cases)
    {
        analysis_runner::Engine e (44100);
        ASSERT_NE (e.v, nullptr);
        PitchCorrection* pc = vocoder_get_pitch_correction (e.v);
        EXPECT_EQ (pitch_correction_get_scale_length (pc), 7); // Major at creation
        vocoder_set_scale (e.v, &vocoder_scale_table[c.scale]);
        vocoder_set_key (e.v, &vocoder_key_table[c.key]);
        EXPECT_EQ (vocoder_get_tonic (e.v), c.key);
        const size_t n = (size_t) (0.4 * 44100);
        e.run (voice_signals::sungVowel (std::vector<double> (n, c.hz), 44100, voice_signals::vowelA()));
        EXPECT_FLOAT_EQ (pitch_correction_note_pitch (pc, pc->currentNote), c.decided) << c.hz << " Hz";
        EXPECT_NEAR (pc->previousInputNote, vocoder_utils_hz_to_midi ((float) c.hz), 0.1f);
    }
}

TEST_F (PitchCorrectionTest, NothingAllocatesPerFrame)
{
    float sum = 0.0f;
    size_t allocations = 0;
    {
        AllocationCounter::Scope scope;
        for (int32_t i = 0; i < 200; ++i)
        {
            pitch_correction_begin_frame (pc, i % 50 < 45);
            if (i % 50 < 45)
            {
                pitch_correction_track_note (pc, 60.0f + 5.0f * sinf ((float) i * 0.1f), i % 50 == 0);
                for (int32_t v = 0; v < PITCH_CORRECTION_VOICES; ++v)
                    sum += target (60.0f, 0.8f, 0.05f, v, v - 3);
            }
        }
        allocations = scope.allocations();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_TRUE (std::isfinite (sum));
}
} // namespace
