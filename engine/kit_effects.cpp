// Kit effects: reverb, shelving filter, N-band equaliser.
#include "kit_effects.h"

#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <type_traits>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace
{
// Line lengths at 44.1 kHz (the classic Freeverb tuning) and its gain structure.
const int32_t kCombTuning[KIT_REVERB_COMBS] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 };
const int32_t kAllpassTuning[KIT_REVERB_ALLPASSES] = { 556, 441, 341, 225 };
// The right channel's comb and allpass lines are each this many samples longer than the left's.
const int32_t kStereoSpread = 23;
const float kInputGain = 0.015f;
const float kWetScale = 3.0f;
const float kRoomScale = 0.28f;
const float kRoomOffset = 0.7f;
const float kDampScale = 0.4f;
const float kAllpassFeedback = 0.5f;

int32_t scaledLength (int32_t tuning, int32_t rate)
{
    // Lengths scale with the rate and round to nearest. The 1116 comb at 48 kHz is 1116 × 48000 /
    // 44100 = 1214.7, so 1215 samples; the result is never below 1.
    const int32_t n = (int32_t) ((double) tuning * (double) rate / 44100.0 + 0.5);
    return n < 1 ? 1 : n;
}

void updateWet (KitReverb* rv)
{
    // Width 1 sends each channel's reverb only to its own side (wet2 = 0), while width 0 gives
    // both sides half of 3 × mix. Mix 0.5 with width 1 gives wet1 1.5, wet2 0 and dry 0.5.
    const float wet = kWetScale * rv->mix;
    rv->wet1 = wet * (rv->width * 0.5f + 0.5f);
    rv->wet2 = wet * ((1.0f - rv->width) * 0.5f);
    rv->dry = 1.0f - rv->mix;
}

