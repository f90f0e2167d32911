// Decoding cost of the on-device recognizer, as a fraction of real time on one core:
// "rt_fraction" is the time spent per second of audio for all streams together (both sides of a
// call are two streams), "rt_fraction_per_stream" the same per stream.

#include "platform/speech/PocketSphinxDecoder.h"
#include "platform/speech/SpeechModels.h"

#include "SpeechSamples.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace tolvaro;

namespace {

// A minute-long mix of sentences and pauses, like one side of a conversation.
const std::vector<float>& conversation()
{
    static const std::vector<float> audio = [] {
        std::vector<float> out;
        const char* sentences[] = { "hello world how are you today",
            "the weather is nice and I would like to go for a walk in the park",
            "I think we should meet again next week to discuss the contract",
            "could you send me the documents before friday please" };
        for (const char* sentence : sentences) {
            const auto speech = test::synthesizeSpeech(QString::fromLatin1(sentence));
            if (!speech)
                return std::vector<float>();
            out.insert(out.end(), speech->begin(), speech->end());
            out.resize(out.size() + 16000, 0.0f);
        }
        return out;
    }();
    return audio;
}

// Decodes the audio as the recognizer's worker does: capture-sized pieces, a look at the
// partial hypothesis every 0.2 s, one utterance per sentence-sized stretch.
void decodeStreams(benchmark::State& state)
{
    const int streams = static_cast<int>(state.range(0));
    const std::vector<float>& audio = conversation();
    const SpeechModelLocation model = locateSpeechModel(QStringLiteral("en-US"), {});
    if (audio.empty() || model.state != SpeechModelLocation::State::complete) {
        state.SkipWithError("needs flite (kal16 voice) and pocketsphinx-en-us");
        return;
    }
    std::vector<std::unique_ptr<PocketSphinxDecoder>> decoders;
    for (int i = 0; i < streams; ++i) {
        auto loaded = PocketSphinxDecoder::load(model.files, model.installedWithSystem);
        if (!loaded) {
            state.SkipWithError(loaded.error()->description().toStdString().c_str());
            return;
        }
        decoders.push_back(std::move(loaded.value()));
    }
    constexpr std::size_t piece = 2048;
    constexpr std::size_t piecesPerUtterance = 60; // about 8 s
    for (auto _ : state) {
        for (std::size_t at = 0; at < audio.size(); at += piece) {
            const std::span<const float> chunk(audio.data() + at, std::min(piece, audio.size() - at));
            const std::size_t index = at / piece;
            for (auto& decoder : decoders) {
                if (index % piecesPerUtterance == 0)
                    decoder->startUtterance();
                decoder->process(chunk);
                if (index % 2 == 1)
                    benchmark::DoNotOptimize(decoder->hypothesis());
                if ((index + 1) % piecesPerUtterance == 0 || at + piece >= audio.size()) {
                    decoder->endUtterance();
                    benchmark::DoNotOptimize(decoder->hypothesis());
                }
            }
        }
    }
    const double audioSeconds = static_cast<double>(audio.size()) / 16000.0;
    const double decoded = audioSeconds * static_cast<double>(state.iterations());
    state.counters["rt_fraction"]
        = benchmark::Counter(decoded, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rt_fraction_per_stream"]
        = benchmark::Counter(decoded * streams, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(decodeStreams)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
