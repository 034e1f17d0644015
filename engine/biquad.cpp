// Biquad filter.
#include "biquad.h"

#include "vocoder_log.h"

#include <math.h>
#include <stdlib.h>
#include <type_traits>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BIQUAD_AVX 1
#include <immintrin.h>
#else
#define BIQUAD_AVX 0
#endif

namespace
{
const double kPi = 3.14159265358979323846;

float clampFrequency (float frequency, int32_t sampleRate)
{
    const float high = BIQUAD_MAX_FRACTION * (float) sampleRate;
    if (! (frequency >= BIQUAD_MIN_HZ)) // NaN too
        return BIQUAD_MIN_HZ;
    return frequency > high ? high : frequency;
}

void setNormalised (Biquad* bq, double a0, double b0, double b1, double b2, double a1, double a2)
{
    bq->a0 = (float) a0;
    bq->b0 = (float) (b0 / a0);
    bq->b1 = (float) (b1 / a0);
    bq->b2 = (float) (b2 / a0);
    bq->a1 = (float) (a1 / a0);
    bq->a2 = (float) (a2 / a0);
}

} // namespace

Biquad* biquad_new (void)
{
    Biquad* bq = (Biquad*) calloc (1, sizeof (Biquad));
    if (bq == nullptr)
        VOCODER_LOG (3, "malloc failed");
    return bq;
}

