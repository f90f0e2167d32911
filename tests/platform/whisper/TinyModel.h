#pragma once

// Helpers shared by the Whisper tests: the tiny-model generator and the NumPy reference live
// next to the tests and run with the system Python.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tolvaro::whisper::test {

inline std::string python()
{
    std::ifstream probe("/usr/bin/python3");
    return probe.good() ? "/usr/bin/python3" : "python3";
}

inline std::string toolPath(const std::string& name)
{
    return std::string(WHISPER_TOOLS_DIR) + "/" + name;
}

// Runs one of the Python tools; true when it exits with 0.
inline bool runTool(const std::string& tool, const std::string& args)
{
    const std::string cmd = python() + " '" + toolPath(tool) + "' " + args;
    return std::system(cmd.c_str()) == 0;
}

inline bool makeTinyModel(const std::string& dir, const std::string& options = {})
{
    return runTool("make_tiny_model.py", "--out '" + dir + "' " + options);
}

template <typename T> std::vector<T> readRaw(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<T> v(in ? static_cast<size_t>(in.tellg()) / sizeof(T) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    return v;
}

template <typename T> void writeRaw(const std::string& path, const std::vector<T>& v)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// A tone with a rising sweep and some noise: energy across the mel bands.
inline std::vector<float> testSignal(size_t n, uint32_t seed = 7)
{
    std::vector<float> s(n);
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        const double noise = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.1;
        s[i] = static_cast<float>(
            0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * (200 + 900 * t) * t) + noise);
    }
    return s;
}

// Largest absolute difference over the largest reference magnitude.
inline double relativeError(const std::vector<float>& got, const std::vector<float>& want)
{
    double diff = 0, scale = 1e-30;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        diff = std::max(diff, std::abs(static_cast<double>(got[i]) - want[i]));
        scale = std::max(scale, std::abs(static_cast<double>(want[i])));
    }
    return diff / scale;
}

} // namespace tolvaro::whisper::test
