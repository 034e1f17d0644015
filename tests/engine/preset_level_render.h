#pragma once
// Renders a voice-preset document the way the plug-in plays it: an engine built as the host
// builds it, in C major, the document loaded over it, the document's polish chain after the
// engine and the document's level adjustment last. Used by the level tests and the level table.
#include "engine_test_support.h"
#include "input_statistics.h"
#include "pitch_reference.h"
#include "polish_pipeline.h"
#include "preset_io.h"
#include "vocoder.h"
#include "voice_signals.h"

#include <cJSON.h>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <string>
#include <utility>
#include <vector>

namespace preset_level
{
/** The names (without ".json") of the documents in a folder, sorted. */
inline std::vector<std::string> documentNames (const char* folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir (folder))
    {
        while (const dirent* entry = readdir (dir))
        {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare (name.size() - 5, 5, ".json") == 0)
                names.push_back (name.substr (0, name.size() - 5));
        }
        closedir (dir);
    }
    std::sort (names.begin(), names.end());
    return names;
}

/** The phrase scaled to a peak of 0.5 (-6 dBFS). */
inline std::vector<float> atHalfScale (std::vector<float> phrase)
{
    float peak = 0.0f;
    for (float s : phrase)
        peak = std::max (peak, std::fabs (s));
    for (float& s : phrase)
        s *= 0.5f / peak;
    return phrase;
}

/** A sung phrase of its own: eight notes over four vowels, each vowel sung twice, with a short
    breath before every second note; peak 0.5 (-6 dBFS). */
inline std::vector<float> sungPhrase (int32_t rate)
{
    using namespace voice_signals;
    const std::vector<Note> notes = { { 57, 15 }, { 60, -20 }, { 64, 30 }, { 62, -10 },
                                      { 67, 20 }, { 65, -30 }, { 60, 10 }, { 55, -15 } };
    const std::vector<std::vector<Formant>> vowels = { vowelA(), vowelI(), vowelU(), vowelO() };
    const double noteSeconds = 0.45, breathSeconds = 0.12;
    std::vector<float> phrase;
    for (size_t k = 0; k < notes.size(); ++k)
    {
        if (k % 2 == 0)
            phrase.insert (phrase.end(), (size_t) (breathSeconds * rate), 0.0f);
        const auto f = sungLine ({ notes[k] }, noteSeconds, rate, 30.0);
        auto sung = sungVowel (f, rate, vowels[(k / 2) % vowels.size()], -18.0);
        // A short fade at both ends, as a singer's note starts and stops.
        const size_t fade = (size_t) (0.02 * rate);
        for (size_t i = 0; i < fade && i < sung.size(); ++i)
        {
            const float w = (float) i / (float) fade;
            sung[i] *= w;
            sung[sung.size() - 1 - i] *= w;
        }
        phrase.insert (phrase.end(), sung.begin(), sung.end());
    }
    phrase.insert (phrase.end(), (size_t) (0.2 * rate), 0.0f);
    return atHalfScale (std::move (phrase));
}

/** A second phrase with another voice and shape: a low voice that starts with four staccato notes
    struck hard (3 ms onsets, short gaps), swells through a long note from 14 dB down to full
    level, runs down five legato notes without a break and ends on a loud note entered in 1 ms;
    peak 0.5 (-6 dBFS). */
