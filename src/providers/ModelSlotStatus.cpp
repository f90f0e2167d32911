#include "ModelSlotStatus.h"

#include "catalogue/Format.h"
#include "catalogue/UIText.h"
#include "model/AppSettings.h"

namespace tolvaro {

ModelSlotStatus ModelSlotStatus::status(const QString& key, const std::set<LLMProviderID>& configured)
{
    const std::optional<LLMModel> model = AppSettings::modelForKey(key);
    if (!model)
        return unset();
    if (configured.count(model->provider))
        return ready(*model);
    return missingKey(model->provider);
}

std::optional<QString> ModelSlotStatus::problemText(Language language) const
{
    switch (m_kind) {
    case Kind::ready:
        return std::nullopt;
    case Kind::missingKey:
        return formatText(UIText::slotMissingKeyLabel().text(language), { displayName(provider()) });
    case Kind::unset:
        return UIText::slotUnsetLabel().text(language);
    }
    return std::nullopt;
}

bool ModelSlotStatus::operator==(const ModelSlotStatus& other) const
{
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case Kind::ready:
        return m_model == other.m_model;
    case Kind::missingKey:
        return provider() == other.provider();
    case Kind::unset:
        return true;
    }
    return false;
}

std::set<LLMProviderID> configuredProviders(const AppSettings& settings)
{
    const QList<LLMProviderID> providers = settings.providersWithKeys();
    return { providers.begin(), providers.end() };
}

ModelSlotStatus translationSlotStatus(const AppSettings& settings)
{
    return ModelSlotStatus::status(settings.translationModelKey(), configuredProviders(settings));
}

ModelSlotStatus answerSlotStatus(const AppSettings& settings)
{
    return ModelSlotStatus::status(settings.answerModelKey(), configuredProviders(settings));
}

} // namespace tolvaro
