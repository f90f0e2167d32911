#pragma once

#include "platform/whisper/WhisperError.h"

#include <string>
#include <utility>
#include <vector>

namespace tolvaro::whisper {

class Vocabulary;

// The sizes of a Whisper model, from config.json.
struct ModelDimensions {
    int nMels = 80;
    int nAudioCtx = 1500; // encoder positions (max_source_positions)
    int dModel = 384;
    int encoderLayers = 4;
    int encoderHeads = 6;
    int encoderFfn = 1536;
    int decoderLayers = 4;
    int decoderHeads = 6;
    int decoderFfn = 1536;
    int nVocab = 51865;
    int nTextCtx = 448; // decoder positions (max_target_positions)
};

// The ids of the special tokens. They differ between multilingual, English-only and large-v3
// models, so they always come from the model's own files.
struct SpecialTokens {
    int endOfText = -1;
    int startOfTranscript = -1;
    int transcribe = -1;
    int translate = -1;
    int noTimestamps = -1;
    int noSpeech = -1; // -1 when the model has no such token
    bool multilingual = false;
    std::vector<std::pair<std::string, int>> languages; // code ("en") and token id, by id
    std::vector<int> suppressTokens; // at every step
    std::vector<int> beginSuppressTokens; // at the first sampled step only
    int blank = -1; // the lone space token

    int languageToken(const std::string& code) const;
    std::string languageCode(int token) const;
};

// Reads a whole file of at most maxBytes; a missing file is modelNotFound.
WhisperResult<std::string> readTextFile(const std::string& path, size_t maxBytes);

WhisperResult<ModelDimensions> parseModelConfig(const std::string& json);

// `generationJson` may be empty when the folder has no generation_config.json; the names of
// the tokens in the vocabulary then stand in.
WhisperResult<SpecialTokens> resolveSpecialTokens(
    const std::string& generationJson, const Vocabulary& vocabulary, int nVocab);

} // namespace tolvaro::whisper
