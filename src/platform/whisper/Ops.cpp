#include "platform/whisper/Ops.h"

#include "platform/whisper/Gemm.h"
#include "platform/whisper/SafeTensors.h"
#include "platform/whisper/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvaro::whisper {

namespace {

// exp(x) for x <= 0 (attention scores after the row maximum is taken off), written so that the
// compiler can vectorise it: range reduction to 2^n * e^r with |r| <= ln2/2 and a degree-6
// polynomial, relative error below 2e-7.
inline float expNonPositive(float x)
{
    x = std::max(x, -87.0f);
    // Round to nearest by truncation (x <= 0): a plain conversion the compiler vectorises.
    const int32_t ni = static_cast<int32_t>(x * 1.44269504088896341f - 0.5f);
    const float n = static_cast<float>(ni);
    const float r = (x - n * 0.693145751953125f) - n * 1.42860682030941723212e-6f;
    float p = 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    const int32_t bits = (ni + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, 4);
    return p * scale;
}

inline float gelu(float x)
{
    return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f));
}

#if defined(__x86_64__)
const bool haveAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
const bool haveF16c = haveAvx2 && __builtin_cpu_supports("f16c");

__attribute__((target("avx2,fma"))) inline float horizontalSum(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Eight weights from element i on, as floats.
template <DType T> __attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const void* p, long i)
{
    if constexpr (T == DType::f32) {
        return _mm256_loadu_ps(static_cast<const float*>(p) + i);
    } else {
        const __m128i h
            = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i));
        if constexpr (T == DType::f16)
            return _mm256_cvtph_ps(h);
        else // bfloat16: the upper half of a float
            return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
}
#endif

template <DType T> inline float load1(const void* p, long i)
{
    if constexpr (T == DType::f32) {
        float f;
        std::memcpy(&f, static_cast<const unsigned char*>(p) + 4 * i, 4);
        return f;
    } else {
        uint16_t h;
        std::memcpy(&h, static_cast<const unsigned char*>(p) + 2 * i, 2);
        return T == DType::f16 ? halfToFloat(h) : bfloat16ToFloat(h);
    }
}

#if defined(__x86_64__)
// Asks for the cache lines of the 32 elements at i a page ahead of where they are read: the
// hardware prefetcher stops at every 4 KB page, and on its own left one core streaming weights
// at two thirds of the memory's speed.
template <DType T> inline void prefetchAhead(const void* p, long i)
{
    constexpr long size = T == DType::f32 ? 4 : 2, ahead = 4096;
    const char* line = static_cast<const char*>(p) + i * size + ahead;
    _mm_prefetch(line, _MM_HINT_T0);
    if constexpr (size == 4)
        _mm_prefetch(line + 64, _MM_HINT_T0);
}

// w[row, :] . x as eight partial sums, with four independent accumulators.
template <DType T>
__attribute__((target("avx2,fma,f16c"))) inline __m256 rowDotAvx2(
    const void* w, long rowStart, int k32, int k8, const float* x)
{
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int k = 0;
    for (; k < k32; k += 32) {
        prefetchAhead<T>(w, rowStart + k);
        a0 = _mm256_fmadd_ps(load8<T>(w, rowStart + k), _mm256_loadu_ps(x + k), a0);
        a1 = _mm256_fmadd_ps(load8<T>(w, rowStart + k + 8), _mm256_loadu_ps(x + k + 8), a1);
        a2 = _mm256_fmadd_ps(load8<T>(w, rowStart + k + 16), _mm256_loadu_ps(x + k + 16), a2);
        a3 = _mm256_fmadd_ps(load8<T>(w, rowStart + k + 24), _mm256_loadu_ps(x + k + 24), a3);
    }
    for (; k < k8; k += 8)
        a0 = _mm256_fmadd_ps(load8<T>(w, rowStart + k), _mm256_loadu_ps(x + k), a0);
    return _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
}

