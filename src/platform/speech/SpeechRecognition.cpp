#include "platform/speech/SpeechRecognition.h"

namespace tolvaro {

int SpeechRecognizerError::code() const
{
    switch (m_kind) {
    case Kind::decodingFailed:
        return decodingFailedCode;
    case Kind::modelUnusable:
        return modelUnusableCode;
    case Kind::noSpeech:
        return noSpeechCode;
    case Kind::cancelled:
        return cancelledCode;
    }
    return 0;
}

QString SpeechRecognizerError::description() const
{
    QString text;
    switch (m_kind) {
    case Kind::decodingFailed:
        text = QStringLiteral("The speech recogniser for %1 could not decode the audio.").arg(m_locale);
        break;
    case Kind::modelUnusable:
        text = QStringLiteral(
            "The speech recogniser model for %1 could not be loaded. Reinstall the model, or "
            "switch the transcription engine to Whisper.")
                   .arg(m_locale);
        break;
    case Kind::noSpeech:
        return QStringLiteral("No speech was detected.");
    case Kind::cancelled:
        return QStringLiteral("The recognition request was cancelled.");
    }
    if (!m_detail.isEmpty())
        text += QStringLiteral(" (") + m_detail + QStringLiteral(")");
    return text;
}

void SpeechAudioBufferRecognitionRequest::append(const PcmBuffer& buffer)
{
    if (buffer.channels.empty() || buffer.channels.front().empty())
        return;
    std::lock_guard lock(m_mutex);
    if (m_ended)
        return;
    const std::vector<float>& samples = buffer.channels.front();
    m_pending.insert(m_pending.end(), samples.begin(), samples.end());
    if (m_wakeUp)
        m_wakeUp();
}

void SpeechAudioBufferRecognitionRequest::endAudio()
{
    std::lock_guard lock(m_mutex);
    if (m_ended)
        return;
    m_ended = true;
    if (m_wakeUp)
        m_wakeUp();
}

bool SpeechAudioBufferRecognitionRequest::takeAudio(std::vector<float>& out)
{
    std::lock_guard lock(m_mutex);
    out.clear();
    out.swap(m_pending);
    return m_ended;
}

void SpeechAudioBufferRecognitionRequest::setWakeUp(std::function<void()> wakeUp)
{
    std::lock_guard lock(m_mutex);
    m_wakeUp = std::move(wakeUp);
}

} // namespace tolvaro
