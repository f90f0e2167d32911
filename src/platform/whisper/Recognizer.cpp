#include "platform/whisper/Recognizer.h"

#include "platform/whisper/LogMel.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tolvaro::whisper {

namespace {

std::string trimmed(const std::string& s)
{
    const char* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

} // namespace

WhisperResult<std::unique_ptr<Recognizer>> Recognizer::create(const RecognizerConfig& config)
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
    auto vocabulary = Vocabulary::load(folder);
    if (!vocabulary)
        return vocabulary.error();
    auto generation = readTextFile(folder + "/generation_config.json", 1u << 20);
    if (!generation && generation.error().code != WhisperError::Code::modelNotFound)
        return generation.error();
    auto special = resolveSpecialTokens(
        generation ? generation.value() : std::string(), vocabulary.value(), dims->nVocab);
    if (!special)
        return special.error();
    auto weights = loadWeights(folder, dims.value());
    if (!weights)
        return weights.error();

    int threads = config.threads;
    if (threads <= 0)
        threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    std::unique_ptr<Recognizer> r(new Recognizer);
    r->name_ = config.modelName;
    r->model_ = std::make_unique<Model>(std::move(weights.value()), threads);
    r->vocabulary_ = std::move(vocabulary.value());
    r->special_ = std::move(special.value());
    return r;
}

WhisperResult<std::vector<TranscriptionResult>> Recognizer::transcribe(
    const std::vector<float>& samples, const DecodingOptions& options) const
{
    if (samples.empty())
        return WhisperError { WhisperError::Code::invalidAudio, "There is no audio to transcribe." };
    if (!std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); }))
        return WhisperError { WhisperError::Code::invalidAudio,
            "The audio holds samples that are not numbers." };
    std::vector<TranscriptionResult> results;
    for (size_t offset = 0; offset < samples.size(); offset += windowSamples) {
        const size_t count = std::min<size_t>(windowSamples, samples.size() - offset);
        const auto mel
            = logMelSpectrogram(samples.data() + offset, count, model_->dims().nMels, &model_->pool());
        auto encoderWorkspace = model_->workspaces().acquire();
        DecoderState decoder(*model_, model_->encode(mel, *encoderWorkspace));
        auto window = decodeWindow(decoder, vocabulary_, special_, options);
        if (!window)
            return window.error();
        if (window->isSilence)
            continue;
        results.push_back({ trimmed(window->text), window->language, window->avgLogProb, window->noSpeechProb,
            window->compressionRatio, window->temperature });
    }
    return results;
}

} // namespace tolvaro::whisper
