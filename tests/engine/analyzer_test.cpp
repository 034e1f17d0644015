/*
 * Tests the frame analyzer two ways: inside a whole engine driven hop by hop, where each cut
 * frame's decisions are recorded, and on its own, fed long frames directly. The pitch tests
 * synthesise sung vowels along a known pitch track. They compare each voiced frame's pitch with
 * framePitch, the track's geometric mean over what the correlation compares, and measure collects
 * the absolute cents errors with octave and voicing counts. The remaining tests pin down flags at
 * note changes, start values, spectra against a plain DFT, threshold and hold rules, invalid and
 * silent frames, partial pruning, and that per-frame processing and every transform size allocate
 * nothing.
 */
#include "alloc_counter.h"
#include "analysis_runner.h"
#include "audio_kit.h"
#include "engine_test_support.h"
#include "frame_windows.h"
#include "input_statistics.h"
#include "pitch_detection.h"
#include "voice_signals.h"
#include "vocoder_utils.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <vector>

using analysis_runner::Analyzer;
using analysis_runner::Engine;
using analysis_runner::FrameRecord;
using analysis_runner::kHostRates;

namespace
{

/** The true pitch of a frame: the geometric mean of the track over what the correlation compares,
    the newest 0.75 N samples and the period before them. */
double framePitch (const std::vector<double>& track, size_t end, int32_t frameSize, int32_t rate)
{
    // Period in samples at the frame's newest sample; at 48000 Hz and 200 Hz this is 240. The
    // caller must pass an end with at least span samples of track before it.
    const size_t period = (size_t) (rate / track[end - 1]);
    // For a 1024-sample frame and a 240-sample period: 768 + 240 = 1008 samples averaged.
    const size_t span = (size_t) (frameSize * 3 / 4) + period;
    double sum = 0.0;
    for (size_t i = end - span; i < end; ++i)
        sum += std::log2 (track[i]);
    // Averaging log2 and raising 2 to it gives the geometric mean, so a vibrato swinging equally
    // many cents up and down averages to its centre.
    return std::pow (2.0, sum / (double) span);
}

// The cents errors come only from voiced frames, while frames counts every record measured, voiced
// or not.
struct PitchErrors
{
    std::vector<double> cents;
    int32_t octaveErrors = 0;
    int32_t voicedFrames = 0;
    int32_t frames = 0;
};

PitchErrors measure (const std::vector<FrameRecord>& frames, const std::vector<double>& track, int32_t frameSize, int32_t rate)
{
    PitchErrors e;
    // The first four records are left out of every count, including frames.
    for (size_t i = 4; i < frames.size(); ++i)
    {
        ++e.frames;
        if (! frames[i].voiced)
            continue;
        ++e.voicedFrames;
        const double c = voice_signals::cents (frames[i].pitch, framePitch (track, frames[i].end, frameSize, rate));
        e.cents.push_back (std::fabs (c));
        // 600 cents is half an octave, so a frame read an octave off (±1200 cents) counts here
        // while small errors do not.
        if (std::fabs (c) > 600.0)
            ++e.octaveErrors;
    }
    return e;
}

// Takes x by value so the sort leaves the caller's errors alone.
double median (std::vector<double> x)
{
    // With no voiced frames the median is huge, so a "< 5 cents" check fails instead of passing on
    // nothing.
    if (x.empty())
        return 1e9;
    std::sort (x.begin(), x.end());
    // The upper median for an even count: with four values this is the third after sorting.
    return x[x.size() / 2];
}

int32_t frameSizeOf (int32_t rate)
{
    // The tests take the short frame as 512 samples below 32 kHz and 1024 from 32 kHz; both the
    // pitch span and the flag zone below use it.
    return rate < 32000 ? 512 : 1024;
}
} // namespace

