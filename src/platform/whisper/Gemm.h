#pragma once

#include "platform/whisper/Ops.h"

namespace tolvaro::whisper {

// The right-hand matrix of a product, as 32-bit floats or a model's 16-bit weights: either
// stored as it is ([K, N], ld elements between rows) or transposed ([N, K]: the rows of a dense
// layer's weights, as the model files hold them).
struct GemmRight {
    const void* data = nullptr;
    DType type = DType::f32;
    long ld = 0;
    bool transposed = false;
};

// C[M, N] = alpha * A[M, K] B, or C += alpha * A B when accumulate is set; A row-major with lda
// elements between rows. Runs on the calling thread: callers split the work over their pool.
// Our own product rather than a BLAS library's: those map a large working buffer for each new
// thread that calls them and, when the mapping fails (an address-space limit, strict
// overcommit), retry forever; ours works in a small per-thread buffer and reads 16-bit weights
// as it packs them.
void gemm(int M, int N, int K, float alpha, const float* A, long lda, const GemmRight& B, bool accumulate,
    float* C, long ldc);

// The register kernels of the product: gemm() runs on the fastest one the processor has. Naming
// one lets tests check each of those this processor can run.
enum class GemmKernel { avx512, avx2, plain };
bool gemmKernelRuns(GemmKernel kernel);
void gemm(GemmKernel kernel, int M, int N, int K, float alpha, const float* A, long lda, const GemmRight& B,
    bool accumulate, float* C, long ldc);

} // namespace tolvaro::whisper
