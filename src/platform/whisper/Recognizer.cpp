/*
 * Loads a Whisper model into a Recognizer and transcribes audio window by window. create and
 * transcribe wrap load and run, turning failed allocations into outOfMemory errors; create does
 * the same when a thread cannot start. load parses config.json, then reads the tokenizer on the
 * calling thread, while the weights are read on another thread when more than one thread is
 * configured. A tokenizer failure or the caller's stop cancels the weight reading through one
 * shared stop source. run checks the samples, then for each window computes the log-mel
 * spectrogram, encodes it, decodes it and keeps the trimmed text of each window that is not
 * silence.
 */
#include "platform/whisper/Recognizer.h"

#include "platform/whisper/LogMel.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace tolvaro::whisper {

namespace {

// Trims ASCII whitespace from both ends, and gives an empty string when nothing else is left. For
// example, "  hi\n" has b = 2 and its last non-space character at 3, so the result is substr(2, 2)
// = "hi".
std::string trimmed(const std::string& s)
{
    const char* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

WhisperError outOfMemory(const std::string& what)
{
    return { WhisperError::Code::outOfMemory, "There is not enough memory " + what + "." };
}

} // namespace

WhisperResult<std::unique_ptr<Recognizer>> Recognizer::create(
    const RecognizerConfig& config, std::stop_token stop)
{
    try {
        return load(config, std::move(stop));
    } catch (const std::bad_alloc&) {
        return outOfMemory("to load the Whisper model");
    } catch (const std::length_error&) {
        return outOfMemory("to load the Whisper model");
    } catch (const std::system_error&) { // no thread could be started
        return outOfMemory("to start the Whisper model's threads");
    }
}

WhisperResult<std::unique_ptr<Recognizer>> Recognizer::load(
    const RecognizerConfig& config, std::stop_token stop)
{
    if (config.modelFolder.empty())
        return WhisperError { WhisperError::Code::modelNotFound,
            "No folder was given for the Whisper model." };
    const std::string& folder = config.modelFolder;
    auto configText = readTextFile(folder + "/config.json", 1u << 20);
    if (!configText)
        return configText.error();
    auto dims = parseModelConfig(configText.value());
    if (!dims)
        return dims.error();
    // A threads value of zero or less falls back to the default count. The pool is given at least
    // one thread even if that default is zero.
    const int threads = config.threads > 0 ? config.threads : defaultThreadCount();
    // The model's own workers read the weights; holding the pool here keeps it for the model.
    const auto pool = ThreadPool::shared(std::max(1, threads));

    // The tokenizer is read beside the weights, unless the caller wants a single thread; a
    // broken one stops their reading, and its error is the one reported.
    struct Tokenizer {
        Vocabulary vocabulary;
        SpecialTokens special;
    };
    std::stop_source weightsStop;
    // For as long as load runs, a stop on the caller's token is passed on to weightsStop, so it
    // also cancels the weight reading.
    const std::stop_callback forwardStop(stop, [&] { weightsStop.request_stop(); });
    auto readTokenizer = [&]() -> WhisperResult<Tokenizer> {
        auto fail = [&](WhisperError error) {
            weightsStop.request_stop();
            return error;
        };
        auto vocabulary = Vocabulary::load(folder);
        if (!vocabulary)
            return fail(vocabulary.error());
        auto generation = readTextFile(folder + "/generation_config.json", 1u << 20);
        // A missing generation_config.json is not an error: resolveSpecialTokens then gets an
        // empty string. Any other read failure stops the weight reading.
        if (!generation && generation.error().code != WhisperError::Code::modelNotFound)
            return fail(generation.error());
        auto special = resolveSpecialTokens(
            generation ? generation.value() : std::string(), vocabulary.value(), dims->nVocab);
        if (!special)
            return fail(special.error());
        return Tokenizer { std::move(vocabulary.value()), std::move(special.value()) };
    };
    auto readWeights = [&] { return loadWeights(folder, dims.value(), *pool, weightsStop.get_token()); };
    // The weights are read from a thread of their own: it has few allocations to make, where
    // the tokenizer's many would be left behind in that thread's share of the heap.
    std::optional<WhisperResult<ModelWeights>> weights;
    std::future<WhisperResult<ModelWeights>> reading;
    // With a single thread, the weights are read only after the tokenizer has succeeded, so a
    // broken tokenizer never costs a weight load.
    if (threads > 1)
        reading = std::async(std::launch::async, readWeights);
    auto tokens = readTokenizer();
    if (reading.valid())
        weights.emplace(reading.get());
    else if (tokens)
        weights.emplace(readWeights());
    // The tokenizer error is checked first so that it is the one reported. It must also come
    // before the next check: on the single-thread path, weights stays empty when the tokenizer
    // fails, and dereferencing it would be invalid.
    if (!tokens)
        return tokens.error();
    if (!*weights)
        return weights->error();

    std::unique_ptr<Recognizer> r(new Recognizer);
    r->name_ = config.modelName;
    r->model_ = std::make_unique<Model>(std::move(weights->value()), threads);
    r->vocabulary_ = std::move(tokens->vocabulary);
    r->special_ = std::move(tokens->special);
    return r;
}

WhisperResult<std::vector<TranscriptionResult>> Recognizer::transcribe(
    const std::vector<float>& samples, const DecodingOptions& options, std::stop_token stop) const
{
    try {
        return run(samples, options, std::move(stop));
    } catch (const std::bad_alloc&) {
        return outOfMemory("to transcribe with the Whisper model");
    } catch (const std::length_error&) {
        return outOfMemory("to transcribe with the Whisper model");
    }
}

WhisperResult<std::vector<TranscriptionResult>> Recognizer::run(
    const std::vector<float>& samples, const DecodingOptions& options, std::stop_token stop) const
{
    if (samples.empty())
        return WhisperError { WhisperError::Code::invalidAudio, "There is no audio to transcribe." };
    // Audio that contains NaN or infinity is rejected up front, before any window is processed.
    if (!std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); }))
        return WhisperError { WhisperError::Code::invalidAudio,
            "The audio holds samples that are not numbers." };
    // The pool's jobs posted from this thread see the stop request too.
    const ThreadPool::Stop scope(stop);
    std::vector<TranscriptionResult> results;
    // The last window may be shorter than the others. For example, 2.5 windows' worth of samples
    // gives windows of 1, 1 and 0.5 windowSamples.
    for (size_t offset = 0; offset < samples.size(); offset += windowSamples) {
        if (stop.stop_requested())
            return cancelledError();
        const size_t count = std::min<size_t>(windowSamples, samples.size() - offset);
        const auto mel
            = logMelSpectrogram(samples.data() + offset, count, model_->dims().nMels, &model_->pool());
        // The workspace stays held until the end of this iteration, so it outlives both encoding
        // and decoding.
        auto encoderWorkspace = model_->workspaces().acquire();
        const float* encoded = model_->encode(mel, *encoderWorkspace);
        if (stop.stop_requested())
            return cancelledError();
        DecoderState decoder(*model_, encoded);
        auto window = decodeWindow(decoder, vocabulary_, special_, options, stop);
        if (!window)
            return window.error();
        // Silent windows add no result, so results can hold fewer entries than there are windows,
        // or none at all.
        if (window->isSilence)
            continue;
        results.push_back({ trimmed(window->text), window->language, window->avgLogProb, window->noSpeechProb,
            window->compressionRatio, window->temperature });
    }
    return results;
}

} // namespace tolvaro::whisper
