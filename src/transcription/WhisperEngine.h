#pragma once

// The transcription engine on the on-device Whisper recognizer. It collects the samples of each
// speech segment itself, cut by its voice-activity detector, with a short pre-roll of what was
// heard just before, and hands whole sample arrays to the recognizer: again and again while the
// speaker goes on (partial results, at most one at a time and none while any transcription
// runs) and once when the segment ends (the final result, always). The language is detected per
// segment and kept for the rest of it once a second of audio has been heard.
//
// append() and the detector's events run on the capture thread; prepare(), start() and stop()
// on behalf of the session. Transcriptions run on their own threads, spreading their work over
// the recognizer's worker pool, and report from there. stop() and the engine's end abandon the
// transcriptions still running: the recognizer gives up on them soon and they report nothing,
// so a stopped session leaves the cores to what comes next. stop() during prepare() gives up
// the model's load (see SharedWhisperModels). The engine's lock guards the sample
// buffers, the detected languages and the stop source, and is never held while the detector or
// a transcription runs.

#include "audio/VoiceActivityDetector.h"
#include "transcription/TranscriptionEngine.h"
#include "transcription/WhisperRecognition.h"

#include <QString>

#include <memory>
#include <optional>

namespace tolvaro {

class WhisperEngine final : public TranscriptionEngine {
public:
    class EngineError final : public Error {
    public:
        enum class Kind { notLoaded };

        static EngineError notLoaded() { return EngineError(Kind::notLoaded); }
        Kind kind() const { return m_kind; }
        QString description() const override;
        // The catalogue's text in the language.
        std::optional<QString> localizedMessage(Language language) const override;
        bool operator==(const EngineError& o) const { return m_kind == o.m_kind; }

    private:
        explicit EngineError(Kind kind)
            : m_kind(kind)
        {
        }
        Kind m_kind;
    };

    static constexpr int preRollSampleCount = 4800; // 0.3 s at 16 kHz

    // An empty name or folder counts as none. The model comes from the process-wide shared
    // models unless another source is given (tests).
    WhisperEngine(std::optional<QString> modelName, std::optional<QString> modelFolder,
        std::shared_ptr<WhisperRecognizerSource> source = nullptr);
    // Does not wait for running transcriptions; they are abandoned and end without reporting.
    ~WhisperEngine() override;

    void setOnUpdate(UpdateHandler handler) override;
    void setOnFailure(FailureHandler handler) override;
    // Loads the model (blocking); a second call after a successful load does nothing.
    Status prepare() override;
    // notLoaded unless prepare() succeeded.
    Status start(Language language) override;
    void append(const PcmBuffer& buffer) override;
    // Drops the open segment and abandons running transcriptions; start() may follow.
    void stop() override;

    const std::optional<QString>& modelName() const { return m_modelName; }
    const std::optional<QString>& modelFolder() const { return m_modelFolder; }

    // A text that is only a bracketed annotation, such as a sound description.
    static bool isBracketedAnnotation(const QString& text);
    // Waits until no transcription of any engine runs; false when that took longer than ms.
    static bool waitForTranscriptions(int ms);

private:
    struct State;
    std::optional<QString> m_modelName;
    std::optional<QString> m_modelFolder;
    std::shared_ptr<WhisperRecognizerSource> m_source;
    std::shared_ptr<State> m_state;
};

} // namespace tolvaro
