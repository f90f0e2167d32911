// Speed and memory of the Whisper core with random weights at the real sizes of the tiny and
// base models, held as 16-bit floats as the F16 model files hold them:
// - the log-mel front end on a 30-s window;
// - the encoder on one window, with the audio keys and values the decoder needs (1, 4, 8 threads);
// - the decoder per token (1, 4, 8 threads);
// - the decoder per token with a busy loop on half the cores, at the default thread count and
//   at one thread;
// - the peak memory of a process that loads an F16 model folder and transcribes 30 s (tiny,
//   base and a model of the large-v3 shape), beside the size of the model's files. The folders
//   are written once by the tests' model generator into $TMPDIR/tolvaro-bench-whisper.
// Counters rss_MB and peak_MB: resident and peak resident size of the benchmark process.

#include "platform/whisper/LogMel.h"
#include "platform/whisper/Model.h"
#include "platform/whisper/Recognizer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace tolvaro::whisper;

namespace {

enum Size { tiny, base };

ModelDimensions dimsOf(int size)
{
    ModelDimensions d;
    if (size == tiny) {
        d.dModel = 384, d.encoderHeads = d.decoderHeads = 6, d.encoderLayers = d.decoderLayers = 4;
    } else {
        d.dModel = 512, d.encoderHeads = d.decoderHeads = 8, d.encoderLayers = d.decoderLayers = 6;
    }
    d.encoderFfn = d.decoderFfn = 4 * d.dModel;
    return d;
}

const char* nameOf(int size)
{
    return size == tiny ? "tiny" : "base";
}

// Thread count 0 stands for the default.
int threadsOf(int64_t arg)
{
    return arg > 0 ? static_cast<int>(arg) : defaultThreadCount();
}

// One model at a time, so that the memory counters describe the model being measured.
const Model& modelFor(int size, int threads)
{
    static std::unique_ptr<Model> model;
    static int key = -1;
    if (key != size * 100 + threads) {
        model.reset();
        model = std::make_unique<Model>(randomWeights(dimsOf(size), 42, DType::f16), threads);
        key = size * 100 + threads;
    }
    return *model;
}

std::vector<float> speech(size_t n)
{
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<float>(0.3 * std::sin(i * 0.05) + 0.1 * std::sin(i * 0.31));
    return s;
}

double statusMB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(std::string(field).size())) / 1024.0;
    return 0;
}

void memoryCounters(benchmark::State& state)
{
    state.counters["rss_MB"] = statusMB("VmRSS:");
    state.counters["peak_MB"] = statusMB("VmHWM:");
}

void BM_FrontEnd(benchmark::State& state)
{
    ThreadPool pool(static_cast<int>(state.range(0)));
    const auto audio = speech(windowSamples);
    for (auto _ : state)
        benchmark::DoNotOptimize(logMelSpectrogram(audio.data(), audio.size(), 80, &pool));
}

void BM_Encoder(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    const Model& model = modelFor(size, threadsOf(state.range(1)));
    const auto mel = logMelSpectrogram(speech(windowSamples).data(), windowSamples, 80);
    // The first call faults in the workspace pages; that is load time, not the steady state.
    auto workspace = model.workspaces().acquire();
    {
        DecoderState warm(model, model.encode(mel, *workspace));
    }
    for (auto _ : state) {
        DecoderState decoder(model, model.encode(mel, *workspace));
        benchmark::DoNotOptimize(&decoder);
    }
    state.SetLabel(nameOf(size));
    memoryCounters(state);
}

void decodeTokens(benchmark::State& state, const Model& model)
{
    const auto audio = model.encode(logMelSpectrogram(speech(windowSamples).data(), windowSamples, 80));
    DecoderState decoder(model, audio);
    const std::vector<int> prompt { 50258, 50259, 50359, 50363 };
    std::vector<float> logits;
    decoder.append(prompt, logits);
    int length = 4, token = 440;
    for (auto _ : state) {
        if (length >= 4 + 224) { // a full window's worth of tokens; start again
            state.PauseTiming();
            decoder.reset();
            decoder.append(prompt, logits);
            length = 4;
            state.ResumeTiming();
        }
        const int next[] = { token };
        decoder.append(next, logits);
        token = (token * 31 + 7) % 50000;
        ++length;
    }
}

void BM_DecoderToken(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    decodeTokens(state, modelFor(size, threadsOf(state.range(1))));
    state.SetLabel(nameOf(size));
    memoryCounters(state);
}