inline std::vector<float> secondPhrase (int32_t rate)
{
    using namespace voice_signals;
    const auto silence = [rate] (std::vector<float>& phrase, double seconds)
    { phrase.insert (phrase.end(), (size_t) (seconds * rate), 0.0f); };
    // Fades of the given length at both ends, and a gain ramp from startDb to endDb.
    const auto shaped = [rate] (std::vector<float> x, double fadeSeconds, double startDb, double endDb)
    {
        const size_t fade = std::max<size_t> (1, (size_t) (fadeSeconds * rate));
        for (size_t i = 0; i < x.size(); ++i)
        {
            double g = std::pow (10.0, (startDb + (endDb - startDb) * (double) i / (double) x.size()) / 20.0);
            if (i < fade)
                g *= (double) i / (double) fade;
            if (x.size() - 1 - i < fade)
                g *= (double) (x.size() - 1 - i) / (double) fade;
            x[i] = (float) (x[i] * g);
        }
        return x;
    };
    std::vector<float> phrase;
    silence (phrase, 0.1);
    const std::vector<Note> staccato = { { 48, 10 }, { 50, -5 }, { 52, 0 }, { 55, 20 } };
    const std::vector<std::vector<Formant>> vowels = { vowelA(), vowelO(), vowelA(), vowelI() };
    for (size_t k = 0; k < staccato.size(); ++k)
    {
        const auto note = shaped (sungVowel (sungLine ({ staccato[k] }, 0.18, rate, 0.0), rate, vowels[k], -18.0), 0.003,
                                  k == 1 ? -3.0 : 0.0, k == 1 ? -3.0 : 0.0);
        phrase.insert (phrase.end(), note.begin(), note.end());
        silence (phrase, k + 1 < staccato.size() ? 0.08 : 0.25);
    }
    const auto swell = shaped (sungVowel (sungLine ({ { 53, -10 } }, 1.2, rate, 35.0), rate, vowelO(), -18.0), 0.005, -14.0, 0.0);
    phrase.insert (phrase.end(), swell.begin(), swell.end());
    silence (phrase, 0.3);
    const auto run = shaped (sungVowel (sungLine ({ { 57, 0 }, { 55, 15 }, { 53, -15 }, { 52, 0 }, { 50, 10 } }, 0.22, rate, 10.0),
                                        rate, vowelU(), -18.0),
                             0.01, -2.0, -4.0);
    phrase.insert (phrase.end(), run.begin(), run.end());
    silence (phrase, 0.2);
    const auto last = shaped (sungVowel (sungLine ({ { 45, 0 } }, 0.6, rate, 25.0), rate, vowelA(), -18.0), 0.001, 1.0, 1.0);
    phrase.insert (phrase.end(), last.begin(), last.end());
    silence (phrase, 0.3);
    return atHalfScale (std::move (phrase));
}

/** A near-sine voice: an alto holding /i/ and /u/ around F4 with the first formant on the
    fundamental, so that the fundamental stands far above every other harmonic and the waveform
    peaks only about 3 dB over its RMS in its loudest stretch (sung voices usually have 6 dB or
    more). The loudest note enters 8 ms after the start; a short breath after the third note;
    peak 0.5 (-6 dBFS). */
inline std::vector<float> nearSinePhrase (int32_t rate)
{
    using namespace voice_signals;
    const std::vector<Formant> ee = { { 340, 80 }, { 2300, 100 }, { 3000, 150 } };
    const std::vector<Formant> oo = { { 360, 80 }, { 870, 80 }, { 2240, 120 } };
    const std::vector<Note> notes = { { 65, 0 }, { 67, 10 }, { 69, -10 }, { 65, 5 }, { 64, 0 }, { 67, -5 } };
    std::vector<float> phrase ((size_t) (0.008 * rate), 0.0f);
    for (size_t k = 0; k < notes.size(); ++k)
    {
        auto sung = sungVowel (sungLine ({ notes[k] }, 0.5, rate, 25.0), rate, k % 2 == 0 ? ee : oo, -18.0);
        // Notes 1.5 or 3 dB under the first, each faded in and out over 10 ms.
        const double gain = std::pow (10.0, -1.5 * (double) (k % 3) / 20.0);
        const size_t fade = (size_t) (0.01 * rate);
        for (size_t i = 0; i < sung.size(); ++i)
        {
            double g = gain;
            if (i < fade)
                g *= (double) i / (double) fade;
            if (sung.size() - 1 - i < fade)
                g *= (double) (sung.size() - 1 - i) / (double) fade;
            sung[i] = (float) (sung[i] * g);
        }
        phrase.insert (phrase.end(), sung.begin(), sung.end());
        if (k == 2)
            phrase.insert (phrase.end(), (size_t) (0.15 * rate), 0.0f);
    }
    phrase.insert (phrase.end(), (size_t) (0.2 * rate), 0.0f);
    return atHalfScale (std::move (phrase));
}

