#pragma once

// Whether a model slot (translation or reply) can be used now: its key names a model and the
// model's provider has an API key. Computed from the settings at every read, never stored.

#include "model/LLMTypes.h"
#include "model/Language.h"

#include <optional>
#include <set>

namespace tolvaro {

class AppSettings;

class ModelSlotStatus {
public:
    enum class Kind { ready, missingKey, unset };

    static ModelSlotStatus ready(LLMModel model) { return ModelSlotStatus(Kind::ready, std::move(model)); }
    static ModelSlotStatus missingKey(LLMProviderID provider)
    {
        return ModelSlotStatus(Kind::missingKey, LLMModel { provider, {}, {}, std::nullopt });
    }
    static ModelSlotStatus unset() { return ModelSlotStatus(Kind::unset, {}); }

    // Parses the key with AppSettings::modelForKey; configured holds the providers with a key.
    static ModelSlotStatus status(const QString& key, const std::set<LLMProviderID>& configured);

    Kind kind() const { return m_kind; }
    bool isReady() const { return m_kind == Kind::ready; }
    // The model as parsed from the key (ready only): its display name is its identifier.
    const LLMModel& model() const { return m_model; }
    // The provider without a key (missingKey), or the ready model's provider.
    LLMProviderID provider() const { return m_model.provider; }

    // Nothing when ready, otherwise a short label in the interface language.
    std::optional<QString> problemText(Language language) const;

    bool operator==(const ModelSlotStatus& other) const;

private:
    ModelSlotStatus(Kind kind, LLMModel model)
        : m_kind(kind)
        , m_model(std::move(model))
    {
    }
    Kind m_kind;
    LLMModel m_model;
};

// The providers whose key in memory is not blank.
std::set<LLMProviderID> configuredProviders(const AppSettings& settings);
ModelSlotStatus translationSlotStatus(const AppSettings& settings);
ModelSlotStatus answerSlotStatus(const AppSettings& settings);

} // namespace tolvaro