TEST (FrameAnalyzer, SungVowelsWithVibratoAndGlidesTrackTheirPitch)
{
    // hz gives the pitch at time t in seconds; steady marks the cases that must also show no
    // octave error, which the glides are spared.
    struct Case
    {
        const char* name;
        double (*hz) (double t);
        std::vector<voice_signals::Formant> (*vowel)();
        bool steady;
    };
    const Case cases[] = {
        { "steady 196 Hz", [] (double) { return 196.0; }, &voice_signals::vowelA, true },
        { "steady 392 Hz", [] (double) { return 392.0; }, &voice_signals::vowelO, true },
        { "vibrato 5.5 Hz +-50 cents around 220 Hz",
          [] (double t) { return 220.0 * std::pow (2.0, 50.0 * std::sin (2 * M_PI * 5.5 * t) / 1200.0); },
          &voice_signals::vowelA, true },
        { "vibrato 6 Hz +-30 cents around 523 Hz",
          [] (double t) { return 523.0 * std::pow (2.0, 30.0 * std::sin (2 * M_PI * 6.0 * t) / 1200.0); },
          &voice_signals::vowelI, true },
        { "vibrato around 110 Hz", [] (double t) { return 110.0 * std::pow (2.0, 40.0 * std::sin (2 * M_PI * 5.0 * t) / 1200.0); },
          &voice_signals::vowelU, true },
        { "glide 150 to 600 Hz", [] (double t) { return 150.0 * std::pow (4.0, t / 1.2); }, &voice_signals::vowelA, false },
        { "glide 700 down to 250 Hz", [] (double t) { return 700.0 * std::pow (250.0 / 700.0, t / 1.2); },
          &voice_signals::vowelO, false },
    };
    for (int32_t rate : kHostRates)
        for (const Case& c : cases)
        {
            // Each glide is written over t / 1.2, so 1.2 s of signal takes it exactly to its end
            // note: 150 * 4^1 = 600 Hz.
            const size_t n = (size_t) (1.2 * rate);
            const std::vector<double> track = voice_signals::pitchTrack (n, rate, c.hz);
            Engine e (rate);
            ASSERT_NE (e.v, nullptr);
            const std::vector<FrameRecord> frames = e.run (voice_signals::sungVowel (track, rate, c.vowel(), -18.0));
            const PitchErrors errors = measure (frames, track, frameSizeOf (rate), rate);
            // Integer arithmetic: with 100 measured frames more than 90 must be voiced.
            EXPECT_GT (errors.voicedFrames, errors.frames * 9 / 10) << c.name << " at " << rate;
            // Half the voiced frames must lie within 5 cents of framePitch.
            EXPECT_LT (median (errors.cents), 5.0) << c.name << " at " << rate;
            if (c.steady)
                EXPECT_EQ (errors.octaveErrors, 0) << c.name << " at " << rate;
        }
}

