#pragma once

// The recognition service on PocketSphinx. Each recognizer owns one decoder, loaded once on its
// own worker thread as soon as the recognizer is made; every request of the recognizer is
// decoded there in order, one utterance per request. Results go to the GUI thread.

#include "platform/speech/SpeechModels.h"
#include "platform/speech/SpeechRecognition.h"

#include <QStringList>

#include <memory>

namespace tolvaro {

class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    PocketSphinxRecognizer(QString localeIdentifier, SpeechModelLocation model);
    ~PocketSphinxRecognizer() override;

    QString localeIdentifier() const override { return m_locale; }
    bool isAvailable() const override;
    bool supportsOnDeviceRecognition() const override { return true; }
    std::shared_ptr<SpeechRecognitionTask> recognitionTask(
        std::shared_ptr<SpeechAudioBufferRecognitionRequest> request, SpeechResultHandler handler) override;

    // Blocks until the model has been loaded or has failed to load; false on timeout. Requests
    // need not wait for it (their audio is kept until the decoder is ready).
    bool waitUntilLoaded(int timeoutMs) const;
    // Blocks until every piece of audio handed over so far has been decoded and its results
    // posted to the GUI thread; false on timeout.
    bool waitUntilIdle(int timeoutMs) const;

    struct Worker;

private:
    QString m_locale;
    SpeechModelLocation m_model;
    std::shared_ptr<Worker> m_worker;
};

class PocketSphinxRecognizerProvider final : public SpeechRecognizerProvider {
public:
    // Models are looked for in these directories, then among the system's (see SpeechModels.h).
    explicit PocketSphinxRecognizerProvider(
        QStringList modelDirectories = { userSpeechModelDirectory() }, bool includeSystemModels = true);

    // Nothing on this system asks the user before local recognition.
    SpeechAuthorizationStatus requestAuthorization() override
    {
        return SpeechAuthorizationStatus::authorized;
    }
    std::shared_ptr<SpeechRecognizer> makeRecognizer(const QString& localeIdentifier) override;

private:
    QStringList m_directories;
    bool m_includeSystemModels;
};

} // namespace tolvaro
