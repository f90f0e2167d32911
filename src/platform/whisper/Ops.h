#pragma once

#include <vector>

namespace tolvaro::whisper {

class ThreadPool;

// All parallel work runs on our own threads, each calling OpenBLAS single-threaded: OpenBLAS
// threads inside ours would oversubscribe the cores and spin against each other.
void useSingleThreadedBlas();

// A dense layer y = x W^T + b with W stored as [out, in], as the model files hold it.
struct Linear {
    std::vector<float> w;
    std::vector<float> b; // empty: no bias
    int in = 0;
    int out = 0;
};

struct Norm {
    std::vector<float> g, b;
};

enum class Activation { none, gelu };

// y[M, out] = x[M, in] W^T + b, or y += ... when accumulate is set (for residual additions).
// The work is split over the pool: by rows for long inputs, by output columns for a few rows.
void linear(ThreadPool& pool, const float* x, int rows, const Linear& layer, float* y,
    bool accumulate = false, Activation act = Activation::none);

void layerNorm(ThreadPool& pool, const float* x, int rows, int width, const Norm& norm, float* y);

void geluInPlace(float* x, long n);

// Softmax of one row in place, over its first n values.
void softmaxRow(float* row, int n);

// Multi-head attention of `rows` queries over `keys` keys. q, k and v are row-major with leading
// dimensions ldq, ldk and ldv, heads side by side in each row; out is [rows, heads*headDim] with
// leading dimension ldo. With causalOffset >= 0 query i sees keys [0, causalOffset + i].
// Head h of the keys starts at k + h * kHeadStride (likewise for the values); -1 means headDim,
// heads side by side in each row.
void attention(ThreadPool& pool, const float* q, int ldq, const float* k, int ldk, const float* v, int ldv,
    float* out, int ldo, int rows, int keys, int heads, int headDim, int causalOffset = -1,
    long kHeadStride = -1, long vHeadStride = -1);

} // namespace tolvaro::whisper
