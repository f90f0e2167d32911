#pragma once

// What the Whisper engine needs of the on-device Whisper recognizer: load a model from its
// folder, and transcribe a 16 kHz mono sample array with decoding options. Behind an interface
// so the engine can be tested with a scripted recognizer.

#include "model/Error.h"
#include "platform/whisper/Decoding.h"
#include "platform/whisper/Recognizer.h"
#include "platform/whisper/WhisperError.h"

#include <QString>

#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tolvaro {

// A failure of the Whisper recognizer (loading a model or transcribing), with its English text.
class WhisperRecognizerError final : public Error {
public:
    explicit WhisperRecognizerError(whisper::WhisperError error)
        : m_error(std::move(error))
    {
    }
    whisper::WhisperError::Code code() const { return m_error.code; }
    QString description() const override { return QString::fromStdString(m_error.message); }

private:
    whisper::WhisperError m_error;
};

// A loaded model. Safe to call from several threads at once. A transcription whose stop token
// asks to stop ends soon with the recognizer's `cancelled` error.
class WhisperRecognizing {
public:
    virtual ~WhisperRecognizing() = default;
    virtual Result<std::vector<whisper::TranscriptionResult>> transcribe(const std::vector<float>& samples,
        const whisper::DecodingOptions& options, std::stop_token stop = {}) const = 0;
};

// Gives the loaded model of a folder. May block for as long as loading takes; once `stop` asks
// to stop, the caller no longer wants the model and may get the `cancelled` error instead.
class WhisperRecognizerSource {
public:
    virtual ~WhisperRecognizerSource() = default;
    virtual Result<std::shared_ptr<const WhisperRecognizing>> load(
        const QString& modelName, const QString& modelFolder, std::stop_token stop = {})
        = 0;
};

// The real recognizer, with one loaded model per folder for the whole process: both engines of
// a session share it, it is loaded once (a second engine asking while the first load runs waits
// for it) and released when no one holds it any more. A load that every caller waiting for it has
// stopped wanting is abandoned, and nothing of it is kept: the next caller loads afresh.
class SharedWhisperModels final : public WhisperRecognizerSource {
public:
    static std::shared_ptr<SharedWhisperModels> instance();

    Result<std::shared_ptr<const WhisperRecognizing>> load(
        const QString& modelName, const QString& modelFolder, std::stop_token stop = {}) override;

private:
    struct Slot;
    std::mutex m_mutex;
    std::vector<std::pair<QString, std::weak_ptr<Slot>>> m_slots;
};

} // namespace tolvaro
