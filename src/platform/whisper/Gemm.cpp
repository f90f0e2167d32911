#include "platform/whisper/Gemm.h"

#include <algorithm>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvaro::whisper {

namespace {

// The product goes in blocks: KC of the shared dimension at a time (a block of A's rows stays in
// the first-level cache), and NC columns of B packed together as 32-bit floats in panels of the
// kernel's width (KC x NC floats, 128 KB, stay in the second-level cache while every block of
// A's rows passes over them). The kernel holds an mr x nr block of C in registers.
constexpr int KC = 256, NC = 128;

// Copies B[k0, k0 + kc) x [n0, n0 + nc) into panels of nr columns, each panel kc rows of nr
// values; columns past nc are zero.
void packB(const GemmRight& B, int k0, int kc, int n0, int nc, int nr, float* dst)
{
    const size_t size = dtypeBytes(B.type);
    const auto* base = static_cast<const unsigned char*>(B.data);
    for (int p = 0; p < nc; p += nr) {
        const int cols = std::min(nr, nc - p);
        float* panel = dst + static_cast<long>(p) * kc;
        if (B.transposed) {
            // The columns of B are rows of the stored matrix: each is converted, then spread.
            float row[KC];
            for (int j = 0; j < cols; ++j) {
                toFloat(base + (static_cast<long>(n0 + p + j) * B.ld + k0) * size, B.type, kc, row);
                for (int k = 0; k < kc; ++k)
                    panel[k * nr + j] = row[k];
            }
        } else {
            for (int k = 0; k < kc; ++k)
                toFloat(
                    base + (static_cast<long>(k0 + k) * B.ld + n0 + p) * size, B.type, cols, panel + k * nr);
        }
        if (cols < nr)
            for (int k = 0; k < kc; ++k)
                std::fill(panel + k * nr + cols, panel + (k + 1) * nr, 0.0f);
    }
}

// C = alpha * acc (+ C) for an mr x nc block of results held nr to a row.
void storeBlock(const float* acc, int nr, int mr, int nc, float alpha, bool add, float* C, long ldc)
{
    for (int i = 0; i < mr; ++i)
        for (int j = 0; j < nc; ++j) {
            const float v = alpha * acc[i * nr + j];
            C[i * ldc + j] = add ? C[i * ldc + j] + v : v;
        }
}

constexpr int plainMr = 4, plainNr = 16;

void kernelPlain(int mr, int nc, int kc, const float* A, long lda, const float* panel, float alpha, bool add,
    float* C, long ldc)
{
    float acc[plainMr * plainNr] = {};
    for (int k = 0; k < kc; ++k)
        for (int i = 0; i < mr; ++i) {
            const float a = A[i * lda + k];
            for (int j = 0; j < plainNr; ++j)
                acc[i * plainNr + j] += a * panel[k * plainNr + j];
        }
    storeBlock(acc, plainNr, mr, nc, alpha, add, C, ldc);
}

#if defined(__x86_64__)
// Six rows by sixteen columns: twelve accumulators, as many as sixteen registers leave room for.
template <int R>
__attribute__((target("avx2,fma"))) void kernelAvx2(
    int nc, int kc, const float* A, long lda, const float* panel, float alpha, bool add, float* C, long ldc)
{
    __m256 c0[R], c1[R];
    for (int i = 0; i < R; ++i)
        c0[i] = c1[i] = _mm256_setzero_ps();
    for (int k = 0; k < kc; ++k) {
        const __m256 b0 = _mm256_loadu_ps(panel + k * 16), b1 = _mm256_loadu_ps(panel + k * 16 + 8);
#pragma GCC unroll 6
        for (int i = 0; i < R; ++i) {
            const __m256 a = _mm256_broadcast_ss(A + i * lda + k);
            c0[i] = _mm256_fmadd_ps(a, b0, c0[i]);
            c1[i] = _mm256_fmadd_ps(a, b1, c1[i]);
        }
    }
    const __m256 va = _mm256_set1_ps(alpha);
    if (nc == 16) {
        for (int i = 0; i < R; ++i) {
            float* row = C + i * ldc;
            __m256 v0 = _mm256_mul_ps(va, c0[i]), v1 = _mm256_mul_ps(va, c1[i]);
            if (add) {
                v0 = _mm256_add_ps(_mm256_loadu_ps(row), v0);
                v1 = _mm256_add_ps(_mm256_loadu_ps(row + 8), v1);
            }
            _mm256_storeu_ps(row, v0);
            _mm256_storeu_ps(row + 8, v1);
        }
        return;
    }
    alignas(32) float acc[R * 16];
    for (int i = 0; i < R; ++i) {
        _mm256_store_ps(acc + i * 16, c0[i]);
        _mm256_store_ps(acc + i * 16 + 8, c1[i]);
    }
    storeBlock(acc, 16, R, nc, alpha, add, C, ldc);
}

// Twelve rows by thirty-two columns: twenty-four accumulators of thirty-two registers. On the
// processors that have these instructions, it runs at twice the speed of the kernel above and
// more, as many products are in flight at once.
template <int R>
__attribute__((target("avx512f"))) void kernelAvx512(
    int nc, int kc, const float* A, long lda, const float* panel, float alpha, bool add, float* C, long ldc)
{
    __m512 c0[R], c1[R];
    for (int i = 0; i < R; ++i)
        c0[i] = c1[i] = _mm512_setzero_ps();
    for (int k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_loadu_ps(panel + k * 32), b1 = _mm512_loadu_ps(panel + k * 32 + 16);
#pragma GCC unroll 12
        for (int i = 0; i < R; ++i) {
            const __m512 a = _mm512_set1_ps(A[i * lda + k]);
            c0[i] = _mm512_fmadd_ps(a, b0, c0[i]);
            c1[i] = _mm512_fmadd_ps(a, b1, c1[i]);
        }
    }
    // Columns past nc are left as they are.
    const __mmask16 m0 = nc >= 16 ? 0xffff : static_cast<__mmask16>((1u << nc) - 1);
    const __mmask16 m1 = nc >= 32 ? 0xffff : nc <= 16 ? 0 : static_cast<__mmask16>((1u << (nc - 16)) - 1);
    const __m512 va = _mm512_set1_ps(alpha);
    for (int i = 0; i < R; ++i) {
        float* row = C + i * ldc;
        __m512 v0 = _mm512_mul_ps(va, c0[i]), v1 = _mm512_mul_ps(va, c1[i]);
        if (add) {
            v0 = _mm512_add_ps(_mm512_maskz_loadu_ps(m0, row), v0);
            v1 = _mm512_add_ps(_mm512_maskz_loadu_ps(m1, row + 16), v1);
        }
        _mm512_mask_storeu_ps(row, m0, v0);
        _mm512_mask_storeu_ps(row + 16, m1, v1);
    }
}

#endif

struct Shape {
    int mr, nr;
    void (*run)(int mr, int nc, int kc, const float* A, long lda, const float* panel, float alpha, bool add,
        float* C, long ldc);
};

#if defined(__x86_64__)
template <int... R>
void runAvx2(std::integer_sequence<int, R...>, int mr, int nc, int kc, const float* A, long lda,
    const float* panel, float alpha, bool add, float* C, long ldc)
{
    using Fn = void (*)(int, int, const float*, long, const float*, float, bool, float*, long);
    static constexpr Fn table[] = { kernelAvx2<R + 1>... };
    table[mr - 1](nc, kc, A, lda, panel, alpha, add, C, ldc);
}

template <int... R>
void runAvx512(std::integer_sequence<int, R...>, int mr, int nc, int kc, const float* A, long lda,
    const float* panel, float alpha, bool add, float* C, long ldc)
{
    using Fn = void (*)(int, int, const float*, long, const float*, float, bool, float*, long);
    static constexpr Fn table[] = { kernelAvx512<R + 1>... };
    table[mr - 1](nc, kc, A, lda, panel, alpha, add, C, ldc);
}
#endif

Shape shapeOf(GemmKernel kernel)
{
#if defined(__x86_64__)
    if (kernel == GemmKernel::avx512)
        return { 12, 32,
            [](int mr, int nc, int kc, const float* A, long lda, const float* p, float alpha, bool add,
                float* C, long ldc) {
                runAvx512(std::make_integer_sequence<int, 12>(), mr, nc, kc, A, lda, p, alpha, add, C, ldc);
            } };
    if (kernel == GemmKernel::avx2)
        return { 6, 16,
            [](int mr, int nc, int kc, const float* A, long lda, const float* p, float alpha, bool add,
                float* C, long ldc) {
                runAvx2(std::make_integer_sequence<int, 6>(), mr, nc, kc, A, lda, p, alpha, add, C, ldc);
            } };
#endif
    return { plainMr, plainNr, kernelPlain };
}

const Shape best = shapeOf(gemmKernelRuns(GemmKernel::avx512) ? GemmKernel::avx512
        : gemmKernelRuns(GemmKernel::avx2)                    ? GemmKernel::avx2
                                                              : GemmKernel::plain);

void gemmWith(const Shape& kernel, int M, int N, int K, float alpha, const float* A, long lda,
    const GemmRight& B, bool accumulate, float* C, long ldc)
{
    if (M <= 0 || N <= 0)
        return;
    if (K <= 0) {
        if (!accumulate)
            for (int i = 0; i < M; ++i)
                std::fill(C + static_cast<long>(i) * ldc, C + static_cast<long>(i) * ldc + N, 0.0f);
        return;
    }
    // On the stack, which every thread has from its start: a buffer allocated on a worker's first
    // product could fail when memory is short and fail a call that had all it needed.
    alignas(64) float packed[KC * NC];
    const int mr = kernel.mr, nr = kernel.nr;
    for (int n0 = 0; n0 < N; n0 += NC) {
        const int nc = std::min(NC, N - n0);
        for (int k0 = 0; k0 < K; k0 += KC) {
            const int kc = std::min(KC, K - k0);
            packB(B, k0, kc, n0, nc, nr, packed);
            const bool add = accumulate || k0 > 0;
            for (int m0 = 0; m0 < M; m0 += mr) {
                const int rows = std::min(mr, M - m0);
                const float* a = A + static_cast<long>(m0) * lda + k0;
                for (int p = 0; p < nc; p += nr)
                    kernel.run(rows, std::min(nr, nc - p), kc, a, lda, packed + static_cast<long>(p) * kc,
                        alpha, add, C + static_cast<long>(m0) * ldc + n0 + p, ldc);
            }
        }
    }
}

} // namespace

bool gemmKernelRuns(GemmKernel kernel)
{
#if defined(__x86_64__)
    __builtin_cpu_init(); // may run before the library's own initialisers
#endif
    switch (kernel) {
    case GemmKernel::avx512:
#if defined(__x86_64__)
        return __builtin_cpu_supports("avx512f");
#else
        return false;
#endif
    case GemmKernel::avx2:
#if defined(__x86_64__)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
        return false;
#endif
    case GemmKernel::plain:
        return true;
    }
    return false;
}

void gemm(int M, int N, int K, float alpha, const float* A, long lda, const GemmRight& B, bool accumulate,
    float* C, long ldc)
{
    gemmWith(best, M, N, K, alpha, A, lda, B, accumulate, C, ldc);
}

void gemm(GemmKernel kernel, int M, int N, int K, float alpha, const float* A, long lda, const GemmRight& B,
    bool accumulate, float* C, long ldc)
{
    gemmWith(shapeOf(kernel), M, N, K, alpha, A, lda, B, accumulate, C, ldc);
}

} // namespace tolvaro::whisper