// The totals of four vectors of partial sums.
__attribute__((target("avx2,fma"))) inline __m128 horizontalSums4(__m256 a, __m256 b, __m256 c, __m256 d)
{
    const __m256 s = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

// y[r] (+)= w[r, :] . x, converting the weights as they stream in. A decoding step is bound by
// reading the weights, so the rows are read strictly front to back, one after the other: the
// processor's prefetcher keeps one stream at full memory speed, where interleaving several rows
// (to share each load of x) measured at half of it. x is small and stays in the first-level
// cache. Four rows' sums are totalled together.
// The matrix product (gemm) packs its right-hand side first, which costs more than a decoding
// step's single row takes to stream, so the step uses this loop instead.
template <DType T>
__attribute__((target("avx2,fma,f16c"))) void gemvAvx2(
    const void* w, int rows, int K, long ld, const float* x, float* y, bool accumulate)
{
    const int k32 = K / 32 * 32, k8 = K / 8 * 8;
    auto tail = [&](long rowStart) {
        float t = 0;
        for (int k = k8; k < K; ++k)
            t += load1<T>(w, rowStart + k) * x[k];
        return t;
    };
    int r = 0;
    for (; r + 4 <= rows; r += 4) {
        const long r0 = r * ld;
        const __m256 s0 = rowDotAvx2<T>(w, r0, k32, k8, x);
        const __m256 s1 = rowDotAvx2<T>(w, r0 + ld, k32, k8, x);
        const __m256 s2 = rowDotAvx2<T>(w, r0 + 2 * ld, k32, k8, x);
        const __m256 s3 = rowDotAvx2<T>(w, r0 + 3 * ld, k32, k8, x);
        alignas(16) float s[4];
        _mm_store_ps(s, horizontalSums4(s0, s1, s2, s3));
        if (k8 < K)
            for (int i = 0; i < 4; ++i)
                s[i] += tail(r0 + i * ld);
        for (int i = 0; i < 4; ++i)
            y[r + i] = accumulate ? y[r + i] + s[i] : s[i];
    }
    for (; r < rows; ++r) {
        const long r0 = r * ld;
        const float v = horizontalSum(rowDotAvx2<T>(w, r0, k32, k8, x)) + tail(r0);
        y[r] = accumulate ? y[r] + v : v;
    }
}

// Converts n values to floats, eight at a time; returns how many it converted.
template <DType T>
__attribute__((target("avx2,fma,f16c"))) size_t convertAvx2(const void* src, size_t n, float* dst)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, load8<T>(src, static_cast<long>(i)));
    return i;
}

__attribute__((target("avx2,fma,f16c"))) size_t toHalfAvx2(const float* src, size_t n, uint16_t* dst)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
            _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    return i;
}

// Rounded to nearest even, as floatToBfloat16 (which also keeps a NaN's quiet bit).
__attribute__((target("avx2,fma,f16c"))) size_t toBfloat16Avx2(const float* src, size_t n, uint16_t* dst)
{
    const __m256i one = _mm256_set1_epi32(1), bias = _mm256_set1_epi32(0x7fff);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(src + i);
        if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)))
            break; // a NaN: the rest the plain way
        __m256i b = _mm256_castps_si256(v);
        b = _mm256_srli_epi32(
            _mm256_add_epi32(b, _mm256_add_epi32(bias, _mm256_and_si256(_mm256_srli_epi32(b, 16), one))), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
            _mm_packus_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1)));
    }
    return i;
}
#endif

// The same without vector extensions: each row converted, then a plain dot product.
template <DType T>
void gemvPlain(const void* w, int rows, int K, long ld, const float* x, float* y, bool accumulate)
{
    for (int r = 0; r < rows; ++r) {
        const long r0 = r * ld;
        float s = 0;
        for (int k = 0; k < K; ++k)
            s += load1<T>(w, r0 + k) * x[k];
        y[r] = accumulate ? y[r] + s : s;
    }
}

// y (+)= W x for W [rows, K] in type t, rows ld elements apart.
void gemv(const void* w, DType t, int rows, int K, long ld, const float* x, float* y, bool accumulate)
{
#if defined(__x86_64__)
    if (t == DType::f32 && haveAvx2)
        return gemvAvx2<DType::f32>(w, rows, K, ld, x, y, accumulate);
    if (t == DType::bf16 && haveAvx2)
        return gemvAvx2<DType::bf16>(w, rows, K, ld, x, y, accumulate);
    if (t == DType::f16 && haveF16c)
        return gemvAvx2<DType::f16>(w, rows, K, ld, x, y, accumulate);
#endif
    switch (t) {
    case DType::f32:
        return gemvPlain<DType::f32>(w, rows, K, ld, x, y, accumulate);
    case DType::f16:
        return gemvPlain<DType::f16>(w, rows, K, ld, x, y, accumulate);
    case DType::bf16:
        return gemvPlain<DType::bf16>(w, rows, K, ld, x, y, accumulate);
    }
}

