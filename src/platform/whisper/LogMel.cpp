#include "platform/whisper/LogMel.h"

#include "platform/whisper/Ops.h"
#include "platform/whisper/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>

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

using Complex = std::complex<double>;

// The plain product: std::complex's operator* also handles infinities, at several times the cost.
inline Complex times(Complex a, Complex b)
{
    return { a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real() };
}

// The discrete Fourier transform of one frame, in double: power bins far below the loudest one
// would otherwise lose their digits before the logarithm. A mixed-radix fast transform
// (400 = 4^2 * 5^2): out[k] = sum over j of in[j * stride] * e^(-2 pi i j k / n).
class FrameTransform {
    static_assert(fftSize == 400, "the transform's radices are 4 and 5");

public:
    FrameTransform()
        : twiddle_(fftSize)
        , window_(fftSize)
    {
        for (int j = 0; j < fftSize; ++j) {
            const double phase = -2.0 * M_PI * j / fftSize;
            twiddle_[j] = Complex(std::cos(phase), std::sin(phase));
            window_[j] = 0.5 - 0.5 * std::cos(2.0 * M_PI * j / fftSize); // periodic Hann
        }
    }

    double window(int j) const { return window_[j]; }

    // out receives all fftSize bins of in.
    void run(const Complex* in, Complex* out) const { transform(in, 1, out, fftSize); }

private:
    void transform(const Complex* in, int stride, Complex* out, int n) const
    {
        if (n == 1) {
            out[0] = in[0];
            return;
        }
        const int p = n % 4 == 0 ? 4 : n % 5 == 0 ? 5 : 2;
        const int m = n / p;
        for (int r = 0; r < p; ++r)
            transform(in + r * stride, stride * p, out + r * m, m);
        const int step = fftSize / n; // e^(-2 pi i / n) is twiddle_[step]
        if (p == 4)
            combine<4>(out, m, step);
        else if (p == 5)
            combine<5>(out, m, step);
        else
            combine<2>(out, m, step);
    }

    // Output k + q m is the sum over r of sub-transform r at k times e^(-2 pi i r (k + q m) / n):
    // e^(-2 pi i r k / n) times a p-th root of unity. The p outputs of each k take exactly the p
    // places their inputs held.
    template <int P> void combine(Complex* out, int m, int step) const
    {
        Complex roots[P][P];
        for (int r = 0; r < P; ++r)
            for (int q = 0; q < P; ++q)
                roots[r][q] = twiddle_[(r * q % P) * m * step];
        for (int k = 0; k < m; ++k) {
            Complex t[P];
            t[0] = out[k];
            for (int r = 1; r < P; ++r)
                t[r] = times(out[r * m + k], twiddle_[r * k * step]); // r k step < fftSize
            for (int q = 0; q < P; ++q) {
                Complex sum = t[0];
                for (int r = 1; r < P; ++r)
                    sum += times(t[r], roots[r][q]);
                out[k + q * m] = sum;
            }
        }
    }

    std::vector<Complex> twiddle_;
    std::vector<double> window_;
};

const FrameTransform& frameTransform()
{
    static const FrameTransform transform;
    return transform;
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

    const FrameTransform& fft = frameTransform();
    const std::vector<double> filters = melFilterBank(nMels);
    // Each filter is a triangle over a few bins: only its span is summed.
    std::vector<std::pair<int, int>> spans(nMels);
    for (int m = 0; m < nMels; ++m) {
        const double* f = filters.data() + static_cast<size_t>(m) * freqBins;
        int first = 0, last = freqBins;
        while (first < freqBins && f[first] == 0.0)
            ++first;
        while (last > first && f[last - 1] == 0.0)
            --last;
        spans[m] = { first, last };
    }

    std::vector<double> mel(static_cast<size_t>(melFrames) * nMels, 0.0); // frame-major
    constexpr int block = 128;
    const int blocks = (activeFrames + block - 1) / block;
    auto runBlock = [&](int bi) {
        const int t0 = bi * block, rows = std::min(block, activeFrames - t0);
        Complex frame[fftSize], spectrum[fftSize];
        double power[2][freqBins];
        // Two real frames at a time, one as the real part and one as the imaginary part of a
        // single transform; the spectrum's symmetries take them apart again.
        for (int r = 0; r < rows; r += 2) {
            const bool pair = r + 1 < rows;
            const long start = static_cast<long>(t0 + r) * hopLength - fftSize / 2;
            for (int j = 0; j < fftSize; ++j)
                frame[j] = Complex(sampleAt(start + j), pair ? sampleAt(start + hopLength + j) : 0.0)
                    * fft.window(j);
            fft.run(frame, spectrum);
            for (int k = 0; k < freqBins; ++k) {
                const Complex z = spectrum[k], mirror = std::conj(spectrum[(fftSize - k) % fftSize]);
                power[0][k] = 0.25 * std::norm(z + mirror);
                power[1][k] = 0.25 * std::norm(z - mirror);
            }
            for (int f = 0; f < (pair ? 2 : 1); ++f) {
                double* out = mel.data() + static_cast<size_t>(t0 + r + f) * nMels;
                for (int m = 0; m < nMels; ++m) {
                    const double* w = filters.data() + static_cast<size_t>(m) * freqBins;
                    double sum = 0;
                    for (int k = spans[m].first; k < spans[m].second; ++k)
                        sum += w[k] * power[f][k];
                    out[m] = sum;
                }
            }
        }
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