TEST (FrameAnalyzer, OnsetAndPitchJumpFireWhereTheNoteChanges)
{
    for (int32_t rate : kHostRates)
    {
        // Silence, a note at 220 Hz, a jump up an octave, a step of 1.3 (no jump), a jump down to
        // 220 Hz, silence, and the note again. The jumps are wide enough that no transitional frame
        // can split them into two steps inside [0.75, 1.33].
        const double seconds[] = { 0.3, 0.4, 0.4, 0.4, 0.4, 0.3, 0.4 };
        // A zero marks a silent segment.
        const double notes[] = { 0.0, 220.0, 440.0, 572.0, 220.0, 0.0, 220.0 };
        // One phase-continuous source whose pitch steps from note to note, gated to silence.
        std::vector<double> track;
        std::vector<float> gate;
        std::vector<size_t> boundaries;
        for (size_t s = 0; s < 7; ++s)
        {
            // Segment lengths round down to whole samples, and boundaries records where each
            // starts in the track.
            const size_t n = (size_t) (seconds[s] * rate);
            boundaries.push_back (track.size());
            // Silent segments keep 220 Hz in the track so the source runs on unbroken; the gate,
            // not the track, makes them silent.
            track.insert (track.end(), n, notes[s] > 0.0 ? notes[s] : 220.0);
            gate.insert (gate.end(), n, notes[s] > 0.0 ? 1.0f : 0.0f);
        }
        std::vector<float> x = voice_signals::sungVowel (track, rate, voice_signals::vowelA(), -18.0);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] *= gate[i];
        Engine e (rate);
        ASSERT_NE (e.v, nullptr);
        const std::vector<FrameRecord> frames = e.run (x);
        // The flags of a change are raised by the frames whose short frame reaches into the new
        // segment, up to two hops after it lies wholly inside.
        const size_t zone = (size_t) frameSizeOf (rate) + 2 * (size_t) e.hop;
        for (size_t s = 0; s < 7; ++s)
        {
            const size_t begin = boundaries[s], end = s + 1 < 7 ? boundaries[s + 1] : x.size();
            int32_t onsets = 0, jumps = 0, lateFlags = 0;
            for (const FrameRecord& f : frames)
            {
                // A frame belongs to the segment its end falls in; an end exactly on begin still
                // belongs to the previous segment.
                if (f.end <= begin || f.end > end)
                    continue;
                if (f.end <= begin + zone)
                {
                    onsets += f.onset;
                    jumps += f.jump;
                }
                else
                    lateFlags += f.onset + f.jump;
            }
            EXPECT_EQ (lateFlags, 0) << "segment " << s << " at " << rate; // held notes and silences
            // The first segment and the silences must raise nothing, even inside the zone.
            if (s == 0 || notes[s] == 0.0)
                EXPECT_EQ (onsets + jumps, 0) << "segment " << s << " at " << rate;
            else if (notes[s - 1] == 0.0)
            {
                // Sound after silence is a new note: one onset and no jump.
                EXPECT_EQ (onsets, 1) << "segment " << s << " at " << rate;
                EXPECT_EQ (jumps, 0) << "segment " << s << " at " << rate;
            }
            else
            {
                const double ratio = notes[s] / notes[s - 1];
                // The three steps: 440/220 = 2 and 220/572 ≈ 0.38 fall outside [0.75, 1.33] and
                // are jumps, while 572/440 = 1.3 lies inside and is not.
                const bool jump = ratio > 1.33 || ratio < 0.75;
                // A frame that mixes both notes may be judged unvoiced; the new note then starts
                // with an onset in place of the jump. Either way exactly one flag marks the change.
                EXPECT_EQ (onsets + jumps, jump ? 1 : 0) << "segment " << s << " at " << rate;
            }
        }
        // The octave up is marked by the jump itself.
        int32_t octaveJumps = 0;
        // Segment 2 is the octave up; here the flag must be a jump, where the check above would
        // also accept an onset.
        for (const FrameRecord& f : frames)
            if (f.end > boundaries[2] && f.end <= boundaries[2] + zone)
                octaveJumps += f.jump;
        EXPECT_EQ (octaveJumps, 1) << rate;
    }
}

TEST (FrameAnalyzer, StartValues)
{
    // A fresh standalone analyzer at 44100 Hz, before any frame has been processed.
    Analyzer a (44100);
    ASSERT_NE (a.fa, nullptr);
    const FrameAnalysis* r = a.fa->analysis;
    EXPECT_EQ (r->pitch, 150.0f);
    EXPECT_EQ (r->previousPitch, 150.0f);
    EXPECT_EQ (r->firstMark, 64);
    EXPECT_EQ (r->lastMark, 64);
    EXPECT_EQ (r->voiced, 0);
    EXPECT_EQ (r->partialCount, 0);
    EXPECT_EQ (r->rd, 0.0f);
    // The same 0.7 threshold DigitalSilence tests its fixed output against.
    EXPECT_EQ (a.fa->voicingThreshold, 0.7f);
    EXPECT_EQ (a.fa->formantAnalysis, 0);
    EXPECT_EQ (a.fa->excitation, 0);
    EXPECT_EQ (a.fa->pitchMarks, 0);
    // Each setter is checked by reading the analyzer's own field straight back.
    frame_analyzer_set_noise_reduction (a.fa, -50.0f, 2.0f);
    frame_analyzer_set_formant_analysis (a.fa, 1);
    frame_analyzer_set_excitation (a.fa, 1);
    frame_analyzer_set_pitch_marks (a.fa, 1);
    EXPECT_EQ (a.fa->noiseReductionThreshold, -50.0f);
    EXPECT_EQ (a.fa->noiseReductionRatio, 2.0f);
    EXPECT_EQ (a.fa->formantAnalysis + a.fa->excitation + a.fa->pitchMarks, 3);
}