#if defined(__x86_64__)
// y[0, K) = sum over rows r of p[r] * W[r, :]: the weighted sum of attention values. The rows are
// read front to back, 64 columns at a time held in registers (a head's width: all of it in one
// pass over the rows).
template <DType T>
__attribute__((target("avx2,fma,f16c"))) void weightedRowsAvx2(
    const void* w, int rows, int K, long ld, const float* p, float* y)
{
    const int k8 = K / 8 * 8;
    int k = 0;
    for (; k + 64 <= k8; k += 64) {
        __m256 a[8];
        for (auto& v : a)
            v = _mm256_setzero_ps();
        for (int r = 0; r < rows; ++r) {
            const long at = r * ld + k;
            prefetchAhead<T>(w, at);
            prefetchAhead<T>(w, at + 32);
            const __m256 pr = _mm256_set1_ps(p[r]);
            for (int i = 0; i < 8; ++i)
                a[i] = _mm256_fmadd_ps(pr, load8<T>(w, at + 8 * i), a[i]);
        }
        for (int i = 0; i < 8; ++i)
            _mm256_storeu_ps(y + k + 8 * i, a[i]);
    }
    for (; k < k8; k += 8) {
        __m256 a = _mm256_setzero_ps();
        for (int r = 0; r < rows; ++r)
            a = _mm256_fmadd_ps(_mm256_set1_ps(p[r]), load8<T>(w, r * ld + k), a);
        _mm256_storeu_ps(y + k, a);
    }
    for (; k < K; ++k) {
        float a = 0;
        for (int r = 0; r < rows; ++r)
            a += p[r] * load1<T>(w, r * ld + k);
        y[k] = a;
    }
}
#endif

template <DType T> void weightedRowsPlain(const void* w, int rows, int K, long ld, const float* p, float* y)
{
    std::fill(y, y + K, 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < K; ++k)
            y[k] += p[r] * load1<T>(w, r * ld + k);
}

void weightedRows(const void* w, DType t, int rows, int K, long ld, const float* p, float* y)
{
#if defined(__x86_64__)
    if (t == DType::f32 && haveAvx2)
        return weightedRowsAvx2<DType::f32>(w, rows, K, ld, p, y);
    if (t == DType::bf16 && haveAvx2)
        return weightedRowsAvx2<DType::bf16>(w, rows, K, ld, p, y);
    if (t == DType::f16 && haveF16c)
        return weightedRowsAvx2<DType::f16>(w, rows, K, ld, p, y);
#endif
    switch (t) {
    case DType::f32:
        return weightedRowsPlain<DType::f32>(w, rows, K, ld, p, y);
    case DType::f16:
        return weightedRowsPlain<DType::f16>(w, rows, K, ld, p, y);
    case DType::bf16:
        return weightedRowsPlain<DType::bf16>(w, rows, K, ld, p, y);
    }
}

// Calls fn(part, first row in the part, row count, first output row) for the parts of the
// layer's matrix that rows [r0, r1) cover.
template <typename Fn> void forParts(const Linear& layer, int r0, int r1, Fn&& fn)
{
    int base = 0;
    for (const WeightRows& part : layer.parts) {
        const int b = std::max(r0, base), e = std::min(r1, base + part.rows);
        if (b < e)
            fn(part, b - base, e - b, b);
        base += part.rows;
        if (base >= r1)
            break;
    }
}

const void* rowAddress(const WeightRows& part, int row, int K)
{
    return static_cast<const unsigned char*>(part.data)
        + static_cast<size_t>(row) * K * dtypeBytes(part.type);
}

void addBiasAndActivate(float* y, int rows, int cols, int ld, const float* bias, Activation act)
{
    for (int r = 0; r < rows; ++r) {
        float* row = y + static_cast<long>(r) * ld;
        if (bias)
            for (int c = 0; c < cols; ++c)
                row[c] += bias[c];
        if (act == Activation::gelu)
            geluInPlace(row, cols);
    }
}

} // namespace