void designShelf (KitShelf* shelf)
{
    // Only KIT_SHELF_HIGH gets a design; any other type leaves the identity filter.
    if (shelf->type == KIT_SHELF_HIGH)
        biquad_design_high_shelf (&shelf->filter, shelf->frequency, shelf->slope, shelf->gainDb, shelf->sampleRate);
    else
        biquad_set_identity (&shelf->filter);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Reverb

KitReverb* kit_effects_reverb_new (int32_t sampleRate, int32_t maxRate)
{
    KitReverb* rv = (KitReverb*) calloc (1, sizeof (KitReverb));
    if (rv == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    // Buffers are allocated for maxRate, which is 96000 when not given above 0. The lengths in use
    // come from sampleRate, which is capped to maxRate.
    if (maxRate <= 0)
        maxRate = 96000;
    if (sampleRate <= 0 || sampleRate > maxRate)
        sampleRate = maxRate;
    rv->sampleRate = sampleRate;
    // Allocation failures are only collected here. kit_effects_reverb_free then releases what was
    // allocated, since calloc left the other pointers null and free ignores null.
    bool ok = true;
    for (int32_t ch = 0; ch < 2; ++ch)
    {
        const int32_t spread = ch == 0 ? 0 : kStereoSpread;
        for (int32_t i = 0; i < KIT_REVERB_COMBS; ++i)
        {
            KitDelayLine* line = &rv->combs[ch][i];
            line->size = scaledLength (kCombTuning[i] + spread, sampleRate);
            line->buffer = (float*) calloc ((size_t) scaledLength (kCombTuning[i] + spread, maxRate), sizeof (float));
            ok = ok && line->buffer != nullptr;
        }
        for (int32_t i = 0; i < KIT_REVERB_ALLPASSES; ++i)
        {
            KitDelayLine* line = &rv->allpasses[ch][i];
            line->size = scaledLength (kAllpassTuning[i] + spread, sampleRate);
            line->buffer = (float*) calloc ((size_t) scaledLength (kAllpassTuning[i] + spread, maxRate), sizeof (float));
            ok = ok && line->buffer != nullptr;
        }
    }
    // The extra slot lets the longest pre-delay be read without landing on the slot just written.
    rv->preDelayCapacity = (int32_t) ((double) maxRate * KIT_REVERB_MAX_PRE_DELAY_MS / 1000.0) + 1;
    rv->preDelay = (float*) calloc ((size_t) rv->preDelayCapacity, sizeof (float));
    if (! ok || rv->preDelay == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        kit_effects_reverb_free (rv);
        return nullptr;
    }
    // The reverb starts disabled and fully dry. Damp 0.5 gives damping 0.2, and room size 0.5
    // gives feedback 0.84.
    rv->enabled = 0;
    rv->mix = 0.0f;
    rv->width = 1.0f;
    kit_effects_reverb_set_damp (rv, 0.5f);
    kit_effects_reverb_set_room_size (rv, 0.5f);
    updateWet (rv);
    return rv;
}

void kit_effects_reverb_set_enabled (KitReverb* rv, int32_t enabled)
{
    // Any nonzero value enables the reverb.
    if (rv != nullptr)
        rv->enabled = enabled != 0;
}

void kit_effects_reverb_set_mix (KitReverb* rv, float mix)
{
    if (rv == nullptr)
        return;
    // Each setter clamps its value to 0..1 and recomputes the derived gains at once.
    rv->mix = vocoder_utils_clampf (mix, 0.0f, 1.0f);
    updateWet (rv);
}

void kit_effects_reverb_set_width (KitReverb* rv, float width)
{
    if (rv == nullptr)
        return;
    rv->width = vocoder_utils_clampf (width, 0.0f, 1.0f);
    updateWet (rv);
}

void kit_effects_reverb_set_damp (KitReverb* rv, float damp)
{
    if (rv == nullptr)
        return;
    rv->damp = vocoder_utils_clampf (damp, 0.0f, 1.0f);
    rv->damping = rv->damp * kDampScale;
}

void kit_effects_reverb_set_room_size (KitReverb* rv, float roomSize)
{
    if (rv == nullptr)
        return;
    rv->roomSize = vocoder_utils_clampf (roomSize, 0.0f, 1.0f);
    rv->feedback = rv->roomSize * kRoomScale + kRoomOffset;
}

void kit_effects_reverb_set_pre_delay (KitReverb* rv, float milliseconds)
{
    if (rv == nullptr)
        return;
    rv->preDelayMs = vocoder_utils_clampf (milliseconds, 0.0f, KIT_REVERB_MAX_PRE_DELAY_MS);
    // For example, 20 ms at 48 kHz is 960 samples. The cap keeps the read place apart from the
    // write place in the ring.
    int32_t samples = (int32_t) (rv->preDelayMs * 0.001f * (float) rv->sampleRate);
    rv->preDelaySamples = samples >= rv->preDelayCapacity ? rv->preDelayCapacity - 1 : samples;
}

namespace
{
// The block runs in stretches of at most this many frames (and never more than the shortest line).
constexpr int32_t kReverbStretch = 256;

/** Calls run (samples, first, count) for the one or two pieces in which the line's next n
    samples lie: count samples at samples[0..], standing for offsets first.. of the stretch. */
template <typename Run>
inline void linePieces (const KitDelayLine* line, int32_t n, Run run)
{
    // n must not exceed the line's size, or the second piece would run past the buffer. With size
    // 1215, position 1100 and n 256, 115 samples come from buffer + 1100 and 141 from buffer + 0,
    // as offsets 115..255.
    const int32_t before = line->size - line->position < n ? line->size - line->position : n;
    run (line->buffer + line->position, 0, before);
    if (before < n)
        run (line->buffer, before, n - before);
}

/** One comb for n samples: store = d (1 - damping) + store damping, and input + store feedback
    written back where d was read. */
inline void combRun (float* line, float& store, const float* input, int32_t n, float undamped, float damping, float feedback)
{
    // The store is a one-pole lowpass inside the feedback path. Each value read is the line's
    // output from size samples ago, and it is replaced by the input plus the damped value times
    // feedback.
    float s = store;
    for (int32_t j = 0; j < n; ++j)
    {
        s = line[j] * undamped + s * damping;
        line[j] = input[j] + s * feedback;
    }
    store = s;
}

/** The sixteen combs (both channels) over n samples, each line from its position. With SSE2
    four combs share a register: four samples of four lines are read and turned so that each
    register holds one sample of the four lines, the damping runs lane by lane with the operations
    of combRun, and the values written back are turned again; the four groups are independent
    chains, run side by side. Four samples that straddle a line's end are read and written one by
    one. */
void combsRun (KitDelayLine* const* combs, float* stores, const float* input, int32_t n, float undamped, float damping,
               float feedback)
{
    // There are 16 lines, both channels' combs, and every one takes the same mono input.
    constexpr int32_t kCombs = 2 * KIT_REVERB_COMBS;
    int32_t j = 0;
#if defined(__SSE2__) || defined(_M_X64)
    constexpr int32_t kGroups = kCombs / 4;
    int32_t index[kCombs]; // each line's place of sample j
    for (int32_t c = 0; c < kCombs; ++c)
        index[c] = combs[c]->position;
    // s[g] holds the lowpass stores of combs 4g..4g + 3, one per lane.
    __m128 s[kGroups];
    for (int32_t g = 0; g < kGroups; ++g)
        s[g] = _mm_loadu_ps (stores + 4 * g);
    const __m128 u = _mm_set1_ps (undamped), dm = _mm_set1_ps (damping), fb = _mm_set1_ps (feedback);
    // Four samples of every comb from the lines at[c][j..j + 3] (Straddling: sample j + q at
    // place index[c] + q, wrapped at the line's end).
    auto fourSamples = [&] (float* const* at, auto straddling)
    {
        constexpr bool kStraddling = decltype (straddling)::value;
        // Since every comb takes the same input, each input sample is broadcast to all four lanes.
        const __m128 in[4] = { _mm_set1_ps (input[j]), _mm_set1_ps (input[j + 1]), _mm_set1_ps (input[j + 2]),
                               _mm_set1_ps (input[j + 3]) };
        auto place = [&] (int32_t c, int32_t q)
        {
            const int32_t p = index[c] + q;
            return p < combs[c]->size ? p : p - combs[c]->size;
        };
        for (int32_t g = 0; g < kGroups; ++g)
        {
            __m128 r[4];
            for (int32_t k = 0; k < 4; ++k)
            {
                const int32_t c = 4 * g + k;
                if (kStraddling)
                {
                    const float* b = combs[c]->buffer;
                    // Near a line's end the four samples are gathered one by one through place,
                    // which wraps past size to the start.
                    r[k] = _mm_setr_ps (b[place (c, 0)], b[place (c, 1)], b[place (c, 2)], b[place (c, 3)]);
                }
                else
                    r[k] = _mm_loadu_ps (at[c] + j);
            }
            // After the transpose, r[k] holds sample j + k of the four lines. The loop below
            // therefore runs the lowpass in time order for four combs at once.
            _MM_TRANSPOSE4_PS (r[0], r[1], r[2], r[3]);
            __m128 store = s[g];
            for (int32_t k = 0; k < 4; ++k)
            {
                store = _mm_add_ps (_mm_mul_ps (r[k], u), _mm_mul_ps (store, dm));
                r[k] = _mm_add_ps (in[k], _mm_mul_ps (store, fb));
            }
            s[g] = store;
            // Turned back, r[k] again holds four consecutive samples of one line, ready to be
            // stored where they were read.
            _MM_TRANSPOSE4_PS (r[0], r[1], r[2], r[3]);
            for (int32_t k = 0; k < 4; ++k)
            {
                const int32_t c = 4 * g + k;
                if (kStraddling)
                {
                    alignas (16) float v[4];
                    _mm_store_ps (v, r[k]);
                    for (int32_t q = 0; q < 4; ++q)
                        combs[c]->buffer[place (c, q)] = v[q];
                }
                else
                    _mm_storeu_ps (at[c] + j, r[k]);
            }
        }
    };
    // moveOn keeps index[c] at the place of sample j. count never exceeds a line's size within a
    // stretch, so one subtraction wraps it.
    auto moveOn = [&] (int32_t count)
    {
        for (int32_t c = 0; c < kCombs; ++c)
        {
            index[c] += count;
            if (index[c] >= combs[c]->size)
                index[c] -= combs[c]->size;
        }
    };
    while (j + 4 <= n)
    {
        // As far as no line ends within four samples: plain reads and writes.
        int32_t end = j + (n - j) / 4 * 4;
        float* at[kCombs];
        for (int32_t c = 0; c < kCombs; ++c)
        {
            const int32_t room = j + (combs[c]->size - index[c]) / 4 * 4;
            end = room < end ? room : end;
            // at[c] is offset by -j so that at[c] + j is the line's current place throughout the
            // plain loop.
            at[c] = combs[c]->buffer + index[c] - j;
        }
        const int32_t start = j;
        for (; j < end; j += 4)
            fourSamples (at, std::false_type {});
        moveOn (j - start);
        // For example, size 1215 with index 1210 at j = 0 allows one plain step (1210..1213). The
        // straddling step then uses places 1214, 0, 1 and 2.
        if (j + 4 <= n)
        {
            fourSamples (at, std::true_type {});
            j += 4;
            moveOn (4);
        }
    }
    // The stores go back into the array that the leftover loop and the caller read.
    for (int32_t g = 0; g < kGroups; ++g)
        _mm_storeu_ps (stores + 4 * g, s[g]);
#endif
    // Without SSE2, j is still 0 here, so the whole stretch runs through combRun.
    if (j < n)
        for (int32_t c = 0; c < kCombs; ++c)
        {
            // The samples left over, from where the four at a time stopped.
            KitDelayLine tail = *combs[c];
            // A copy of the line is moved on by j so the real position stays put. process advances
            // every line once the stretch is done.
            tail.position = (tail.position + j) % tail.size;
            linePieces (&tail, n - j, [&] (float* samples, int32_t first, int32_t count)
                        { combRun (samples, stores[c], input + j + first, count, undamped, damping, feedback); });
        }
}

/** One channel's output over n samples: its combs' delayed values summed in order, then passed
    through the allpasses in turn, sample by sample the operations of Freeverb's tick. */
void combSumAndAllpasses (KitDelayLine* combs, KitDelayLine* allpasses, float* sum, int32_t n)
{
    // sum is cleared first because each comb adds into it.
    for (int32_t j = 0; j < n; ++j)
        sum[j] = 0.0f;
    // Each comb adds the n values it holds from its position on; every value was written size
    // samples before it is read.
    for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
        linePieces (&combs[c], n, [sum] (const float* d, int32_t first, int32_t count)
                    {
                        float* to = sum + first;
                        int32_t j = 0;
#if defined(__SSE2__) || defined(_M_X64)
                        for (; j + 4 <= count; j += 4)
                            _mm_storeu_ps (to + j, _mm_add_ps (_mm_loadu_ps (to + j), _mm_loadu_ps (d + j)));
#endif
                        for (; j < count; ++j)
                            to[j] += d[j];
                    });
    // Each allpass works in place on sum, in turn: the line takes x + delayed × 0.5, and x becomes
    // delayed - x.
    for (int32_t a = 0; a < KIT_REVERB_ALLPASSES; ++a)
        linePieces (&allpasses[a], n, [sum] (float* line, int32_t first, int32_t count)
                    {
                        float* x = sum + first;
                        int32_t j = 0;
#if defined(__SSE2__) || defined(_M_X64)
                        const __m128 half = _mm_set1_ps (kAllpassFeedback);
                        for (; j + 4 <= count; j += 4)
                        {
                            const __m128 delayed = _mm_loadu_ps (line + j), v = _mm_loadu_ps (x + j);
                            _mm_storeu_ps (line + j, _mm_add_ps (v, _mm_mul_ps (delayed, half)));
                            _mm_storeu_ps (x + j, _mm_sub_ps (delayed, v));
                        }
#endif
                        for (; j < count; ++j)
                        {
                            const float delayed = line[j];
                            line[j] = x[j] + delayed * kAllpassFeedback;
                            x[j] = delayed - x[j];
                        }
                    });
}

void advance (KitDelayLine* line, int32_t n)
{
    // n is at most the line's size, so one subtraction is enough.
    line->position += n;
    if (line->position >= line->size)
        line->position -= line->size;
}
} // namespace

void kit_effects_reverb_process (KitReverb* rv, float* buffer, int32_t frames)
{
    if (rv == nullptr || buffer == nullptr || ! rv->enabled)
        return;
    // Parameters are read once per block, so a setter's change takes effect from the next call.
    const float feedback = rv->feedback, damping = rv->damping, undamped = 1.0f - rv->damping;
    const float wet1 = rv->wet1, wet2 = rv->wet2, dry = rv->dry;
    const int32_t capacity = rv->preDelayCapacity, preDelaySamples = rv->preDelaySamples;
    float* const preDelay = rv->preDelay;
    int32_t preDelayWrite = rv->preDelayWrite;
    // Freeverb's combs (a damped feedback line each) summed, then its allpasses in turn. The block
    // runs in stretches no longer than the shortest line, so that within a stretch every line is
    // read and written once at each of its places, and what a line gives back was written before
    // the stretch: each line can run over the whole stretch on its own, in the order of Freeverb's
    // tick (the combs' delayed values summed, the combs updated, the allpasses in turn).
    int32_t stretch = kReverbStretch;
    KitDelayLine* combs[2 * KIT_REVERB_COMBS];
    // The comb stores are gathered into one array so combsRun can load them four at a time. They
    // are written back into the lines at the end of the block.
    float stores[2 * KIT_REVERB_COMBS];
    for (int32_t ch = 0; ch < 2; ++ch)
    {
        for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
        {
            combs[ch * KIT_REVERB_COMBS + c] = &rv->combs[ch][c];
            stores[ch * KIT_REVERB_COMBS + c] = rv->combs[ch][c].store;
            stretch = rv->combs[ch][c].size < stretch ? rv->combs[ch][c].size : stretch;
        }
        for (int32_t a = 0; a < KIT_REVERB_ALLPASSES; ++a)
            stretch = rv->allpasses[ch][a].size < stretch ? rv->allpasses[ch][a].size : stretch;
    }
    float input[kReverbStretch];
    float out[2][kReverbStretch];
    for (int32_t i = 0; i < frames;)
    {
        const int32_t run = frames - i < stretch ? frames - i : stretch;
        float* const frame = buffer + 2 * i;
        for (int32_t j = 0; j < run; ++j)
        {
            // Both channels are summed and scaled by 0.015 into the pre-delay ring. The sample
            // read lies preDelaySamples behind the write; with a pre-delay of 0 it is the sample
            // just written.
            preDelay[preDelayWrite] = (frame[2 * j] + frame[2 * j + 1]) * kInputGain;
            int32_t read = preDelayWrite - preDelaySamples;
            if (read < 0)
                read += capacity;
            input[j] = preDelay[read];
            if (++preDelayWrite >= capacity)
                preDelayWrite = 0;
        }
        // The outputs are taken before combsRun because they must read the combs' delayed values,
        // which combsRun overwrites with new ones.
        for (int32_t ch = 0; ch < 2; ++ch)
            combSumAndAllpasses (rv->combs[ch], rv->allpasses[ch], out[ch], run);
        combsRun (combs, stores, input, run, undamped, damping, feedback);
        for (int32_t j = 0; j < run; ++j)
        {
            const float l = frame[2 * j], r = frame[2 * j + 1];
            // Each side takes its own channel's reverb at wet1 and the other channel's at wet2.
            frame[2 * j] = l * dry + out[0][j] * wet1 + out[1][j] * wet2;
            frame[2 * j + 1] = r * dry + out[1][j] * wet1 + out[0][j] * wet2;
        }
        // Positions move only after the outputs and the comb updates, since both read from the
        // positions held at the start of the stretch.
        for (int32_t ch = 0; ch < 2; ++ch)
        {
            for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
                advance (&rv->combs[ch][c], run);
            for (int32_t a = 0; a < KIT_REVERB_ALLPASSES; ++a)
                advance (&rv->allpasses[ch][a], run);
        }
        i += run;
    }
    rv->preDelayWrite = preDelayWrite;
    for (int32_t c = 0; c < 2 * KIT_REVERB_COMBS; ++c)
        combs[c]->store = stores[c];
}

void kit_effects_reverb_free (KitReverb* rv)
{
    if (rv == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    // Freeing also works on a partly built reverb, because buffers that were never allocated are
    // null.
    for (int32_t ch = 0; ch < 2; ++ch)
    {
        for (int32_t i = 0; i < KIT_REVERB_COMBS; ++i)
            free (rv->combs[ch][i].buffer);
        for (int32_t i = 0; i < KIT_REVERB_ALLPASSES; ++i)
            free (rv->allpasses[ch][i].buffer);
    }
    free (rv->preDelay);
    free (rv);
}

// ---------------------------------------------------------------------------------------------
// Shelf

KitShelf* kit_effects_shelf_new (int32_t type, int32_t sampleRate)
{
    KitShelf* shelf = (KitShelf*) calloc (1, sizeof (KitShelf));
    if (shelf == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    shelf->type = type;
    // A shelf starts disabled, at 1000 Hz, slope 1 and a gain of 0 dB from calloc.
    shelf->sampleRate = sampleRate > 0 ? sampleRate : 48000;
    shelf->frequency = 1000.0f;
    shelf->slope = 1.0f;
    designShelf (shelf);
    return shelf;
}

void kit_effects_shelf_set_enabled (KitShelf* shelf, int32_t enabled)
{
    if (shelf != nullptr)
        shelf->enabled = enabled != 0;
}

void kit_effects_shelf_set_frequency (KitShelf* shelf, float hz)
{
    if (shelf == nullptr)
        return;
    // The frequency is stored unclamped, unlike gain and slope.
    shelf->frequency = hz;
    designShelf (shelf);
}

void kit_effects_shelf_set_gain (KitShelf* shelf, float db)
{
    if (shelf == nullptr)
        return;
    // Gain is clamped to -96..48 dB, as for the equaliser bands.
    shelf->gainDb = vocoder_utils_clampf (db, -96.0f, 48.0f);
    designShelf (shelf);
}

void kit_effects_shelf_set_slope (KitShelf* shelf, float slope)
{
    if (shelf == nullptr)
        return;
    // Slope is clamped to 0.01..1 before the redesign.
    shelf->slope = vocoder_utils_clampf (slope, 0.01f, 1.0f);
    designShelf (shelf);
}

void kit_effects_shelf_process (KitShelf* shelf, float* buffer, int32_t frames)
{
    if (shelf != nullptr && shelf->enabled)
        biquad_process_stereo (&shelf->filter, buffer, frames);
}

void kit_effects_shelf_free (KitShelf* shelf)
{
    if (shelf == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (shelf);
}

// ---------------------------------------------------------------------------------------------
// Equaliser

KitEqualiser* kit_effects_eq_new (int32_t sampleRate, const float* frequencies)
{
    KitEqualiser* eq = (KitEqualiser*) calloc (1, sizeof (KitEqualiser));
    if (eq == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    eq->sampleRate = sampleRate > 0 ? sampleRate : 48000;
    // Frequencies are copied up to the first value that is not above 0, or up to KIT_EQ_MAX_BANDS
    // of them. A null list gives no bands.
    while (frequencies != nullptr && eq->bandCount < KIT_EQ_MAX_BANDS && frequencies[eq->bandCount] > 0.0f)
    {
        eq->frequencies[eq->bandCount] = frequencies[eq->bandCount];
        eq->bandCount++;
    }
    // Every band starts as a 0 dB peak at KIT_EQ_BAND_Q.
    for (int32_t b = 0; b < eq->bandCount; ++b)
        kit_effects_eq_set_band (eq, b, 0.0f);
    return eq;
}

void kit_effects_eq_set_enabled (KitEqualiser* eq, int32_t enabled)
{
    if (eq != nullptr)
        eq->enabled = enabled != 0;
}

void kit_effects_eq_set_band (KitEqualiser* eq, int32_t band, float gainDb)
{
    // Bands outside 0..bandCount - 1 are ignored.
    if (eq == nullptr || band < 0 || band >= eq->bandCount)
        return;
    eq->gainsDb[band] = vocoder_utils_clampf (gainDb, -96.0f, 48.0f);
    biquad_design_peaking (&eq->bands[band], eq->frequencies[band], KIT_EQ_BAND_Q, eq->gainsDb[band], eq->sampleRate);
}

int32_t kit_effects_eq_sample_rate (const KitEqualiser* eq)
{
    // A null equaliser reports a rate of 0.
    return eq == nullptr ? 0 : eq->sampleRate;
}

void kit_effects_eq_process (KitEqualiser* eq, float* buffer, int32_t frames)
{
    // This runs the equaliser alone, as the shared chain with no shelf.
    kit_effects_eq_shelf_process (eq, nullptr, buffer, frames);
}

void kit_effects_eq_shelf_process (KitEqualiser* eq, KitShelf* shelf, float* buffer, int32_t frames)
{
    if (buffer == nullptr)
        return;
    // The bands and the shelf run as one chain over the block.
    Biquad* filters[KIT_EQ_MAX_BANDS + 1];
    // filters holds the enabled bands in index order, then the shelf last. Room for
    // KIT_EQ_MAX_BANDS + 1 pointers covers both.
    int32_t count = 0;
    if (eq != nullptr && eq->enabled)
        for (int32_t b = 0; b < eq->bandCount; ++b)
            filters[count++] = &eq->bands[b];
    if (shelf != nullptr && shelf->enabled)
        filters[count++] = &shelf->filter;
    biquad_process_stereo_chain (filters, count, buffer, frames);
}

void kit_effects_eq_free (KitEqualiser* eq)
{
    if (eq == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (eq);
}
