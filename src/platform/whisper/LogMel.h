#pragma once

#include <cstddef>
#include <vector>

namespace tolvaro::whisper {

class ThreadPool;

constexpr int sampleRate = 16000;
constexpr int windowSamples = 480000; // 30 s
constexpr int fftSize = 400;
constexpr int hopLength = 160;
constexpr int melFrames = 3000;

// Slaney-style mel filter bank for n_fft 400 at 16 kHz up to 8 kHz: nMels rows of 201 weights.
std::vector<double> melFilterBank(int nMels);

// The log-mel spectrogram of one 30-s window: the samples are zero-padded or cut to 480,000,
// giving nMels x 3000 values (mel-major), scaled as the model was trained on.
std::vector<float> logMelSpectrogram(
    const float* samples, size_t count, int nMels, ThreadPool* pool = nullptr);

} // namespace tolvaro::whisper