void toFloat(const void* src, DType t, size_t n, float* dst)
{
    if (t == DType::f32) {
        std::memcpy(dst, src, n * 4);
        return;
    }
    size_t i = 0;
#if defined(__x86_64__)
    if (t == DType::f16 ? haveF16c : haveAvx2) {
        if (t == DType::f16)
            i = convertAvx2<DType::f16>(src, n, dst);
        else
            i = convertAvx2<DType::bf16>(src, n, dst);
    }
#endif
    for (; i < n; ++i)
        dst[i] = t == DType::f16 ? load1<DType::f16>(src, long(i)) : load1<DType::bf16>(src, long(i));
}

void fromFloat(const float* src, DType t, size_t n, void* dst)
{
    if (t == DType::f32) {
        std::memcpy(dst, src, n * 4);
        return;
    }
    auto* out = static_cast<uint16_t*>(dst);
    size_t i = 0;
#if defined(__x86_64__)
    if (t == DType::f16 ? haveF16c : haveAvx2)
        i = t == DType::f16 ? toHalfAvx2(src, n, out) : toBfloat16Avx2(src, n, out);
#endif
    for (; i < n; ++i)
        out[i] = t == DType::f16 ? floatToHalf(src[i]) : floatToBfloat16(src[i]);
}

void Linear::row(int r, float* dst) const
{
    forParts(*this, r, r + 1, [&](const WeightRows& part, int pr, int, int) {
        toFloat(rowAddress(part, pr, in), part.type, in, dst);
    });
}

void linearRows(
    const float* x, int rows, const Linear& layer, int c0, int c1, float* y, long ldy, bool accumulate)
{
    forParts(layer, c0, c1, [&](const WeightRows& part, int pr, int count, int outRow) {
        gemm(rows, count, layer.in, 1.0f, x, layer.in,
            GemmRight { rowAddress(part, pr, layer.in), part.type, layer.in, true }, accumulate,
            y + (outRow - c0), ldy);
    });
}

void linear(ThreadPool& pool, const float* x, int rows, const Linear& layer, float* y, bool accumulate,
    Activation act)
{
    const int K = layer.in, N = layer.out;
    const float* bias = layer.b.empty() ? nullptr : layer.b.data();
    const int threads = pool.size();
    if (rows >= 16 * threads || rows >= 256) {
        // Long inputs (the encoder): each task takes a band of rows against the whole weight
        // matrix. Bands hold about a gigaflop each (tens of milliseconds on one core), so that
        // small models make few products (each converts and packs the whole weight matrix again)
        // and large ones still answer a stop request soon.
        const double rowFlops = 2.0 * N * K;
        const int bandRows = static_cast<int>(std::clamp(1e9 / rowFlops, 16.0, 1024.0));
        const int tasks = std::max(threads, (rows + bandRows - 1) / bandRows);
        const int band = std::max(16, (rows + tasks - 1) / tasks);
        pool.parallelFor((rows + band - 1) / band, [&](int t) {
            const int r0 = t * band, r1 = std::min(rows, r0 + band);
            float* yb = y + static_cast<long>(r0) * N;
            linearRows(x + static_cast<long>(r0) * K, r1 - r0, layer, 0, N, yb, N, accumulate);
            addBiasAndActivate(yb, r1 - r0, N, N, bias, act);
        });
        return;
    }
    // A few rows (decoding): reading the weights dominates, so split the output columns so that
    // every thread streams its share. Large matrices (the vocabulary) go in blocks of about
    // 256 KB, many more than threads, so that a thread that gets descheduled holds up one small
    // block rather than an eighth of the matrix.
    const long weightBytes
        = static_cast<long>(N) * K * static_cast<long>(dtypeBytes(layer.parts.front().type));
    const int tasks = std::clamp(static_cast<int>(weightBytes / (256 * 1024)), threads, std::max(1, N / 16));
    const int band = ((N + tasks - 1) / tasks + 15) / 16 * 16;
    pool.parallelFor((N + band - 1) / band, [&](int t) {
        const int c0 = t * band, c1 = std::min(N, c0 + band);
        if (rows == 1) {
            forParts(layer, c0, c1, [&](const WeightRows& part, int pr, int count, int outRow) {
                gemv(rowAddress(part, pr, K), part.type, count, K, K, x, y + outRow, accumulate);
            });
        } else {
            linearRows(x, rows, layer, c0, c1, y + c0, N, accumulate);
        }
        addBiasAndActivate(y + c0, rows, c1 - c0, N, bias ? bias + c0 : nullptr, act);
    });
}

