#include "platform/whisper/Ops.h"

#include "platform/whisper/ThreadPool.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvaro::whisper {

namespace {

// exp(x) for x <= 0 (attention scores after the row maximum is taken off), written so that the
// compiler can vectorise it: range reduction to 2^n * e^r with |r| <= ln2/2 and a degree-6
// polynomial, relative error below 2e-7.
inline float expNonPositive(float x)
{
    x = std::max(x, -87.0f);
    const float n = std::nearbyint(x * 1.44269504088896341f);
    const float r = (x - n * 0.693145751953125f) - n * 1.42860682030941723212e-6f;
    float p = 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, 4);
    return p * scale;
}

inline float gelu(float x)
{
    return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f));
}

void addBiasAndActivate(float* y, int rows, int cols, int ld, const float* bias, Activation act)
{
    for (int r = 0; r < rows; ++r) {
        float* row = y + static_cast<long>(r) * ld;
        if (bias)
            for (int c = 0; c < cols; ++c)
                row[c] += bias[c];
        if (act == Activation::gelu)
            for (int c = 0; c < cols; ++c)
                row[c] = gelu(row[c]);
    }
}

} // namespace

void linear(ThreadPool& pool, const float* x, int rows, const Linear& layer, float* y, bool accumulate,
    Activation act)
{
    const int K = layer.in, N = layer.out;
    const float beta = accumulate ? 1.0f : 0.0f;
    const float* bias = layer.b.empty() ? nullptr : layer.b.data();
    const int threads = pool.size();
    if (rows >= 16 * threads || rows >= 256) {
        // Long inputs: each task takes a band of rows against the whole weight matrix.
        const int band = std::max(16, (rows + threads - 1) / threads);
        const int tasks = (rows + band - 1) / band;
        pool.parallelFor(tasks, [&](int t) {
            const int r0 = t * band, r1 = std::min(rows, r0 + band);
            float* yb = y + static_cast<long>(r0) * N;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, r1 - r0, N, K, 1.0f,
                x + static_cast<long>(r0) * K, K, layer.w.data(), K, beta, yb, N);
            addBiasAndActivate(yb, r1 - r0, N, N, bias, act);
        });
        return;
    }
    // A few rows (decoding): the weights dominate, so split the output columns.
    const int minCols = 128;
    const int tasks = std::max(1, std::min(threads, N / minCols));
    const int band = ((N + tasks - 1) / tasks + 15) / 16 * 16;
    pool.parallelFor((N + band - 1) / band, [&](int t) {
        const int c0 = t * band, c1 = std::min(N, c0 + band);
        const float* w = layer.w.data() + static_cast<long>(c0) * K;
        if (rows == 1) {
            if (!accumulate)
                std::fill(y + c0, y + c1, 0.0f);
            cblas_sgemv(CblasRowMajor, CblasNoTrans, c1 - c0, K, 1.0f, w, K, x, 1, beta, y + c0, 1);
        } else {
            cblas_sgemm(
                CblasRowMajor, CblasNoTrans, CblasTrans, rows, c1 - c0, K, 1.0f, x, K, w, K, beta, y + c0, N);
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

void geluInPlace(float* x, long n)
{
    for (long i = 0; i < n; ++i)
        x[i] = gelu(x[i]);
}

void softmaxRow(float* row, int n)
{
    float mx = row[0];
    for (int i = 1; i < n; ++i)
        mx = std::max(mx, row[i]);
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        row[i] = expNonPositive(row[i] - mx);
        sum += row[i];
    }
    const float inv = 1.0f / sum;
    for (int i = 0; i < n; ++i)
        row[i] *= inv;
}

void attention(ThreadPool& pool, const float* q, int ldq, const float* k, int ldk, const float* v, int ldv,
    float* out, int ldo, int rows, int keys, int heads, int headDim, int causalOffset)
{
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    const int band = rows >= 256 ? 128 : rows;
    const int bands = (rows + band - 1) / band;
    pool.parallelFor(heads * bands, [&](int task) {
        const int h = task / bands, r0 = (task % bands) * band, n = std::min(band, rows - r0);
        thread_local std::vector<float> scores;
        scores.resize(static_cast<size_t>(n) * keys);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, keys, headDim, scale,
            q + static_cast<long>(r0) * ldq + h * headDim, ldq, k + h * headDim, ldk, 0.0f, scores.data(),
            keys);
        for (int i = 0; i < n; ++i) {
            float* row = scores.data() + static_cast<long>(i) * keys;
            int visible = keys;
            if (causalOffset >= 0) {
                visible = std::min(keys, causalOffset + r0 + i + 1);
                std::fill(row + visible, row + keys, 0.0f);
            }
            softmaxRow(row, visible);
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, headDim, keys, 1.0f, scores.data(), keys,
            v + h * headDim, ldv, 0.0f, out + static_cast<long>(r0) * ldo + h * headDim, ldo);
    });
}

} // namespace tolvaro::whisper