TEST (FrameAnalyzer, SpectraOfASineAgainstAPlainDft)
{
    for (int32_t rate : { 24000, 48000 })
    {
        Analyzer a (rate);
        ASSERT_NE (a.fa, nullptr);
        // N is the short frame, M the spectrum size the short frame is zero-padded to, and L the
        // long frame.
        const int32_t n = a.config->frameSize, m = a.config->fftSize, l = a.config->longFrameSize;
        // A tone centred on bin 40 of the M-point spectra.
        const double hz = 40.0 * rate / m;
        const std::vector<float> x = voice_signals::sine (hz, rate, (size_t) l, 0.5);
        const FrameAnalysis* r = a.process (x);

        // Short frame: the Hann-windowed N samples zero-padded to M; twice the DFT, less the
        // window's gain, in dB.
        std::vector<double> hann ((size_t) n);
        double hannSum = 0.0;
        for (int32_t i = 0; i < n; ++i)
            hannSum += hann[(size_t) i] = 0.5 - 0.5 * std::cos (2.0 * M_PI * i / n);
        EXPECT_NEAR (r->windowGain, 20.0 * std::log10 (hannSum), 1e-3);
        for (int32_t k : { 10, 39, 40, 41, 100 })
        {
            double re = 0.0, im = 0.0;
            for (int32_t i = 0; i < n; ++i)
            {
                const double v = x[(size_t) (l - n + i)] * hann[(size_t) i];
                re += v * std::cos (2.0 * M_PI * k * i / m);
                im -= v * std::sin (2.0 * M_PI * k * i / m);
            }
            // The reference floors at -120 dB, as the analyzer's magnitudes are expected to, and
            // the factor 2 matches the real transform's doubling.
            const double db = std::max (-120.0, 20.0 * std::log10 (2.0 * std::hypot (re, im)) - r->windowGain);
            // Bin 100 lies far from the tone at a low level, where float rounding weighs more,
            // hence the looser 1 dB bound.
            EXPECT_NEAR (r->magnitude[k], db, k == 100 ? 1.0 : 0.01) << k;
            // The upper half of the spectrum mirrors the lower exactly.
            EXPECT_EQ (r->magnitude[m - k], r->magnitude[k]) << k;
            if (k == 40)
                EXPECT_NEAR (r->phase[k], std::atan2 (im, re), 1e-3);
        }
        // The sine's peak sits near -6 dB (amplitude 0.5 through twice the DFT over the window's sum).
        EXPECT_NEAR (r->magnitude[40], 20.0 * std::log10 (0.5), 0.1);

        // Long frame: linear magnitude of the semicircle-windowed frame, its dB less the window's
        // gain, mirrored, with -120 at M/2; the centroid sits on the tone.
        const float* mag = a.fa->longMagnitude;
        // Search bins 1 to M/2 - 1 only, skipping DC and the mirrored half.
        int32_t peak = 1;
        for (int32_t k = 1; k < m / 2; ++k)
            if (mag[k] > mag[peak])
                peak = k;
        EXPECT_EQ (peak, 40);
        // The long frame's dB is its linear magnitude in dB less the semicircle window's gain.
        EXPECT_NEAR (a.fa->longDb[40], 20.0 * std::log10 (mag[40]) - window_semicircle_gain_db (l), 1e-3);
        EXPECT_EQ (a.fa->longDb[m / 2], -120.0f);
        EXPECT_EQ (a.fa->longDb[m - 40], a.fa->longDb[40]);
        EXPECT_NEAR (r->spectralCentroid, hz, 0.1 * hz);
        // frameMinimum is the smallest sample of the short frame, the last N samples of x.
        EXPECT_NEAR (r->frameMinimum, *std::min_element (x.end() - n, x.end()), 1e-6f);
    }
}