struct Output
{
    bool loaded = false;
    std::vector<float> left, right;
};

/** Polish stages a render may switch off, as the plug-in's bypass switches do. */
enum Bypass : int
{
    bypassNone = 0,
    bypassCompressor = 1,
    bypassEq = 2,
    bypassEcho = 4,
    bypassReverb = 8,
};

/** A copy of a section's settings switched off, pushed as the processor's bypass switch does. */
template <typename Settings>
void switchOff (PolishPipeline* polish, Settings settings, void (*set) (PolishPipeline*, const Settings*))
{
    settings.enabled = 0;
    set (polish, &settings);
}

/** Switches the stages in the mask off the way the processor's bypass switches do. */
inline void bypassStages (PolishPipeline* polish, int mask)
{
    if ((mask & bypassCompressor) != 0)
        switchOff (polish, polish->compressor, polish_pipeline_set_compressor);
    if ((mask & bypassEq) != 0)
        switchOff (polish, polish->eq, polish_pipeline_set_eq);
    if ((mask & bypassEcho) != 0)
        switchOff (polish, polish->delay, polish_pipeline_set_delay);
    if ((mask & bypassReverb) != 0)
        switchOff (polish, polish->reverb, polish_pipeline_set_reverb);
}

/** Loads a document's polish sections (a parsed document) into a chain and applies them. */
inline void loadPolish (PolishPipeline* polish, const cJSON* root)
{
    if (const cJSON* member = cJSON_GetObjectItem (root, "polish"); cJSON_IsObject (member))
    {
        polish_pipeline_load_delay_json (polish, root);
        polish_pipeline_load_json (polish, member);
    }
    polish_pipeline_apply (polish);
}

/** Sets the engine up as the plug-in does (C major, its own beat clock, the input statistics as
    the polish chain reads them), loads the document over it and returns the document's polish
    chain (the caller frees it); null when the document does not load. */
inline PolishPipeline* loadDocument (Vocoder* v, int32_t rate, const std::string& document)
{
    vocoder_set_key (v, &vocoder_key_table[KEY_C]);
    vocoder_set_scale (v, &vocoder_scale_table[SCALE_MAJOR]);
    vocoder_set_free_running (v, 1);
    InputStatistics* statistics = vocoder_get_input_statistics (v);
    input_statistics_set_mode (statistics, 2);
    PolishPipeline* polish = polish_pipeline_create (rate, statistics);
    cJSON* root = cJSON_Parse (document.c_str());
    const bool loaded = polish != nullptr && root != nullptr && preset_io_load_preset (v, root);
    if (loaded)
        loadPolish (polish, root);
    cJSON_Delete (root);
    if (! loaded && polish != nullptr)
    {
        polish_pipeline_free (polish);
        polish = nullptr;
    }
    return polish;
}

/** Plays input through the document at the given rate in blocks of the given size, once for each
    set of polish stages switched off in bypasses: the engine sings the input once, and a chain of
    the document's own takes its output for each set (a render costs the engine's work, which the
    chains' work is a small part of). Without polishChain each output is the engine's alone. */
