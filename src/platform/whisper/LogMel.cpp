#include "platform/whisper/LogMel.h"

#include "platform/whisper/Ops.h"
#include "platform/whisper/ThreadPool.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

namespace tolvaro::whisper {

namespace {

constexpr int freqBins = fftSize / 2 + 1;

double hzToMel(double f)
{
    constexpr double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return f >= minLogHz ? minLogMel + std::log(f / minLogHz) / logStep : f / fSp;
}

double melToHz(double m)
{
    constexpr double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return m >= minLogMel ? minLogHz * std::exp(logStep * (m - minLogMel)) : fSp * m;
}

// Real DFT basis for one frame, the periodic Hann window folded in: columns are cos then -sin
// of each frequency bin (fftSize x 2*freqBins). Done in double: power bins far below the
// loudest one would otherwise lose their digits before the logarithm.
const std::vector<double>& windowedBasis()
{
    static const std::vector<double> basis = [] {
        std::vector<double> b(static_cast<size_t>(fftSize) * 2 * freqBins);
        for (int n = 0; n < fftSize; ++n) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / fftSize);
            for (int k = 0; k < freqBins; ++k) {
                const double phase
                    = 2.0 * M_PI * static_cast<double>((static_cast<long>(n) * k) % fftSize) / fftSize;
                b[static_cast<size_t>(n) * 2 * freqBins + k] = w * std::cos(phase);
                b[static_cast<size_t>(n) * 2 * freqBins + freqBins + k] = -w * std::sin(phase);
            }
        }
        return b;
    }();
    return basis;
}

} // namespace

std::vector<double> melFilterBank(int nMels)
{
    std::vector<double> fftFreqs(freqBins);
    for (int k = 0; k < freqBins; ++k)
        fftFreqs[k] = static_cast<double>(k) * sampleRate / fftSize;
    const double minMel = hzToMel(0.0), maxMel = hzToMel(sampleRate / 2.0);
    std::vector<double> melF(nMels + 2);
    for (int i = 0; i < nMels + 2; ++i)
        melF[i] = melToHz(minMel + (maxMel - minMel) * i / (nMels + 1));
    std::vector<double> weights(static_cast<size_t>(nMels) * freqBins, 0.0);
    for (int m = 0; m < nMels; ++m) {
        const double lowDiff = melF[m + 1] - melF[m], highDiff = melF[m + 2] - melF[m + 1];
        const double norm = 2.0 / (melF[m + 2] - melF[m]);
        for (int k = 0; k < freqBins; ++k) {
            const double lower = (fftFreqs[k] - melF[m]) / lowDiff;
            const double upper = (melF[m + 2] - fftFreqs[k]) / highDiff;
            weights[static_cast<size_t>(m) * freqBins + k] = std::max(0.0, std::min(lower, upper)) * norm;
        }
    }
    return weights;
}

std::vector<float> logMelSpectrogram(const float* samples, size_t count, int nMels, ThreadPool* pool)
{
    useSingleThreadedBlas();
    const long n = static_cast<long>(std::min<size_t>(count, windowSamples));
    // Centred frames with reflect padding of the zero-padded window.
    auto sampleAt = [&](long i) -> double {
        if (i < 0)
            i = -i;
        else if (i >= windowSamples)
            i = 2L * (windowSamples - 1) - i;
        return i < n ? samples[i] : 0.0;
    };
    // Frames past the audio are silent; only the leading frames that touch it are transformed.
    int activeFrames = 0;
    for (int t = 0; t < melFrames; ++t) {
        const long start = static_cast<long>(t) * hopLength - fftSize / 2;
        const long last = start + fftSize - 1;
        const bool reflectsAudio = last >= windowSamples && 2L * (windowSamples - 1) - last < n;
        if (start < n || reflectsAudio)
            activeFrames = t + 1;
    }

    const std::vector<double>& basis = windowedBasis();
    const std::vector<double> filters = melFilterBank(nMels);

    std::vector<double> mel(static_cast<size_t>(melFrames) * nMels, 0.0); // frame-major
    constexpr int block = 128;
    const int blocks = (activeFrames + block - 1) / block;
    auto runBlock = [&](int bi) {
        const int t0 = bi * block, rows = std::min(block, activeFrames - t0);
        // Kept per thread: fresh buffers of this size would page-fault on every call.
        thread_local std::vector<double> frames, spec, power;
        frames.resize(static_cast<size_t>(block) * fftSize);
        spec.resize(static_cast<size_t>(block) * 2 * freqBins);
        power.resize(static_cast<size_t>(block) * freqBins);
        for (int r = 0; r < rows; ++r) {
            const long start = static_cast<long>(t0 + r) * hopLength - fftSize / 2;
            for (int j = 0; j < fftSize; ++j)
                frames[static_cast<size_t>(r) * fftSize + j] = sampleAt(start + j);
        }
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, 2 * freqBins, fftSize, 1.0,
            frames.data(), fftSize, basis.data(), 2 * freqBins, 0.0, spec.data(), 2 * freqBins);
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < freqBins; ++k) {
                const double re = spec[static_cast<size_t>(r) * 2 * freqBins + k];
                const double im = spec[static_cast<size_t>(r) * 2 * freqBins + freqBins + k];
                power[static_cast<size_t>(r) * freqBins + k] = re * re + im * im;
            }
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, nMels, freqBins, 1.0, power.data(),
            freqBins, filters.data(), freqBins, 0.0, mel.data() + static_cast<size_t>(t0) * nMels, nMels);
    };
    if (pool)
        pool->parallelFor(blocks, runBlock);
    else
        for (int bi = 0; bi < blocks; ++bi)
            runBlock(bi);

    std::vector<float> out(static_cast<size_t>(nMels) * melFrames);
    // Silent frames all have the same value; their logarithm is taken once.
    const double silentLog = std::log10(1e-10);
    double maxLog = activeFrames < melFrames ? silentLog : -1e30;
    const size_t active = static_cast<size_t>(activeFrames) * nMels;
    for (size_t i = 0; i < active; ++i) {
        mel[i] = std::log10(std::max(mel[i], 1e-10));
        maxLog = std::max(maxLog, mel[i]);
    }
    std::fill(mel.begin() + active, mel.end(), silentLog);
    for (int t = 0; t < melFrames; ++t)
        for (int m = 0; m < nMels; ++m) {
            const double v = std::max(mel[static_cast<size_t>(t) * nMels + m], maxLog - 8.0);
            out[static_cast<size_t>(m) * melFrames + t] = static_cast<float>((v + 4.0) / 4.0);
        }
    return out;
}

} // namespace tolvaro::whisper