TEST (FrameAnalyzer, VoicedFromTheThresholdOnWithAPitch)
{
    // The same frame through fresh analyzers: voiced when the probability reaches the threshold,
    // unvoiced just below it.
    const std::vector<float> x = voice_signals::sungVowel (std::vector<double> (1536, 300.0), 48000, voice_signals::vowelA());
    float probability = 0.0f;
    {
        Analyzer a (48000);
        // A first analyzer only measures the probability this frame earns, so the two checks below
        // can set the threshold around it.
        probability = a.process (x)->voicingProbability;
        EXPECT_GT (a.fa->pitchCandidate, 0.0f);
    }
    for (const bool reach : { true, false })
    {
        Analyzer a (48000);
        // nextafter toward 2 gives the smallest float above the probability, so the frame misses
        // the threshold by one step.
        a.fa->voicingThreshold = reach ? probability : std::nextafter (probability, 2.0f);
        const FrameAnalysis* r = a.process (x);
        EXPECT_EQ (r->voicingProbability, probability);
        EXPECT_EQ (r->voiced, reach ? 1 : 0);
        EXPECT_EQ (r->voicedOnset, reach ? 1 : 0);
        EXPECT_EQ (r->pitchJump, 0);
        // A frame that falls short keeps the start pitch of 150 Hz instead of taking the
        // candidate.
        EXPECT_EQ (r->pitch, reach ? a.fa->pitchCandidate : 150.0f);
        EXPECT_EQ (r->previousPitch, 150.0f);
    }
}

// The source fit runs only with formant analysis (the glottal voices and the source/filter split
// are its only readers); turned on in the middle of a note, its fit from the next frame with
// partials on is that of an analyzer that had it on all along.
TEST (FrameAnalyzer, SourceFitTurnedOnMidNoteFitsAsIfItHadRunAllAlong)
{
    const int32_t rate = 44100;
    // Two engines fed identical audio: one with formant analysis from the start, one that turns it
    // on halfway.
    Engine always (rate), late (rate);
    ASSERT_NE (always.v, nullptr);
    ASSERT_NE (late.v, nullptr);
    frame_analyzer_set_formant_analysis (always.analyzer(), 1);
    frame_analyzer_set_formant_analysis (late.analyzer(), 0);
    const size_t n = (size_t) (1.5 * rate);
    std::vector<double> track (n);
    for (size_t i = 0; i < n; ++i)
        track[i] = 180.0 * std::pow (2.0, 0.25 * std::sin (2.0 * M_PI * 5.0 * (double) i / rate)); // vibrato
    const std::vector<float> vowel = voice_signals::sungVowel (track, rate, voice_signals::vowelA());
    // Rounds the halfway point down to a whole number of hops so each engine cuts its frames at
    // the same samples in both halves.
    const size_t half = n / 2 / (size_t) always.hop * (size_t) always.hop;
    const std::vector<float> first (vowel.begin(), vowel.begin() + (long) half), second (vowel.begin() + (long) half, vowel.end());
    always.run (first);
    late.run (first);
    const FrameAnalysis* a = always.v->audioFlow->analysis;
    const FrameAnalysis* b = late.v->audioFlow->analysis;
    ASSERT_NE (a, nullptr);
    ASSERT_NE (b, nullptr);
    ASSERT_EQ (a->voiced, 1);
    EXPECT_NE (a->rd, 0.0f);
    EXPECT_EQ (b->rd, 0.0f); // never fitted
    frame_analyzer_set_formant_analysis (late.analyzer(), 1);
    int32_t fitted = 0;
    std::vector<float> block ((size_t) always.hop), l (block.size()), r (block.size());
    engine_test::ScopedFlushToZero ftz;
    // Both engines take each block in turn, so after every hop their analyses describe the same
    // frame.
    for (size_t p = 0; p + block.size() <= second.size(); p += block.size())
    {
        std::copy (second.begin() + (long) p, second.begin() + (long) (p + block.size()), block.begin());
        vocoder_process (always.v, block.data(), l.data(), r.data(), always.hop);
        vocoder_process (late.v, block.data(), l.data(), r.data(), late.hop);
        // Counting starts with the first voiced frame that has partials; from then on the late
        // engine must match the other bit for bit, since ASSERT_EQ compares the floats exactly.
        if (a->voiced && a->partialCount > 0)
            ++fitted;
        if (fitted > 0)
        {
            ASSERT_EQ (b->rd, a->rd) << "at " << p;
            ASSERT_EQ (late.analyzer()->sourceGain, always.analyzer()->sourceGain) << "at " << p;
        }
    }
    // More than ten fitted frames, so the match is shown over a run of frames and not just one.
    EXPECT_GT (fitted, 10);
}