// Busy loops on half the cores, as another program's work, for the life of the object.
class BusyCores {
public:
    BusyCores()
    {
        const int n = std::max(1, defaultThreadCount() / 2);
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (unsigned long x = 0;; ++x)
                    benchmark::DoNotOptimize(x);
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyCores()
    {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    int count() const { return static_cast<int>(pids_.size()); }

private:
    std::vector<pid_t> pids_;
};

void BM_DecoderTokenHalfCoresBusy(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    const int threads = threadsOf(state.range(1));
    const Model& model = modelFor(size, threads);
    BusyCores busy;
    // The pool judges the load from what it sees over a fraction of a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    decodeTokens(state, model);
    state.SetLabel(std::string(nameOf(size)) + (state.range(1) == 0 ? " default " : " ")
        + std::to_string(threads) + " threads, " + std::to_string(busy.count()) + " cores busy");
}

// Peak memory of a child process that loads a model folder and transcribes one window. The child
// writes its own peak to a file: the kernel's figure for a child (ru_maxrss) also holds the
// parent's peak, as a spawned child runs in the parent's memory until it executes.
const char* const childVariable = "TOLVARO_BENCH_TRANSCRIBE_FOLDER";
const char* const peakFileVariable = "TOLVARO_BENCH_PEAK_FILE";

int transcribeInChild(const char* folder)
{
    struct WritePeak {
        ~WritePeak()
        {
            if (const char* path = std::getenv(peakFileVariable))
                std::ofstream(path) << statusMB("VmHWM:");
        }
    } writePeak;
    auto recognizer = Recognizer::create({ "bench", folder, 0 });
    if (!recognizer.ok()) {
        std::fprintf(stderr, "%s\n", recognizer.error().message.c_str());
        return 1;
    }
    DecodingOptions options;
    options.language = "en";
    options.sampleLength = 16; // random weights never end a text by themselves
    options.temperatureFallbackCount = 0;
    return recognizer.value()->transcribe(speech(windowSamples), options).ok() ? 0 : 2;
}

struct ModelShape {
    const char* name;
    const char* generatorOptions;
};

const ModelShape shapes[] = {
    { "tiny", "--d-model 384 --heads 6 --layers 4 --ffn 1536" },
    { "base", "--d-model 512 --heads 8 --layers 6 --ffn 2048" },
    { "large-v3", "--variant v3 --d-model 1280 --heads 20 --layers 32 --ffn 5120" },
};

std::string modelFolder(const ModelShape& shape)
{
    namespace fs = std::filesystem;
    const fs::path folder
        = fs::temp_directory_path() / "tolvaro-bench-whisper" / (std::string(shape.name) + "-f16");
    if (!fs::exists(folder / "complete")) {
        fs::remove_all(folder);
        const std::string command = "/usr/bin/python3 '" + std::string(WHISPER_TOOLS_DIR)
            + "/make_tiny_model.py' --dtype F16 --out '" + folder.string() + "' " + shape.generatorOptions;
        if (std::system(command.c_str()) != 0)
            return {};
        std::ofstream(folder / "complete") << "written by the benchmark\n";
    }
    return folder.string();
}

void BM_TranscribePeakMemory(benchmark::State& state)
{
    const ModelShape& shape = shapes[state.range(0)];
    const std::string folder = modelFolder(shape);
    if (folder.empty()) {
        state.SkipWithError("the model generator failed");
        return;
    }
    double filesMB = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".safetensors")
            filesMB += static_cast<double>(entry.file_size()) / (1024.0 * 1024.0);
    double peakMB = 0;
    for (auto _ : state) {
        const std::string variable = std::string(childVariable) + "=" + folder;
        const std::string peakFile
            = (std::filesystem::temp_directory_path() / ("tolvaro-bench-peak-" + std::to_string(getpid())))
                  .string();
        const std::string peakVariable = std::string(peakFileVariable) + "=" + peakFile;
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
        env.push_back(const_cast<char*>(variable.c_str()));
        env.push_back(const_cast<char*>(peakVariable.c_str()));
        env.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = { self, nullptr };
        pid_t pid = 0;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) {
            state.SkipWithError("the child process could not be started");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        std::ifstream written(peakFile);
        written >> peakMB;
        written.close();
        std::filesystem::remove(peakFile);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || peakMB <= 0) {
            state.SkipWithError("the child's transcription failed");
            return;
        }
    }
    state.counters["peak_MB"] = peakMB;
    state.counters["files_MB"] = filesMB;
    state.counters["peak_over_files"] = peakMB / filesMB;
    state.SetLabel(shape.name);
}

void threadCounts(benchmark::internal::Benchmark* b)
{
    for (int size : { tiny, base })
        for (int threads : { 1, 4, 8 })
            b->Args({ size, threads });
}

} // namespace

BENCHMARK(BM_FrontEnd)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encoder)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DecoderToken)->Apply(threadCounts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DecoderTokenHalfCoresBusy)
    ->ArgsProduct({ { tiny, base }, { 0, 1 } })
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_TranscribePeakMemory)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
    if (const char* folder = std::getenv(childVariable))
        return transcribeInChild(folder);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