void layerNorm(ThreadPool& pool, const float* x, int rows, int width, const Norm& norm, float* y)
{
    auto one = [&](int r) {
        const float* in = x + static_cast<long>(r) * width;
        float* out = y + static_cast<long>(r) * width;
        double sum = 0, sq = 0;
        for (int i = 0; i < width; ++i)
            sum += in[i];
        const double mean = sum / width;
        for (int i = 0; i < width; ++i) {
            const double d = in[i] - mean;
            sq += d * d;
        }
        const float inv = static_cast<float>(1.0 / std::sqrt(sq / width + 1e-5));
        const float m = static_cast<float>(mean);
        for (int i = 0; i < width; ++i)
            out[i] = (in[i] - m) * inv * norm.g[i] + norm.b[i];
    };
    if (rows < 64) {
        for (int r = 0; r < rows; ++r)
            one(r);
        return;
    }
    const int band = 64;
    pool.parallelFor((rows + band - 1) / band, [&](int t) {
        for (int r = t * band; r < std::min(rows, (t + 1) * band); ++r)
            one(r);
    });
}

namespace {

#if defined(__x86_64__)
// expNonPositive on eight lanes: the argument clamped at -87, 2^n by the exponent bits, and a
// degree-6 polynomial for e^r on the remainder. Bit for bit the same in GELU and softmax.
__attribute__((target("avx2,fma"))) inline __m256 expNonPositiveAvx2(__m256 x)
{
    const __m256 lo = _mm256_set1_ps(-87.0f), log2e = _mm256_set1_ps(1.44269504088896341f),
                 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f),
                 c1 = _mm256_set1_ps(0.693145751953125f), c2 = _mm256_set1_ps(1.42860682030941723212e-6f),
                 k6 = _mm256_set1_ps(1.0f / 720.0f), k5 = _mm256_set1_ps(1.0f / 120.0f),
                 k4 = _mm256_set1_ps(1.0f / 24.0f), k3 = _mm256_set1_ps(1.0f / 6.0f);
    x = _mm256_max_ps(x, lo);
    const __m256i ni = _mm256_cvttps_epi32(_mm256_fmsub_ps(x, log2e, half));
    const __m256 nf = _mm256_cvtepi32_ps(ni);
    __m256 r = _mm256_fnmadd_ps(nf, c1, x);
    r = _mm256_fnmadd_ps(nf, c2, r);
    __m256 q = _mm256_fmadd_ps(k6, r, k5);
    q = _mm256_fmadd_ps(q, r, k4);
    q = _mm256_fmadd_ps(q, r, k3);
    q = _mm256_fmadd_ps(q, r, half);
    q = _mm256_fmadd_ps(q, r, one);
    q = _mm256_fmadd_ps(q, r, one);
    return _mm256_mul_ps(
        q, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(ni, _mm256_set1_epi32(127)), 23)));
}

// Exact GELU, eight lanes at a time: erf by Abramowitz and Stegun 7.1.26 (absolute error below
// 1.5e-7, far inside what float arithmetic keeps of the layer) with the exponential of
// expNonPositive. The library erf is the encoder's largest cost outside the matrix products.
__attribute__((target("avx2,fma"))) void geluAvx2(float* x, long n)
{
    const __m256 invSqrt2 = _mm256_set1_ps(0.70710678118654752f), p = _mm256_set1_ps(0.3275911f),
                 a1 = _mm256_set1_ps(0.254829592f), a2 = _mm256_set1_ps(-0.284496736f),
                 a3 = _mm256_set1_ps(1.421413741f), a4 = _mm256_set1_ps(-1.453152027f),
                 a5 = _mm256_set1_ps(1.061405429f), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f),
                 signMask = _mm256_set1_ps(-0.0f);
    long i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 z = _mm256_mul_ps(v, invSqrt2);
        const __m256 sign = _mm256_and_ps(z, signMask);
        const __m256 az = _mm256_andnot_ps(signMask, z);
        const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(p, az, one));
        __m256 poly = _mm256_fmadd_ps(a5, t, a4);
        poly = _mm256_fmadd_ps(poly, t, a3);
        poly = _mm256_fmadd_ps(poly, t, a2);
        poly = _mm256_fmadd_ps(poly, t, a1);
        poly = _mm256_mul_ps(poly, t);
        const __m256 ex = expNonPositiveAvx2(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(az, az)));
        const __m256 erfAbs = _mm256_fnmadd_ps(poly, ex, one);
        const __m256 erf = _mm256_or_ps(erfAbs, sign);
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, erf)));
    }
    for (; i < n; ++i)
        x[i] = gelu(x[i]);
}
#endif

} // namespace