void biquad_design (Biquad* bq, int32_t type, float frequency, float q, int32_t sampleRate)
{
    if (bq == nullptr || sampleRate <= 0)
        return;
    frequency = clampFrequency (frequency, sampleRate);
    bq->type = type;
    switch (type)
    {
        case BIQUAD_LOW_PASS:
        case BIQUAD_BAND_PASS:
        case BIQUAD_HIGH_PASS:
        {
            const float w = (frequency / (float) sampleRate) * 6.2831855f;
            const double cw = cos ((double) w);
            const double sw = sin ((double) w);
            const double alpha = sw / (2.0 * (double) q);
            const double a0 = 1.0 + alpha;
            if (type == BIQUAD_LOW_PASS)
                setNormalised (bq, a0, (1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, -2.0 * cw, 1.0 - alpha);
            else if (type == BIQUAD_BAND_PASS)
                setNormalised (bq, a0, alpha, 0.0, -alpha, -2.0 * cw, 1.0 - alpha);
            else
                setNormalised (bq, a0, (1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, -2.0 * cw, 1.0 - alpha);
            break;
        }
        case BIQUAD_LINKWITZ_RILEY_LOW_PASS:
        case BIQUAD_LINKWITZ_RILEY_HIGH_PASS:
        {
            const double omega = kPi * (double) frequency;
            const double k = omega / (double) tanf ((float) (omega / (double) sampleRate));
            const double o2 = omega * omega, k2 = k * k;
            const double d = o2 + k2 + 2.0 * k * omega;
            if (type == BIQUAD_LINKWITZ_RILEY_LOW_PASS)
            {
                bq->b0 = (float) (o2 / d);
                bq->b1 = (float) (2.0 * o2 / d);
                bq->b2 = (float) (o2 / d);
            }
            else
            {
                bq->b0 = (float) (k2 / d);
                bq->b1 = (float) (-2.0 * k2 / d);
                bq->b2 = (float) (k2 / d);
            }
            bq->a1 = (float) ((2.0 * o2 - 2.0 * k2) / d);
            bq->a2 = (float) ((k2 - 2.0 * k * omega + o2) / d);
            break;
        }
        case BIQUAD_BUTTERWORTH_LOW_PASS:
        {
            const double c = 1.0 / tan (kPi * (double) frequency / (double) sampleRate);
            const double s = sqrt (2.0) * c;
            const float g = (float) (1.0 / (1.0 + s + c * c));
            bq->b0 = g;
            bq->b1 = 2.0f * g;
            bq->b2 = g;
            bq->a1 = (float) (2.0 * g * (1.0 - c * c));
            bq->a2 = (float) ((1.0 - s + c * c) * g);
            break;
        }
        case BIQUAD_BUTTERWORTH_HIGH_PASS:
        {
            const double c = 1.0 / tan (kPi * (double) frequency / (double) sampleRate);
            const double s = sqrt (2.0) * c;
            const double d = 1.0 + s + c * c;
            bq->b0 = (float) (c * c / d);
            bq->b1 = (float) (-2.0 * c * c / d);
            bq->b2 = (float) (c * c / d);
            bq->a1 = (float) (2.0 * (1.0 - c * c) / d);
            bq->a2 = (float) ((1.0 - s + c * c) / d);
            break;
        }
        default:
            // Not a design of this function: pass the signal through.
            biquad_set_identity (bq);
            break;
    }
}

void biquad_design_peaking (Biquad* bq, float frequency, float q, float gainDb, int32_t sampleRate)
{
    if (bq == nullptr || sampleRate <= 0)
        return;
    frequency = clampFrequency (frequency, sampleRate);
    bq->type = BIQUAD_PEAKING;
    const double a = pow (10.0, (double) gainDb / 40.0);
    const double w = 2.0 * kPi * (double) frequency / (double) sampleRate;
    const double cw = cos (w);
    const double alpha = sin (w) / (2.0 * (double) q);
    setNormalised (bq, 1.0 + alpha / a, 1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, -2.0 * cw, 1.0 - alpha / a);
}

void biquad_design_high_shelf (Biquad* bq, float frequency, float slope, float gainDb, int32_t sampleRate)
{
    if (bq == nullptr || sampleRate <= 0)
        return;
    frequency = clampFrequency (frequency, sampleRate);
    if (! (slope > 0.01f))
        slope = 0.01f;
    bq->type = BIQUAD_HIGH_SHELF;
    const double a = pow (10.0, (double) gainDb / 40.0);
    const double w = 2.0 * kPi * (double) frequency / (double) sampleRate;
    const double cw = cos (w);
    double root = (a + 1.0 / a) * (1.0 / (double) slope - 1.0) + 2.0;
    if (root < 0.0) // slopes above 1 with large gains would overshoot into a complex alpha
        root = 0.0;
    const double alpha = sin (w) / 2.0 * sqrt (root);
    const double sa = 2.0 * sqrt (a) * alpha;
    setNormalised (bq, (a + 1.0) - (a - 1.0) * cw + sa,
                   a * ((a + 1.0) + (a - 1.0) * cw + sa),
                   -2.0 * a * ((a - 1.0) + (a + 1.0) * cw),
                   a * ((a + 1.0) + (a - 1.0) * cw - sa),
                   2.0 * ((a - 1.0) - (a + 1.0) * cw),
                   (a + 1.0) - (a - 1.0) * cw - sa);
}

void biquad_process (Biquad* bq, float* samples, int32_t n)
{
    if (bq == nullptr || samples == nullptr)
        return;
    for (int32_t i = 0; i < n; ++i)
        samples[i] = biquad_tick (bq, 0, samples[i]);
}

void biquad_process_stereo (Biquad* bq, float* samples, int32_t frames)
{
    biquad_process_stereo_chain (&bq, 1, samples, frames);
}

namespace
{
// At most this many filters of a chain run together; a longer chain runs in groups in turn.
constexpr int32_t kChainGroup = 8;

#if defined(__SSE2__) || defined(_M_X64)
/** The lanes of register j of a wavefront width lanes wide (width / 2 filters, left and right of
    each side by side): each lane's coefficients {b0, b1, b2, a1, a2}, state {x1, x2, y1, y2} and
    lag times its filter's index. Lanes past the last filter stay 0. */
void gatherLanes (Biquad* const* filters, int32_t count, int32_t width, int32_t j, int32_t lag, float (*c)[8],
                  float (*st)[8], float* index)
{
    for (int32_t lane = 0; lane < width; ++lane)
    {
        const int32_t k = width / 2 * j + lane / 2;
        index[lane] = (float) (lag * k);
        if (k >= count)
            continue;
        const Biquad& f = *filters[k];
        const BiquadState& state = f.channel[lane % 2];
        const float coefficients[5] = { f.b0, f.b1, f.b2, f.a1, f.a2 };
        const float values[4] = { state.x1, state.x2, state.y1, state.y2 };
        for (int32_t q = 0; q < 5; ++q)
            c[q][lane] = coefficients[q];
        for (int32_t q = 0; q < 4; ++q)
            st[q][lane] = values[q];
    }
}

/** The states of register j's lanes ({x1, x2, y1, y2}) back into their filters. */
void scatterLanes (Biquad* const* filters, int32_t count, int32_t width, int32_t j, const float (*st)[8])
{
    for (int32_t lane = 0; lane < width; ++lane)
    {
        const int32_t k = width / 2 * j + lane / 2;
        if (k < count)
            filters[k]->channel[lane % 2] = BiquadState { st[0][lane], st[1][lane], st[2][lane], st[3][lane] };
    }
}

// A chain of filters as a wavefront: at step t filter k works on frame t - Lag k, so that the
// filters of one step do not wait for each other and run side by side, two to a register (lanes
// left and right of filter 2j, then of filter 2j + 1). Every lane does exactly the operations of
// biquad_tick in its order, so each filter's output is the same to the bit as running the
// filters one after the other. A lane whose filter has no frame at a step (the first and last
// steps of the block) keeps its state. With a lag of two, a filter takes the output the one
// before it gave two steps earlier: the path from one filter's input through its output to the
// next filter's input then spans two steps, and a step waits only for each filter's own last
// output.
template <int Registers, int Lag = 1>
struct Wavefront
{
    __m128 b0[Registers], b1[Registers], b2[Registers], a1[Registers], a2[Registers];
    __m128 x1[Registers], x2[Registers], y1[Registers], y2[Registers];
    __m128 y[Lag][Registers]; // the outputs of the last Lag steps, by step number modulo Lag
    __m128 filterIndex[Registers]; // Lag k for the lanes of filter k

    Wavefront (Biquad* const* filters, int32_t count)
    {
        for (int32_t j = 0; j < Registers; ++j)
        {
            alignas (16) float c[5][8] = {}, st[4][8] = {}, index[8];
            gatherLanes (filters, count, 4, j, Lag, c, st, index);
            b0[j] = _mm_load_ps (c[0]);
            b1[j] = _mm_load_ps (c[1]);
            b2[j] = _mm_load_ps (c[2]);
            a1[j] = _mm_load_ps (c[3]);
            a2[j] = _mm_load_ps (c[4]);
            x1[j] = _mm_load_ps (st[0]);
            x2[j] = _mm_load_ps (st[1]);
            y1[j] = _mm_load_ps (st[2]);
            y2[j] = _mm_load_ps (st[3]);
            for (int32_t q = 0; q < Lag; ++q)
                y[q][j] = _mm_setzero_ps();
            filterIndex[j] = _mm_load_ps (index);
        }
    }

    void store (Biquad* const* filters, int32_t count) const
    {
        for (int32_t j = 0; j < Registers; ++j)
        {
            alignas (16) float st[4][8];
            _mm_store_ps (st[0], x1[j]);
            _mm_store_ps (st[1], x2[j]);
            _mm_store_ps (st[2], y1[j]);
            _mm_store_ps (st[3], y2[j]);
            scatterLanes (filters, count, 4, j, st);
        }
    }

    /** Step number Slot modulo Lag: in holds the new frame's left and right in its low lanes;
        every filter takes the output of the one before it from Lag steps back. With Masked, only
        the lanes in active change their state. */
    template <int Slot, bool Masked>
    void step (__m128 in, const __m128* active)
    {
        const __m128* back = y[Slot];
        __m128 v[Registers];
        v[0] = _mm_movelh_ps (in, back[0]);
        for (int32_t j = 1; j < Registers; ++j)
            v[j] = _mm_shuffle_ps (back[j - 1], back[j], _MM_SHUFFLE (1, 0, 3, 2));
        advance<Masked> (v, active, y[Slot]);
    }

    /** Every filter takes its input from v (its lanes' inputs) and works out its output into out. */
    template <bool Masked>
    void advance (const __m128* v, const __m128* active, __m128* out)
    {
        for (int32_t j = 0; j < Registers; ++j)
        {
            const __m128 o = _mm_sub_ps (_mm_sub_ps (_mm_add_ps (_mm_add_ps (_mm_mul_ps (b0[j], v[j]), _mm_mul_ps (b1[j], x1[j])),
                                                                 _mm_mul_ps (b2[j], x2[j])),
                                                     _mm_mul_ps (a1[j], y1[j])),
                                         _mm_mul_ps (a2[j], y2[j]));
            if (Masked)
            {
                const __m128 m = active[j];
                auto select = [m] (__m128 a, __m128 b) { return _mm_or_ps (_mm_and_ps (m, a), _mm_andnot_ps (m, b)); };
                x2[j] = select (x1[j], x2[j]);
                x1[j] = select (v[j], x1[j]);
                y2[j] = select (y1[j], y2[j]);
                y1[j] = select (o, y1[j]);
            }
            else
            {
                x2[j] = x1[j];
                x1[j] = v[j];
                y2[j] = y1[j];
                y1[j] = o;
            }
            out[j] = o;
        }
    }

    /** The last filter's output of step number Slot modulo Lag (left, right in the low lanes). */
    template <int Slot>
    __m128 last (int32_t count) const
    {
        const __m128 r = y[Slot][(count - 1) / 2];
        return (count - 1) % 2 == 0 ? r : _mm_movehl_ps (r, r);
    }
};

template <int Registers>
void processStereoGroup (Biquad* const* filters, int32_t count, float* samples, int32_t frames)
{
    constexpr int kLag = 2;
    Wavefront<Registers, kLag> w (filters, count);
    const int32_t lag = kLag * (count - 1); // steps from a frame's first filter to its last
    auto load = [samples] (int32_t t) { return _mm_castpd_ps (_mm_load_sd ((const double*) (samples + 2 * t))); };
    auto save = [samples] (int32_t t, __m128 v) { _mm_store_sd ((double*) (samples + 2 * t), _mm_castps_pd (v)); };
    // Masked steps where some filter has no frame: the first lag steps and the last lag.
    auto maskedStep = [&] (int32_t t, auto slot)
    {
        constexpr int kSlot = decltype (slot)::value;
        __m128 active[Registers];
        const __m128 now = _mm_set1_ps ((float) t), end = _mm_set1_ps ((float) (t - frames));
        for (int32_t j = 0; j < Registers; ++j)
            active[j] = _mm_and_ps (_mm_cmple_ps (w.filterIndex[j], now), _mm_cmpgt_ps (w.filterIndex[j], end));
        w.template step<kSlot, true> (t < frames ? load (t) : _mm_setzero_ps(), active);
        if (t >= lag)
            save (t - lag, w.template last<kSlot> (count));
    };
    auto plainStep = [&] (int32_t t, auto slot)
    {
        constexpr int kSlot = decltype (slot)::value;
        w.template step<kSlot, false> (load (t), nullptr);
        save (t - lag, w.template last<kSlot> (count));
    };
    // Step t reads and writes the outputs of slot t modulo 2.
    const std::integral_constant<int, 0> even;
    const std::integral_constant<int, 1> odd;
    auto at = [&] (int32_t t, auto run)
    {
        if (t % 2 == 0)
            run (t, even);
        else
            run (t, odd);
    };
    int32_t t = 0;
    for (; t < lag && t < frames; ++t)
        at (t, maskedStep);
    for (; t + 2 <= frames; t += 2) // from an even step, as lag is even
    {
        plainStep (t, even);
        plainStep (t + 1, odd);
    }
    for (; t < frames; ++t)
        at (t, plainStep);
    for (; t < frames + lag; ++t)
        at (t, maskedStep);
    w.store (filters, count);
}

void processPair (Biquad* first, Biquad* second, const float* in, float* outFirst, float* outSecond, int32_t frames)
{
    Biquad* const filters[2] = { first, second };
    Wavefront<1> w (filters, 2);
    for (int32_t t = 0; t < frames; ++t)
    {
        const __m128 v = _mm_castpd_ps (_mm_load1_pd ((const double*) (in + 2 * t))); // left, right twice
        w.advance<false> (&v, nullptr, w.y[0]);
        _mm_store_sd ((double*) (outFirst + 2 * t), _mm_castps_pd (w.y[0][0]));
        _mm_storeh_pd ((double*) (outSecond + 2 * t), _mm_castps_pd (w.y[0][0]));
    }
    w.store (filters, 2);
}

#if BIQUAD_AVX
bool detectAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2");
}
const bool kAvx2 = detectAvx2();

/** Five to eight filters of a chain, four to an eight-lane register (left and right of each side
    by side): the wavefront of processStereoGroup with its lag of two steps. */
struct EightLanes
{
    __m256 b0[2], b1[2], b2[2], a1[2], a2[2], x1[2], x2[2], y1[2], y2[2], filterIndex[2];
};

/** One step: every filter takes its input (filter 0 the new frame in the low lanes of in, filter
    k the output filter k - 1 gave two steps back, in back) and leaves its output in back. Every
    lane does biquad_tick's operations in its order (no fused operations), so the output is the
    same to the bit. With Masked only the lanes whose filter has a frame at step t change. */
template <bool Masked>
__attribute__ ((target ("avx2"), always_inline)) inline void eightLaneStep (EightLanes& w, __m256* back, __m256 in, int32_t t,
                                                                           int32_t frames)
{
    const __m256i up = _mm256_setr_epi32 (6, 7, 0, 1, 2, 3, 4, 5); // every filter's lanes to the next
    const __m256 low = _mm256_permutevar8x32_ps (back[0], up);
    const __m256 high = _mm256_permutevar8x32_ps (back[1], up);
    const __m256 v[2] = { _mm256_blend_ps (low, in, 0x03), _mm256_blend_ps (high, low, 0x03) };
    for (int32_t j = 0; j < 2; ++j)
    {
        const __m256 o = _mm256_sub_ps (
            _mm256_sub_ps (_mm256_add_ps (_mm256_add_ps (_mm256_mul_ps (w.b0[j], v[j]), _mm256_mul_ps (w.b1[j], w.x1[j])),
                                          _mm256_mul_ps (w.b2[j], w.x2[j])),
                           _mm256_mul_ps (w.a1[j], w.y1[j])),
            _mm256_mul_ps (w.a2[j], w.y2[j]));
        if (Masked)
        {
            const __m256 m = _mm256_and_ps (_mm256_cmp_ps (w.filterIndex[j], _mm256_set1_ps ((float) t), _CMP_LE_OQ),
                                            _mm256_cmp_ps (w.filterIndex[j], _mm256_set1_ps ((float) (t - frames)), _CMP_GT_OQ));
            w.x2[j] = _mm256_blendv_ps (w.x2[j], w.x1[j], m);
            w.x1[j] = _mm256_blendv_ps (w.x1[j], v[j], m);
            w.y2[j] = _mm256_blendv_ps (w.y2[j], w.y1[j], m);
            w.y1[j] = _mm256_blendv_ps (w.y1[j], o, m);
        }
        else
        {
            w.x2[j] = w.x1[j];
            w.x1[j] = v[j];
            w.y2[j] = w.y1[j];
            w.y1[j] = o;
        }
        back[j] = o;
    }
}

/** Frame t's left and right in the low lanes. */
__attribute__ ((target ("avx2"), always_inline)) inline __m256 eightLaneFrame (const float* samples, int32_t t)
{
    return _mm256_castpd_ps (_mm256_broadcast_sd ((const double*) (samples + 2 * t)));
}

/** The last filter's output (its lanes picked by toLow from its register) as frame t. */
__attribute__ ((target ("avx2"), always_inline)) inline void eightLaneSave (float* samples, int32_t t, __m256 out, __m256i toLow)
{
    const __m256 last = _mm256_permutevar8x32_ps (out, toLow);
    _mm_store_sd ((double*) (samples + 2 * t), _mm_castps_pd (_mm256_castps256_ps128 (last)));
}

__attribute__ ((target ("avx2"))) void processEightInTwoRegisters (Biquad* const* filters, int32_t count, float* samples,
                                                                   int32_t frames)
{
    constexpr int32_t kLag = 2;
    EightLanes w;
    for (int32_t j = 0; j < 2; ++j)
    {
        alignas (32) float c[5][8] = {}, st[4][8] = {}, index[8];
        gatherLanes (filters, count, 8, j, kLag, c, st, index);
        w.b0[j] = _mm256_load_ps (c[0]);
        w.b1[j] = _mm256_load_ps (c[1]);
        w.b2[j] = _mm256_load_ps (c[2]);
        w.a1[j] = _mm256_load_ps (c[3]);
        w.a2[j] = _mm256_load_ps (c[4]);
        w.x1[j] = _mm256_load_ps (st[0]);
        w.x2[j] = _mm256_load_ps (st[1]);
        w.y1[j] = _mm256_load_ps (st[2]);
        w.y2[j] = _mm256_load_ps (st[3]);
        w.filterIndex[j] = _mm256_load_ps (index);
    }
    // The outputs of the last two steps, by step number modulo 2: step t reads and writes those
    // of slot t modulo 2.
    __m256 even[2] = { _mm256_setzero_ps(), _mm256_setzero_ps() }, odd[2] = { _mm256_setzero_ps(), _mm256_setzero_ps() };
    const int32_t lag = kLag * (count - 1); // steps from a frame's first filter to its last
    const int32_t lastRegister = (count - 1) / 4, lastLane = 2 * ((count - 1) % 4);
    const __m256i toLow = _mm256_setr_epi32 (lastLane, lastLane + 1, 0, 0, 0, 0, 0, 0);
    // Masked steps where some filter has no frame: the first lag steps and the last lag.
    int32_t t = 0;
    for (; t < lag && t < frames; ++t)
    {
        __m256* back = t % 2 == 0 ? even : odd;
        eightLaneStep<true> (w, back, eightLaneFrame (samples, t), t, frames);
    }
    for (; t + 2 <= frames; t += 2) // from an even step, as lag is even
    {
        eightLaneStep<false> (w, even, eightLaneFrame (samples, t), t, frames);
        eightLaneSave (samples, t - lag, even[lastRegister], toLow);
        eightLaneStep<false> (w, odd, eightLaneFrame (samples, t + 1), t + 1, frames);
        eightLaneSave (samples, t + 1 - lag, odd[lastRegister], toLow);
    }
    for (; t < frames + lag; ++t)
    {
        __m256* back = t % 2 == 0 ? even : odd;
        if (t < frames)
            eightLaneStep<false> (w, back, eightLaneFrame (samples, t), t, frames);
        else
            eightLaneStep<true> (w, back, _mm256_setzero_ps(), t, frames);
        if (t >= lag)
            eightLaneSave (samples, t - lag, back[lastRegister], toLow);
    }
    for (int32_t j = 0; j < 2; ++j)
    {
        alignas (32) float st[4][8];
        _mm256_store_ps (st[0], w.x1[j]);
        _mm256_store_ps (st[1], w.x2[j]);
        _mm256_store_ps (st[2], w.y1[j]);
        _mm256_store_ps (st[3], w.y2[j]);
        scatterLanes (filters, count, 8, j, st);
    }
}
#endif

void processGroup (Biquad* const* filters, int32_t count, float* samples, int32_t frames)
{
#if BIQUAD_AVX
    if (count > 4 && kAvx2)
    {
        processEightInTwoRegisters (filters, count, samples, frames);
        return;
    }
#endif
    switch ((count + 1) / 2)
    {
        case 1: processStereoGroup<1> (filters, count, samples, frames); break;
        case 2: processStereoGroup<2> (filters, count, samples, frames); break;
        case 3: processStereoGroup<3> (filters, count, samples, frames); break;
        default: processStereoGroup<4> (filters, count, samples, frames); break;
    }
}
#else
void processPair (Biquad* first, Biquad* second, const float* in, float* outFirst, float* outSecond, int32_t frames)
{
    for (int32_t i = 0; i < 2 * frames; ++i)
    {
        const float x = in[i];
        outSecond[i] = biquad_tick (second, i % 2, x);
        outFirst[i] = biquad_tick (first, i % 2, x);
    }
}

void processGroup (Biquad* const* filters, int32_t count, float* samples, int32_t frames)
{
    for (int32_t k = 0; k < count; ++k)
        for (int32_t i = 0; i < frames; ++i)
        {
            samples[2 * i] = biquad_tick (filters[k], 0, samples[2 * i]);
            samples[2 * i + 1] = biquad_tick (filters[k], 1, samples[2 * i + 1]);
        }
}
#endif
} // namespace

void biquad_process_stereo_chain (Biquad* const* filters, int32_t count, float* samples, int32_t frames)
{
    if (filters == nullptr || samples == nullptr || frames <= 0)
        return;
    for (int32_t k = 0; k < count; ++k)
        if (filters[k] == nullptr)
            return;
    for (int32_t first = 0; first < count; first += kChainGroup)
        processGroup (filters + first, count - first < kChainGroup ? count - first : kChainGroup, samples, frames);
}

void biquad_process_stereo_pair (Biquad* first, Biquad* second, const float* in, float* outFirst, float* outSecond,
                                 int32_t frames)
{
    if (first == nullptr || second == nullptr || in == nullptr || outFirst == nullptr || outSecond == nullptr || frames <= 0)
        return;
    processPair (first, second, in, outFirst, outSecond, frames);
}

void biquad_reset (Biquad* bq)
{
    if (bq != nullptr)
        bq->channel[0] = BiquadState {};
}

void biquad_reset_all (Biquad* bq)
{
    if (bq == nullptr)
        return;
    bq->channel[0] = BiquadState {};
    bq->channel[1] = BiquadState {};
}

void biquad_set_identity (Biquad* bq)
{
    if (bq == nullptr)
        return;
    bq->a0 = 1.0f;
    bq->b0 = 1.0f;
    bq->b1 = bq->b2 = bq->a1 = bq->a2 = 0.0f;
}

void biquad_free (Biquad* bq)
{
    if (bq == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (bq);
}
