#pragma once
// A glottal synthesis with a hand-made frame analysis (a voiced frame with zeroed excitation,
// envelope and noise gain) for the glottal voice and vocal-tract filter tests.
#include "analyzer.h"
#include "audio_kit.h"
#include "engine_test_support.h"
#include "glottal_synth.h"
#include "setup_builder.h"

#include <vector>

struct GlottalFixture
{
    VocoderConfig* config = nullptr;
    GlottalSynth* synth = nullptr;
    FrameAnalysis frame {};
    std::vector<float> excitation, envelope, noiseGain;

    explicit GlottalFixture (int32_t rate, int32_t overlap = 2)
    {
        vocoder_fft_prepare();
        config = engine_test::buildConfig (rate, 512, overlap);
        synth = glottal_synth_new (config);
        const size_t n = (size_t) config->frameSize;
        excitation.assign (n + n / 2, 0.0f);
        envelope.assign (n, 0.0f);
        noiseGain.assign (n, 0.0f);
        frame.excitation = excitation.data();
        frame.envelope = envelope.data();
        frame.noiseGain = noiseGain.data();
        frame.voiced = 1;
    }
    ~GlottalFixture()
    {
        glottal_synth_free (synth);
        setup_builder_free_config (config);
    }
    GlottalFixture (const GlottalFixture&) = delete;
    GlottalFixture& operator= (const GlottalFixture&) = delete;

    int32_t n() const { return config->frameSize; }
    int32_t hop() const { return config->hop; }
};
