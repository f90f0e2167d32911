// The matrix product behind the encoder and the attention: every register kernel this processor
// runs, against a double-precision sum over the same (rounded) values.

#include "platform/whisper/Gemm.h"
#include "platform/whisper/SafeTensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace tolvaro::whisper;

namespace {

// One product to check: C is M×N, A is M×K, and B is N rows of K when transposed, else K rows of
// N. The type is only B's storage type, since A and C are always float.
struct Case {
    int M, N, K;
    bool transposed;
    DType type;
};

// Ragged sizes on every side of the kernels' blocks (rows of 4, 6 or 12; panels of 16 or 32
// columns; 256 columns and 256 of the shared dimension per packed block), both layouts of B and
// every weight type.
const Case cases[] = {
    { 1, 1, 1, true, DType::f32 },
    { 1, 51, 40, true, DType::f16 },
    { 5, 17, 9, true, DType::bf16 },
    { 13, 300, 64, true, DType::f16 },
    { 25, 33, 300, true, DType::f32 },
    { 12, 257, 513, true, DType::bf16 },
    { 7, 64, 300, false, DType::f32 },
    { 30, 31, 257, false, DType::f16 },
    { 4, 600, 3, false, DType::bf16 },
};

// Any type other than f16 is encoded as bf16. This helper and fromBits are only reached for the
// two 16-bit types.
uint16_t toBits(float v, DType t)
{
    return t == DType::f16 ? floatToHalf(v) : floatToBfloat16(v);
}

float fromBits(uint16_t h, DType t)
{
    return t == DType::f16 ? halfToFloat(h) : bfloat16ToFloat(h);
}

} // namespace

TEST(GemmTest, EveryKernelMatchesADoublePrecisionProduct)
{
    // A fixed seed makes every run draw the same matrices, so a failing case can be rerun exactly.
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (GemmKernel kernel : { GemmKernel::avx512, GemmKernel::avx2, GemmKernel::plain }) {
        // A kernel that gemmKernelRuns rejects is skipped rather than failed, so only the kernels
        // this machine can run are checked.
        if (!gemmKernelRuns(kernel))
            continue;
        for (const Case& c : cases)
            for (bool accumulate : { false, true }) {
                SCOPED_TRACE(testing::Message() << "kernel " << int(kernel) << ", " << c.M << "x" << c.N
                                                << "x" << c.K << (c.transposed ? " B^T" : " B") << " type "
                                                << int(c.type) << (accumulate ? " +=" : ""));
                // Leading dimensions past the sizes: what lies between must be neither read nor written.
                const long lda = c.K + 3, ldb = (c.transposed ? c.K : c.N) + 5, ldc = c.N + 2;
                // Every buffer is allocated at its leading dimension, not its size. For { 13, 300,
                // 64, B^T }, for example, B holds 300 rows of 64 + 5 = 69 floats.
                std::vector<float> A(size_t(c.M) * lda), B(size_t(c.transposed ? c.N : c.K) * ldb),
                    C(size_t(c.M) * ldc);
                for (auto& v : A)
                    v = normal(rng);
                for (auto& v : C)
                    v = normal(rng);
                std::vector<uint16_t> narrow(B.size());
                // Padding elements of B are drawn and rounded too, though the reference below
                // never reads them.
                for (size_t i = 0; i < B.size(); ++i) {
                    B[i] = normal(rng);
                    // B is rounded to the narrow type and back, so the double-precision reference
                    // sums exactly the values the kernel decodes.
                    if (c.type != DType::f32) {
                        narrow[i] = toBits(B[i], c.type);
                        B[i] = fromBits(narrow[i], c.type);
                    }
                }
                // The copy serves twice: as the addend when accumulating, and as the bitwise
                // record the padding columns must still match.
                const std::vector<float> before = C;
                const void* data = c.type == DType::f32 ? static_cast<const void*>(B.data()) : narrow.data();
                // With alpha 0.5, a kernel that ignores alpha fails. With accumulate, the result
                // is added to C rather than stored over it.
                gemm(kernel, c.M, c.N, c.K, 0.5f, A.data(), lda,
                    GemmRight { data, c.type, ldb, c.transposed }, accumulate, C.data(), ldc);
                int wrong = 0;
                for (int i = 0; i < c.M; ++i) {
                    for (int j = 0; j < c.N; ++j) {
                        // The sum of |a·b| scales the tolerance. A plain relative error would be
                        // meaningless when large terms cancel to a near-zero sum.
                        double sum = 0, magnitude = 0;
                        for (int k = 0; k < c.K; ++k) {
                            const double b = c.transposed ? B[j * ldb + k] : B[k * ldb + j];
                            sum += A[i * lda + k] * b;
                            magnitude += std::fabs(A[i * lda + k] * b);
                        }
                        const double want = 0.5 * sum + (accumulate ? before[i * ldc + j] : 0.0);
                        // The bound is 1e-6 times (magnitude + 1), so tiny products keep an
                        // absolute floor. Only the first three mismatches are reported, but wrong
                        // keeps counting.
                        if (std::fabs(C[i * ldc + j] - want) > 1e-6 * (magnitude + 1) && wrong++ < 3)
                            ADD_FAILURE()
                                << "C[" << i << "][" << j << "] = " << C[i * ldc + j] << ", not " << want;
                    }
                    // Padding is compared byte for byte with memcmp, so any store there is caught,
                    // even one that writes back an equal value with a different bit pattern.
                    for (long j = c.N; j < ldc; ++j)
                        if (std::memcmp(&C[i * ldc + j], &before[i * ldc + j], 4) != 0 && wrong++ < 3)
                            ADD_FAILURE() << "C[" << i << "][" << j << "] past the columns was written";
                }
            }
    }
}