void geluInPlace(float* x, long n)
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2) {
        geluAvx2(x, n);
        return;
    }
#endif
    for (long i = 0; i < n; ++i)
        x[i] = gelu(x[i]);
}

namespace {

float rowMaxScalar(const float* row, int n)
{
    float mx = row[0];
    for (int i = 1; i < n; ++i)
        mx = std::max(mx, row[i]);
    return mx;
}

float expShiftedScalar(float* row, int n, float mx)
{
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        row[i] = expNonPositive(row[i] - mx);
        sum += row[i];
    }
    return sum;
}

#if defined(__x86_64__)
// The attention softmax is the largest cost after the matrix products; eight lanes at a time
// where the processor has them, the same arithmetic as expNonPositive.
__attribute__((target("avx2,fma"))) float rowMaxAvx2(const float* row, int n)
{
    int i = 0;
    __m256 vmax = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    for (; i + 8 <= n; i += 8)
        vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(row + i));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vmax);
    float mx = lanes[0];
    for (int k = 1; k < 8; ++k)
        mx = std::max(mx, lanes[k]);
    for (; i < n; ++i)
        mx = std::max(mx, row[i]);
    return mx;
}

__attribute__((target("avx2,fma"))) float expShiftedAvx2(float* row, int n, float mx)
{
    const __m256 vmx = _mm256_set1_ps(mx);
    __m256 vsum = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 e = expNonPositiveAvx2(_mm256_sub_ps(_mm256_loadu_ps(row + i), vmx));
        _mm256_storeu_ps(row + i, e);
        vsum = _mm256_add_ps(vsum, e);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vsum);
    float sum = 0;
    for (int k = 0; k < 8; ++k)
        sum += lanes[k];
    for (; i < n; ++i) {
        row[i] = expNonPositive(row[i] - mx);
        sum += row[i];
    }
    return sum;
}

#endif

float rowMax(const float* row, int n)
{
#if defined(__x86_64__)
    if (haveAvx2)
        return rowMaxAvx2(row, n);
#endif
    return rowMaxScalar(row, n);
}

// Replaces row[i] by exp(row[i] - mx) and returns their sum.
float expShifted(float* row, int n, float mx)
{
#if defined(__x86_64__)
    if (haveAvx2)
        return expShiftedAvx2(row, n, mx);
#endif
    return expShiftedScalar(row, n, mx);
}

} // namespace

void softmaxRow(float* row, int n)
{
    const float inv = 1.0f / expShifted(row, n, rowMax(row, n));
    for (int i = 0; i < n; ++i)
        row[i] *= inv;
}

