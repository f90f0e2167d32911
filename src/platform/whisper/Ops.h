#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvaro::whisper {

class ThreadPool;

// Weights stay in the precision the model file holds them: a 16-bit model takes half the memory
// and half the reading per decoded token. The kernels convert as they read.
enum class DType : uint8_t { f32, f16, bf16 };

inline size_t dtypeBytes(DType t)
{
    return t == DType::f32 ? 4 : 2;
}

// Converts n values of type t (little-endian, any alignment) to 32-bit floats, and back
// (rounded to nearest even).
void toFloat(const void* src, DType t, size_t n, float* dst);
void fromFloat(const float* src, DType t, size_t n, void* dst);

// Rows of a weight matrix, row-major: in place in the memory-mapped model file, or in memory
// the model owns.
struct WeightRows {
    const void* data = nullptr;
    DType type = DType::f32;
    int rows = 0;
};

// A dense layer y = x W^T + b with W stored as [out, in], as the model files hold it. Layers
// that read the same input (the query, key and value projections) are one matrix stacked from
// parts, each of which stays where the file has it.
struct Linear {
    std::vector<WeightRows> parts; // their rows add up to out
    std::vector<float> b; // empty: no bias
    int in = 0;
    int out = 0;

    // Row r of the matrix as 32-bit floats.
    void row(int r, float* dst) const;
};

// Output columns [c0, c1) of the layer without its bias, on the calling thread:
// y[rows, c1 - c0] (+)= x[rows, in] W[c0:c1]^T, y with ldy elements between rows.
void linearRows(
    const float* x, int rows, const Linear& layer, int c0, int c1, float* y, long ldy, bool accumulate);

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
// heads side by side in each row. Keys and values are of the given type (a 16-bit cache).
void attention(ThreadPool& pool, const float* q, int ldq, const void* k, int ldk, const void* v, int ldv,
    float* out, int ldo, int rows, int keys, int heads, int headDim, int causalOffset = -1,
    long kHeadStride = -1, long vHeadStride = -1, DType type = DType::f32);

} // namespace tolvaro::whisper
