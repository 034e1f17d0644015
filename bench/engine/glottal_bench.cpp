// Glottal voice benchmarks at 48 kHz: the real-time factor (processing time over audio time) of an
// eight-voice glottal preset through the whole engine, the vocal-tract filter included.
#include "engine_test_support.h"
#include "fm_voice_params.h"
#include "glottal_synth_params.h"
#include "setup_builder.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
constexpr int32_t kRate = 48000;

// A sung line: harmonics falling 12 dB per octave with a slow glide and vibrato, and a formant
// bump near 700 Hz; a short pause every second keeps onsets coming.
std::vector<float> sungLine (size_t n)
{
    std::vector<float> x (n, 0.0f);
    std::vector<double> phase (40, 0.0);
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / kRate;
        if (std::fmod (t, 1.0) > 0.9)
            continue;
        const double f0 = 180.0 * std::pow (2.0, 0.5 * std::sin (0.7 * t) + 0.02 * std::sin (2 * M_PI * 5.5 * t));
        double s = 0;
        for (int32_t h = 1; h <= 40 && h * f0 < 0.45 * kRate; ++h)
        {
            phase[(size_t) h - 1] += 2 * M_PI * h * f0 / kRate;
            const double hz = h * f0;
            const double formant = 1.0 + 3.0 / (1.0 + std::pow ((hz - 700.0) / 150.0, 2.0));
            s += formant / (h * h) * std::sin (phase[(size_t) h - 1]);
        }
        x[i] = (float) (0.1 * s);
    }
    return x;
}

// Preset 0: three LF voices (with jitter, shimmer and Rd wiggle), three FM voices (architectures
// 0, 4 and 5), a PSOLA voice and an excitation voice. Preset 1: eight LF voices. Preset 2: eight FM
// voices in architecture 4 (all five operators). Harmony spread over the scale.
Vocoder* makeEngine (int32_t vector, int32_t preset)
{
    VocoderConfig* config = engine_test::buildConfig (kRate, vector);
    Vocoder* v = vocoder_create (config);
    VoicePreset* p = vocoder_get_voice_preset (v);
    p->numVoices = 8;
    p->presetScaleLength = 7;
    p->hasSynthesisType4 = 1;
    p->group1Used = 1;
    const int32_t mixed[8] = { 0, 0, 0, 12, 12, 12, 9, 11 };
    const int32_t architectures[8] = { 0, 0, 0, 0, 4, 5, 0, 0 };
    for (int32_t i = 0; i < 8; ++i)
    {
        VoiceParams* voice = p->voices[i];
        voice->synthesisType = 4;
        voice->resynthesisGroup = 0;
        for (int32_t& h : voice->harmony)
            h = i - 4;
        GlottalSynthParams* s = voice->synth;
        s->glottalSynthType = preset == 0 ? mixed[i] : (preset == 1 ? 0 : 12);
        s->fmArchType = preset == 2 ? 4 : architectures[i];
        s->glottalJitter = 0.02f;
        s->glottalShimmer = 0.1f;
        s->rdWiggle = 0.1f;
        for (int32_t k = 0; k < FM_OPERATOR_COUNT; ++k)
        {
            s->operators[k].tuningType = FM_TUNING_F0_MULTIPLE;
            s->operators[k].f0Mul = (float) (k + 1);
            s->operators[k].modIndex = 1.0f;
            s->operators[k].ampOutDb = -6.0f;
        }
        if (s->glottalSynthType == 0 || s->glottalSynthType == 9)
            p->hasGlottalPulseVoice = 1;
    }
    zarmik_preset_loader_apply (v, p);
    vocoder_set_correction_strength (v, 1.0f);
    return v;
}

// Argument: preset (0 mixed, 1 LF, 2 FM). Counter "rtf": processing time over audio time.
void BM_GlottalEightVoiceRealTimeFactor (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t block = 512;
    Vocoder* v = makeEngine (block, (int32_t) state.range (0));
    const std::vector<float> source = sungLine ((size_t) kRate * 4);
    std::vector<float> in ((size_t) block), l ((size_t) block), r ((size_t) block);
    size_t position = 0;
    for (auto _ : state)
    {
        if (position + (size_t) block > source.size())
            position = 0;
        std::copy (source.begin() + (long) position, source.begin() + (long) position + block, in.begin());
        position += (size_t) block;
        vocoder_process (v, in.data(), l.data(), r.data(), block);
        benchmark::DoNotOptimize (l.data());
    }
    state.SetItemsProcessed (state.iterations() * block);
    state.counters["rtf"] = benchmark::Counter ((double) block / kRate * (double) state.iterations(),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    vocoder_free (v);
}
BENCHMARK (BM_GlottalEightVoiceRealTimeFactor)->Arg (0)->Arg (1)->Arg (2)->Unit (benchmark::kMicrosecond);
} // namespace
