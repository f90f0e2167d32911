#pragma once

// Client of Anthropic's Messages interface.

#include "ProviderClient.h"

namespace tolvaro {

class AnthropicProvider final : public ProviderClient {
    Q_OBJECT
public:
    explicit AnthropicProvider(KeyFunction apiKey, QObject* parent = nullptr);

    // Shown until the first Anthropic list arrives.
    static const QList<LLMModel>& fallbackModels();

    Result<Prepared> prepareStream(const LLMRequest& request, bool tuned, const QString& key) const override;
    Event readEvent(const QJsonObject& event) const override;
    QNetworkRequest prepareModelList(const QString& key) const override;
    QList<LLMModel> readModelList(const QJsonObject& answer) const override;
};

// An internet date-time ("2025-05-14T00:00:00Z", or with a numeric offset); fractional
// seconds and other forms give nothing.
std::optional<QDateTime> parseInternetDateTime(const QString& text);

} // namespace tolvaro