inline std::vector<Output> renderEach (const std::string& document, const std::vector<float>& input, int32_t rate,
                                       int32_t block, bool polishChain, const std::vector<int>& bypasses)
{
    engine_test::ScopedFlushToZero ftz;
    engine_test::ScopedEngine e (rate, block);
    std::vector<Output> outs (bypasses.size());
    if (e.v == nullptr || bypasses.empty())
        return outs;
    std::vector<PolishPipeline*> chains { loadDocument (e.v, rate, document) };
    const bool loaded = chains[0] != nullptr;
    if (loaded)
    {
        // The other chains load the same document's polish sections; they read the engine's input
        // statistics as the first one does, and none of them writes to it.
        cJSON* root = cJSON_Parse (document.c_str());
        for (size_t i = 1; i < bypasses.size(); ++i)
        {
            chains.push_back (polish_pipeline_create (rate, vocoder_get_input_statistics (e.v)));
            if (chains.back() != nullptr && root != nullptr)
                loadPolish (chains.back(), root);
        }
        cJSON_Delete (root);
    }
    for (size_t i = 0; i < outs.size(); ++i)
        outs[i].loaded = loaded && chains[i] != nullptr;
    if (loaded)
    {
        for (size_t i = 0; i < chains.size(); ++i)
            if (chains[i] != nullptr)
                bypassStages (chains[i], bypasses[i]);
        const float gain = std::pow (10.0f, vocoder_get_level_adjustment (e.v) / 20.0f);
        const size_t blocks = input.size() / (size_t) block;
        for (auto& out : outs)
        {
            out.left.assign (blocks * (size_t) block, 0.0f);
            out.right.assign (blocks * (size_t) block, 0.0f);
        }
        std::vector<float> in ((size_t) block), left ((size_t) block), right ((size_t) block), interleaved (2 * (size_t) block);
        for (size_t b = 0; b < blocks; ++b)
        {
            std::copy_n (input.begin() + (long) (b * (size_t) block), block, in.begin());
            vocoder_process (e.v, in.data(), left.data(), right.data(), block);
            for (size_t i = 0; i < outs.size(); ++i)
            {
                for (int32_t k = 0; k < block; ++k)
                {
                    interleaved[2 * (size_t) k] = left[(size_t) k];
                    interleaved[2 * (size_t) k + 1] = right[(size_t) k];
                }
                if (polishChain && chains[i] != nullptr)
                {
                    polish_pipeline_follow_input (chains[i], in.data(), block, vocoder_get_level_adjustment (e.v));
                    polish_pipeline_process (chains[i], interleaved.data(), block);
                }
                float* l = outs[i].left.data() + b * (size_t) block;
                float* r = outs[i].right.data() + b * (size_t) block;
                for (int32_t k = 0; k < block; ++k)
                {
                    l[k] = gain * interleaved[2 * (size_t) k];
                    r[k] = gain * interleaved[2 * (size_t) k + 1];
                }
            }
        }
    }
    for (auto* chain : chains)
        if (chain != nullptr)
            polish_pipeline_free (chain);
    return outs;
}

/** Plays input through the document at the given rate in blocks of the given size; bypass names
    the polish stages switched off. */
inline Output render (const std::string& document, const std::vector<float>& input, int32_t rate, int32_t block,
                      bool polishChain = true, int bypass = bypassNone)
{
    return std::move (renderEach (document, input, rate, block, polishChain, { bypass })[0]);
}

/** RMS (dB, both sides together), peak (linear) and finiteness of a stereo output. */
struct Level
{
    double rmsDb = -400.0;
    double peak = 0.0;
    bool finite = true;
};

inline Level measure (const Output& out)
{
    Level level;
    double sum = 0.0;
    for (size_t i = 0; i < out.left.size(); ++i)
    {
        const double l = out.left[i], r = out.right[i];
        level.finite = level.finite && std::isfinite (l) && std::isfinite (r);
        if (! std::isfinite (l) || ! std::isfinite (r))
            continue;
        sum += 0.5 * (l * l + r * r);
        level.peak = std::max (level.peak, std::max (std::fabs (l), std::fabs (r)));
    }
    if (! out.left.empty() && sum > 0.0)
        level.rmsDb = 10.0 * std::log10 (sum / (double) out.left.size());
    return level;
}
} // namespace preset_level
