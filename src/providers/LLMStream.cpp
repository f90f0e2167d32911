#include "LLMStream.h"

#include <QPointer>

namespace tolvaro {

LLMStream::LLMStream(LLMProviderID provider, QObject* parent)
    : QObject(parent)
    , m_provider(provider)
{
}

QString LLMStream::emptyAnswerText()
{
    return QStringLiteral("The provider returned an empty answer.");
}

void LLMStream::cancel()
{
    if (m_ended)
        return;
    m_cancelled = true;
    end();
    emit finished();
}

void LLMStream::deliver(const QString& text)
{
    if (m_ended)
        return;
    if (!text.trimmed().isEmpty())
        m_sawText = true;
    emit piece(text);
}

void LLMStream::finish()
{
    if (m_ended)
        return;
    if (!m_sawText) {
        fail(makeError<LLMError>(LLMError::http(m_provider, -1, emptyAnswerText())));
        return;
    }
    end();
    emit finished();
}

void LLMStream::fail(ErrorPtr error)
{
    if (m_ended)
        return;
    end();
    emit failed(std::move(error));
}

void LLMStream::failLater(ErrorPtr error)
{
    QPointer<LLMStream> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, error = std::move(error)]() mutable {
            if (self)
                self->fail(std::move(error));
        },
        Qt::QueuedConnection);
}

void LLMStream::end()
{
    m_ended = true;
    stopProducing();
}

} // namespace tolvaro
