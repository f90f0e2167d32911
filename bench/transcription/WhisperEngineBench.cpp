// The Whisper engine at the size of the base model (random weights, the real file layout, made
// by the tests' generator): loading an installed model against reading its files once, and the
// time from the end of a 5-second utterance to its final text at 8 threads.
//
// Random weights repeat one token and would make every window fall back through all its
// temperatures, which real speech does not. The utterance benchmark therefore decodes at most 24
// tokens (about what 5 s of speech holds) without fallback; everything else is the engine's own
// path: detector, sample collection, the hop to a transcription thread, front end, encoder on a
// 30-s window, decoder, report.

#include "transcription/WhisperEngine.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

using namespace tolvaro;

namespace {

const QString& baseModelFolder()
{
    static QTemporaryDir dir;
    static const QString folder = [] {
        const QString out = dir.filePath(QStringLiteral("base"));
        const std::string command = std::string("/usr/bin/python3 '") + WHISPER_TOOLS_DIR
            + "/make_tiny_model.py' --out '" + out.toStdString()
            + "' --d-model 512 --heads 8 --layers 6 --ffn 2048 --seed 3";
        if (std::system(command.c_str()) != 0)
            std::abort();
        return out;
    }();
    return folder;
}

qint64 readAllFiles(const QString& folder)
{
    qint64 total = 0;
    std::vector<char> buffer(1 << 20);
    QDirIterator it(folder, QDir::Files);
    while (it.hasNext()) {
        std::ifstream in(it.next().toStdString(), std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            total += in.gcount();
    }
    return total;
}

void BM_ReadModelFilesOnce(benchmark::State& state)
{
    const QString folder = baseModelFolder();
    readAllFiles(folder); // warm the page cache
    qint64 bytes = 0;
    for (auto _ : state)
        bytes = readAllFiles(folder);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_LoadInstalledModel(benchmark::State& state)
{
    const QString folder = baseModelFolder();
    readAllFiles(folder);
    for (auto _ : state) {
        auto loaded = whisper::Recognizer::create({ "base", folder.toStdString(), 8 });
        if (!loaded)
            state.SkipWithError(loaded.error().message.c_str());
        state.PauseTiming();
        {
            auto unloaded = std::move(loaded); // freeing the model is not part of loading it
        }
        state.ResumeTiming();
    }
}

class CappedDecoding final : public WhisperRecognizerSource {
public:
    Result<std::shared_ptr<const WhisperRecognizing>> load(
        const QString& name, const QString& folder, std::stop_token stop) override
    {
        auto inner = SharedWhisperModels::instance()->load(name, folder, std::move(stop));
        if (!inner.ok())
            return inner.error();
        return std::shared_ptr<const WhisperRecognizing>(std::make_shared<Capped>(inner.value()));
    }

private:
    struct Capped final : WhisperRecognizing {
        explicit Capped(std::shared_ptr<const WhisperRecognizing> r)
            : inner(std::move(r))
        {
        }
        Result<std::vector<whisper::TranscriptionResult>> transcribe(const std::vector<float>& samples,
            const whisper::DecodingOptions& options, std::stop_token stop) const override
        {
            auto capped = options;
            capped.sampleLength = 24;
            capped.temperatureFallbackCount = 0;
            capped.noSpeechThreshold.reset();
            return inner->transcribe(samples, capped, std::move(stop));
        }
        std::shared_ptr<const WhisperRecognizing> inner;
    };
};

PcmBuffer chunk(std::size_t offset, bool voiced)
{
    std::vector<float> s(2000);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(offset + i) / 16000.0;
        s[i] = voiced
            ? static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1250 * t))
            : 0.0f;
    }
    return PcmBuffer::mono16k(std::move(s));
}

void BM_EndOfSpeechToFinalText(benchmark::State& state)
{
    WhisperEngine engine(QStringLiteral("base"), baseModelFolder(), std::make_shared<CappedDecoding>());
    std::mutex mutex;
    std::condition_variable arrived;
    int finals = 0;
    engine.setOnUpdate([&](const TranscriptUpdate& u) {
        std::lock_guard lock(mutex);
        if (u.isFinal)
            ++finals;
        arrived.notify_all();
    });
    if (!engine.prepare().ok()) {
        state.SkipWithError("the model did not load");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        (void)engine.start(Language::english);
        std::size_t offset = 0;
        for (int i = 0; i < 40; ++i, offset += 2000) // 5 s of speech
            engine.append(chunk(offset, true));
        for (int i = 0; i < 3; ++i, offset += 2000) // the first 0.375 s of the pause
            engine.append(chunk(offset, false));
        WhisperEngine::waitForTranscriptions(60000); // partials are long done in a live call
        int before = 0;
        {
            std::lock_guard lock(mutex);
            before = finals;
        }
        state.ResumeTiming();
        engine.append(chunk(offset, false)); // the chunk that ends the segment
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::minutes(1), [&] { return finals > before; })) {
            state.SkipWithError("no final text arrived");
            break;
        }
        lock.unlock();
        state.PauseTiming();
        engine.stop();
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_ReadModelFilesOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadInstalledModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndOfSpeechToFinalText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