TEST (FrameAnalyzer, UnvoicedFramesKeepTheLastVoicedValues)
{
    Analyzer a (44100);
    ASSERT_NE (a.fa, nullptr);
    const int32_t l = a.config->longFrameSize;
    const size_t n = (size_t) (0.5 * 44100);
    const std::vector<float> vowel = voice_signals::sungVowel (std::vector<double> (n, 200.0), 44100, voice_signals::vowelA());
    FrameAnalysis* r = nullptr;
    // Long frames taken every 512 samples through the vowel; r is the analyzer's own analysis,
    // which later calls update in place.
    for (size_t p = 0; p + (size_t) l <= n; p += 512)
        r = a.process (std::vector<float> (vowel.begin() + (long) p, vowel.begin() + (long) p + l));
    ASSERT_EQ (r->voiced, 1);
    const float pitch = r->pitch, previous = r->previousPitch;
    // Marker values written into the analysis so the noise frames can be seen leaving them alone.
    r->partialCount = 3; // as the partial picking would leave it
    r->pitchJump = 1;
    // Noise at -30 dB with seed 9, one long frame long.
    const std::vector<float> noise = voice_signals::whiteNoise ((size_t) l, 9, -30.0);
    for (int i = 0; i < 3; ++i)
    {
        a.process (noise);
        // r is read after each noise frame without being reassigned, which relies on the analysis
        // staying at the same address.
        EXPECT_EQ (r->voiced, 0);
        EXPECT_EQ (r->invalid, 0);
        EXPECT_EQ (r->pitch, pitch);
        EXPECT_EQ (r->previousPitch, previous);
        EXPECT_EQ (r->pitchJump, 1);
        EXPECT_EQ (r->partialCount, 3);
        EXPECT_EQ (r->voicedOnset, 0);
    }
}

TEST (FrameAnalyzer, FrameThatFailsTheCheckSumIsInvalid)
{
    Analyzer a (44100);
    ASSERT_NE (a.fa, nullptr);
    engine_test::LogCapture log;
    std::vector<float> x = voice_signals::sine (300.0, 44100, (size_t) a.config->longFrameSize, 0.3);
    // Set beforehand so the invalid frame can be seen clearing it.
    a.fa->analysis->partialCount = 5;
    x.back() = NAN; // only a direct caller can pass this: the ring buffer zeroes it
    const FrameAnalysis* r = a.process (x);
    EXPECT_EQ (r->invalid, 1);
    EXPECT_EQ (r->partialCount, 0);
    EXPECT_EQ (r->voiced, 0);
    // The next clean frame is valid again.
    x.back() = 0.0f;
    // Valid again on the next clean frame: the invalid state is not held over.
    EXPECT_EQ (a.process (x)->invalid, 0);
}

TEST (FrameAnalyzer, DigitalSilenceIsUnvoicedWithTheModelsFixedResponse)
{
    Analyzer a (48000);
    ASSERT_NE (a.fa, nullptr);
    // All-zero long frame at the -120 dB level.
    const FrameAnalysis* r = a.process (std::vector<float> ((size_t) a.config->longFrameSize, 0.0f), -120.0f);
    // No energy, so the centroid is a division of zero by zero.
    EXPECT_TRUE (std::isnan (r->spectralCentroid));
    EXPECT_EQ (r->voiced, 0);
    EXPECT_EQ (r->invalid, 0);
    // Every layer-1 unit is silenced: the output is the sigmoid of b3 + sum w3 max (0, b2).
    double y0 = voicing_model_b3;
    // Builds the network's output by hand from its layer-2 biases and output weights, as if every
    // layer-1 unit gave zero.
    for (int32_t o = 0; o < VOICING_MODEL_HIDDEN2; ++o)
        y0 += voicing_model_w3[o] * std::max (0.0f, voicing_model_b2[o]);
    EXPECT_NEAR (r->voicingProbability, 1.0 / (1.0 + std::exp (-y0)), 1e-6);
    // Silence stays below the 0.7 default threshold, so it is never voiced.
    EXPECT_LT (r->voicingProbability, 0.7f);
}

