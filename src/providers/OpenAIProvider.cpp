#include "OpenAIProvider.h"

#include <QJsonArray>

#include <algorithm>

namespace tolvaro {

namespace {
QByteArray bearer(const QString& key)
{
    return "Bearer " + key.toUtf8();
}

// Models that cannot hold a text conversation.
bool isExcludedModel(const QString& id)
{
    static const QStringList words { QStringLiteral("embedding"), QStringLiteral("whisper"),
        QStringLiteral("tts"), QStringLiteral("dall-e"), QStringLiteral("moderation"),
        QStringLiteral("audio"), QStringLiteral("image"), QStringLiteral("video"), QStringLiteral("sora"),
        QStringLiteral("realtime"), QStringLiteral("transcribe"), QStringLiteral("search"),
        QStringLiteral("codex"), QStringLiteral("instruct") };
    const QString lower = id.toLower();
    return std::any_of(words.begin(), words.end(), [&](const QString& w) { return lower.contains(w); });
}
} // namespace

OpenAIProvider::OpenAIProvider(KeyFunction apiKey, QObject* parent)
    : ProviderClient(LLMProviderID::openai, std::move(apiKey), parent)
{
}

Result<ProviderClient::Prepared> OpenAIProvider::prepareStream(
    const LLMRequest& request, bool tuned, const QString& key) const
{
    QNetworkRequest http = newRequest(QStringLiteral("/v1/chat/completions"));
    http.setRawHeader("Content-Type", "application/json");
    http.setRawHeader("Authorization", bearer(key));

    QJsonArray messages { QJsonObject { { QStringLiteral("role"), QStringLiteral("system") },
        { QStringLiteral("content"), request.system } } };
    for (const LLMMessage& m : request.messages)
        messages.append(QJsonObject {
            { QStringLiteral("role"), rawValue(m.role) }, { QStringLiteral("content"), m.text } });
    QJsonObject body {
        { QStringLiteral("model"), request.model },
        { QStringLiteral("messages"), messages },
        { QStringLiteral("stream"), true },
        { QStringLiteral("max_completion_tokens"), request.maxTokens },
    };
    if (tuned)
        body.insert(QStringLiteral("reasoning_effort"), rawValue(request.effort));
    return Prepared { http, compactJson(body) };
}

ProviderClient::Event OpenAIProvider::readEvent(const QJsonObject& event) const
{
    if (ErrorPtr error = inStreamError(providerID(), event))
        return { std::nullopt, error };
    const QJsonArray choices = event.value(QStringLiteral("choices")).toArray();
    if (choices.isEmpty())
        return {};
    const QJsonValue content = choices.first()
                                   .toObject()
                                   .value(QStringLiteral("delta"))
                                   .toObject()
                                   .value(QStringLiteral("content"));
    if (!content.isString() || content.toString().isEmpty())
        return {};
    return { content.toString(), nullptr };
}

QNetworkRequest OpenAIProvider::prepareModelList(const QString& key) const
{
    QNetworkRequest http = newRequest(QStringLiteral("/v1/models"));
    http.setRawHeader("Authorization", bearer(key));
    return http;
}

QList<LLMModel> OpenAIProvider::readModelList(const QJsonObject& answer) const
{
    QList<LLMModel> models;
    const QJsonArray data = answer.value(QStringLiteral("data")).toArray();
    for (const QJsonValue& item : data) {
        const QJsonObject o = item.toObject();
        const QJsonValue id = o.value(QStringLiteral("id"));
        if (!id.isString() || isExcludedModel(id.toString()))
            continue;
        const QJsonValue created = o.value(QStringLiteral("created"));
        std::optional<QDateTime> date;
        if (created.isDouble())
            date = dateAfter(QDateTime::fromSecsSinceEpoch(0, Qt::UTC), created.toDouble());
        models.append({ LLMProviderID::openai, id.toString(), id.toString(), date });
    }
    sortById(models);
    return models;
}

} // namespace tolvaro