namespace {

// Attention of one query (a decoding step). Matrix-vector products read the keys and values in
// place, in their own precision, where a matrix product would first copy them into its packed
// layout. Long key sequences (the audio) are cut into blocks so that all threads share the
// reading: each block keeps its own maximum and sum, and the blocks of a head are merged
// afterwards.
void attendOne(ThreadPool& pool, const float* q, const void* k, int ldk, long kHeadStride, const void* v,
    int ldv, long vHeadStride, DType type, float* out, int keys, int heads, int headDim)
{
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    const size_t size = dtypeBytes(type);
    auto at = [&](const void* base, long element) {
        return static_cast<const unsigned char*>(base) + element * size;
    };
    constexpr int blockKeys = 256;
    const int blocks = (keys + blockKeys - 1) / blockKeys;
    auto block = [&](int h, int b, float* dst, float& mx, float& sum) {
        const int k0 = b * blockKeys, n = std::min(blockKeys, keys - k0);
        thread_local std::vector<float> scores, query;
        scores.resize(static_cast<size_t>(n));
        query.resize(static_cast<size_t>(headDim));
        for (int j = 0; j < headDim; ++j)
            query[j] = q[h * headDim + j] * scale;
        gemv(at(k, h * kHeadStride + long(k0) * ldk), type, n, headDim, ldk, query.data(), scores.data(),
            false);
        mx = rowMax(scores.data(), n);
        sum = expShifted(scores.data(), n, mx);
        weightedRows(at(v, h * vHeadStride + long(k0) * ldv), type, n, headDim, ldv, scores.data(), dst);
    };
    if (blocks == 1) {
        pool.parallelFor(heads, [&](int h) {
            float mx, sum;
            float* dst = out + h * headDim;
            block(h, 0, dst, mx, sum);
            const float inv = 1.0f / sum;
            for (int j = 0; j < headDim; ++j)
                dst[j] *= inv;
        });
        return;
    }
    // Per block: headDim weighted values, then the block's maximum and sum.
    const int stride = headDim + 2;
    thread_local std::vector<float> partial;
    partial.resize(static_cast<size_t>(heads) * blocks * stride);
    float* parts = partial.data();
    pool.parallelFor(heads * blocks, [&](int t) {
        float* p = parts + static_cast<long>(t) * stride;
        block(t / blocks, t % blocks, p, p[headDim], p[headDim + 1]);
    });
    for (int h = 0; h < heads; ++h) {
        const float* ph = parts + static_cast<long>(h) * blocks * stride;
        float mx = ph[headDim];
        for (int b = 1; b < blocks; ++b)
            mx = std::max(mx, ph[b * stride + headDim]);
        float* dst = out + h * headDim;
        std::fill(dst, dst + headDim, 0.0f);
        float sum = 0;
        for (int b = 0; b < blocks; ++b) {
            const float* p = ph + b * stride;
            const float w = std::exp(p[headDim] - mx);
            sum += w * p[headDim + 1];
            for (int j = 0; j < headDim; ++j)
                dst[j] += w * p[j];
        }
        const float inv = 1.0f / sum;
        for (int j = 0; j < headDim; ++j)
            dst[j] *= inv;
    }
}

} // namespace

void attention(ThreadPool& pool, const float* q, int ldq, const void* k, int ldk, const void* v, int ldv,
    float* out, int ldo, int rows, int keys, int heads, int headDim, int causalOffset, long kHeadStride,
    long vHeadStride, DType type)
{
    if (kHeadStride < 0)
        kHeadStride = headDim;
    if (vHeadStride < 0)
        vHeadStride = headDim;
    if (rows == 1) {
        const int visible = causalOffset >= 0 ? std::min(keys, causalOffset + 1) : keys;
        attendOne(pool, q, k, ldk, kHeadStride, v, ldv, vHeadStride, type, out, visible, heads, headDim);
        return;
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    // Each task's scores live on its stack, which every thread has from its start: a buffer
    // allocated on a worker's first use could fail when memory is short and fail a call that had
    // all it needed. Tasks take as many query rows as fit (32 against a 30-s window's keys).
    constexpr int stackScores = 48 * 1024;
    const int band = std::clamp(stackScores / std::max(1, keys), 1, std::min(rows, 128));
    const int bands = (rows + band - 1) / band;
    const size_t size = dtypeBytes(type);
    pool.parallelFor(heads * bands, [&](int task) {
        const int h = task / bands, r0 = (task % bands) * band, n = std::min(band, rows - r0);
        const auto* kh = static_cast<const unsigned char*>(k) + h * kHeadStride * size;
        const auto* vh = static_cast<const unsigned char*>(v) + h * vHeadStride * size;
        thread_local std::vector<float> spill; // for more keys than any of the models has
        alignas(64) float onStack[stackScores];
        float* scores = onStack;
        if (static_cast<long>(n) * keys > stackScores) {
            spill.resize(static_cast<size_t>(n) * keys);
            scores = spill.data();
        }
        gemm(n, keys, headDim, scale, q + static_cast<long>(r0) * ldq + h * headDim, ldq,
            GemmRight { kh, type, ldk, true }, false, scores, keys);
        for (int i = 0; i < n; ++i) {
            float* row = scores + static_cast<long>(i) * keys;
            int visible = keys;
            if (causalOffset >= 0) {
                visible = std::min(keys, causalOffset + r0 + i + 1);
                std::fill(row + visible, row + keys, 0.0f);
            }
            softmaxRow(row, visible);
        }
        gemm(n, headDim, keys, 1.0f, scores, keys, GemmRight { vh, type, ldv, false }, false,
            out + static_cast<long>(r0) * ldo + h * headDim, ldo);
    });
}

} // namespace tolvaro::whisper