TEST (FrameAnalyzer, PartialPruningKeepsTheBestOfEachHarmonicSlot)
{
    struct Case
    {
        const char* name;
        std::vector<Partial> in;
        std::vector<float> keptFrequencies;
    };
    // Frequency, level in dB and harmonic number, the three values the case names describe; the
    // fourth field is zero.
    auto p = [] (float hz, float db, float h) { return Partial { hz, db, h, 0.0f }; };
    const Case cases[] = {
        { "below harmonic 0.75 always dropped", { p (70, -10, 0.7f), p (100, -20, 1.0f) }, { 100 } },
        { "two equally close: the louder stays", { p (175, -30, 1.75f), p (225, -20, 2.25f) }, { 225 } },
        { "equal best scores are all kept", { p (175, -20, 1.75f), p (225, -20, 2.25f) }, { 175, 225 } },
        { "closeness outweighs a little level", { p (200, -22, 2.0f), p (230, -20, 2.3f) }, { 200 } },
        { "separate slots do not compete", { p (100, -40, 1.0f), p (200, -10, 2.0f), p (300, -60, 3.0f) }, { 100, 200, 300 } },
        { "-120 dB and below removed", { p (100, -120, 1.0f), p (200, -10, 2.0f) }, { 200 } },
        { "a rival two places away in the same slot",
          { p (260, -20, 2.6f), p (280, -30, 2.8f), p (340, -10, 3.4f), p (400, -50, 4.0f) }, { 340, 400 } },
        { "out of frequency order, rivals are still found", { p (300, -30, 3.0f), p (100, -10, 1.0f), p (320, -20, 3.2f) }, { 100, 320 } },
        { "nothing in, nothing out", {}, {} },
    };
    for (const Case& c : cases)
    {
        std::vector<Partial> partials = c.in;
        // At least one element, so data() points at storage even in the empty case, while the
        // count passed stays the true size.
        partials.resize (std::max<size_t> (1, partials.size()));
        // The kept partials are compacted to the front in their input order, and the return value
        // says how many.
        const int32_t kept = frame_analyzer_prune_partials (partials.data(), (int32_t) c.in.size());
        ASSERT_EQ (kept, (int32_t) c.keptFrequencies.size()) << c.name;
        for (int32_t i = 0; i < kept; ++i)
            EXPECT_EQ (partials[(size_t) i].frequency, c.keptFrequencies[(size_t) i]) << c.name;
    }
}

TEST (FrameAnalyzer, AnalysisAllocatesNothingPerFrame)
{
    // The host rates, and the highest rates (the largest transforms).
    for (int32_t rate : { 22050, 24000, 32000, 44100, 48000, 96000, 192000 })
    {
        Engine e (rate);
        ASSERT_NE (e.v, nullptr);
        // 0.3 s each of a steady vowel, -30 dB noise and silence, so the allocation count covers
        // voiced, unvoiced and silent frames.
        const size_t n = (size_t) (0.3 * rate);
        std::vector<float> x = voice_signals::sungVowel (std::vector<double> (n, 180.0), rate, voice_signals::vowelA());
        const std::vector<float> noise = voice_signals::whiteNoise (n, 4, -30.0);
        x.insert (x.end(), noise.begin(), noise.end());
        x.insert (x.end(), n, 0.0f);
        std::vector<float> block ((size_t) e.hop), l ((size_t) e.hop), r ((size_t) e.hop);
        engine_test::ScopedFlushToZero ftz;
        uint64_t allocations = 0, frees = 0;
        {
            // Every allocation and free made by this thread inside the scope is counted.
            AllocationCounter::Scope scope;
            for (size_t p = 0; p + (size_t) e.hop <= x.size(); p += (size_t) e.hop)
            {
                std::copy (x.begin() + (long) p, x.begin() + (long) p + e.hop, block.begin());
                vocoder_process (e.v, block.data(), l.data(), r.data(), e.hop);
                (void) vocoder_get_input_pitch_midi (e.v);
            }
            allocations = scope.allocations();
            frees = scope.frees();
        }
        // Confirms the counter is hooked, so the zeros below are real counts and not a disabled
        // counter.
        EXPECT_TRUE (AllocationCounter::isActive());
        EXPECT_EQ (allocations, 0u) << rate;
        EXPECT_EQ (frees, 0u) << rate;
    }
}

