#include "Conversation.h"

namespace tolvaro {

QString rawValue(Speaker s) { return s == Speaker::them ? QStringLiteral("them") : QStringLiteral("me"); }

std::optional<Speaker> speakerFromRawValue(const QString& raw)
{
    for (Speaker s : kAllSpeakers) {
        if (raw == rawValue(s))
            return s;
    }
    return std::nullopt;
}

QString rawValue(TranscriptionBackend b)
{
    return b == TranscriptionBackend::whisper ? QStringLiteral("whisper") : QStringLiteral("appleOnDevice");
}

std::optional<TranscriptionBackend> backendFromRawValue(const QString& raw)
{
    for (TranscriptionBackend b : kAllBackends) {
        if (raw == rawValue(b))
            return b;
    }
    return std::nullopt;
}

Utterance Utterance::open(Speaker speaker)
{
    Utterance u;
    u.id = QUuid::createUuid();
    u.speaker = speaker;
    u.startedAt = QDateTime::currentDateTime();
    return u;
}

UtterancePresentation::UtterancePresentation(const Utterance& u, Language mine, Language theirs)
    : primaryText(u.sourceText)
    , primaryLanguage(u.speaker == Speaker::them ? theirs : mine)
    , secondaryLanguage(mine)
{
    if (u.translatedText.isEmpty()) {
        secondaryIsPending = !u.translationFailed;
        secondaryFailed = u.translationFailed;
        return;
    }
    if (u.sourceText.trimmed() != u.translatedText.trimmed())
        secondaryText = u.translatedText;
}

} // namespace tolvaro