TEST (FrameAnalyzer, TransformsOfEverySizeAllocateNothing)
{
    // The analysis runs real transforms of 512 to 8192 points; none may allocate (FFTW's buffered
    // plans would, on every execution).
    ASSERT_EQ (vocoder_fft_prepare(), 1);
    std::vector<float> a (8192, 0.25f), b (8192, 0.5f);
    uint64_t allocations = 0;
    {
        AllocationCounter::Scope scope;
        // Every real size in both directions and the polar forward form, then every complex size
        // forward, on the same two buffers.
        for (int32_t l = VOCODER_FFT_REAL_MIN_LOG2; l <= VOCODER_FFT_REAL_MAX_LOG2; ++l)
        {
            vocoder_fft_real (a.data(), b.data(), l, 1);
            vocoder_fft_real (a.data(), b.data(), l, 0);
            vocoder_fft_polar (a.data(), b.data(), l, 1);
        }
        for (int32_t l = VOCODER_FFT_COMPLEX_MIN_LOG2; l <= VOCODER_FFT_COMPLEX_MAX_LOG2; ++l)
            vocoder_fft_complex (a.data(), b.data(), l, 1);
        allocations = scope.allocations();
    }
    EXPECT_EQ (allocations, 0u);
}

TEST (FrameAnalyzer, EngineReportsTheVoicedInputPitch)
{
    Engine e (44100);
    ASSERT_NE (e.v, nullptr);
    EXPECT_EQ (vocoder_get_input_pitch_midi (e.v), 0.0f); // before the first frame
    const size_t n = (size_t) (0.3 * 44100);
    e.run (voice_signals::sungVowel (std::vector<double> (n, 440.0), 44100, voice_signals::vowelA()));
    // MIDI note 69 is 440 Hz.
    EXPECT_NEAR (vocoder_get_input_pitch_midi (e.v), 69.0f, 0.05f);
    e.run (std::vector<float> (n, 0.0f));
    // The reported pitch follows voicing, while the analysis itself still holds the last voiced
    // pitch.
    EXPECT_EQ (vocoder_get_input_pitch_midi (e.v), 0.0f); // unvoiced, though the analysis keeps 440
    EXPECT_NEAR (e.v->audioFlow->analysis->pitch, 440.0f, 2.0f);
}

TEST (FrameAnalyzer, EveryAnalysisStepsTheEnginesInputStatistics)
{
    Engine e (48000);
    ASSERT_NE (e.v, nullptr);
    InputStatistics* stats = vocoder_get_input_statistics (e.v);
    ASSERT_NE (stats, nullptr);
    // Mode 2, whose meaning the comment below gives.
    input_statistics_set_mode (stats, 2);
    const size_t n = (size_t) (0.6 * 48000);
    e.run (voice_signals::sungVowel (std::vector<double> (n, 330.0), 48000, voice_signals::vowelA()));
    // Mode 2 reports the mean of the clearly voiced frames: the sung pitch.
    EXPECT_GT (stats->count, 10);
    // Averaged over about 0.6 s of a steady 330 Hz vowel.
    EXPECT_NEAR (input_statistics_pitch (stats), 330.0f, 3.0f);
    EXPECT_GT (input_statistics_voicing (stats), 0.7f);
}

TEST (FrameAnalyzer, FreeOfNullIsQuiet)
{
    engine_test::LogCapture log;
    // Both free functions are called with null and must write nothing to the log.
    frame_analyzer_free (nullptr);
    voicing_model_free (nullptr);
    vocoder_log_drain();
    EXPECT_TRUE (log.lines().empty()); // reported at level 1, below the log's threshold
}
