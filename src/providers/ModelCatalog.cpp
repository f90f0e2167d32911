#include "ModelCatalog.h"

#include "AnthropicProvider.h"
#include "DefaultModel.h"
#include "GoogleProvider.h"
#include "ModelSlotStatus.h"
#include "OpenAIProvider.h"
#include "model/AppSettings.h"
#include "model/KeyValueStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

namespace tolvaro {

namespace {

ModelCatalog::Clients standardClients(AppSettings& settings)
{
    QPointer<AppSettings> weak(&settings);
    auto keyOf = [weak](LLMProviderID p) -> ProviderClient::KeyFunction {
        return [weak, p]() -> std::optional<QString> {
            if (!weak)
                return std::nullopt;
            return weak->apiKeys().value(p);
        };
    };
    ModelCatalog::Clients clients;
    clients[LLMProviderID::anthropic] = std::make_shared<AnthropicProvider>(keyOf(LLMProviderID::anthropic));
    clients[LLMProviderID::openai] = std::make_shared<OpenAIProvider>(keyOf(LLMProviderID::openai));
    clients[LLMProviderID::google] = std::make_shared<GoogleProvider>(keyOf(LLMProviderID::google));
    return clients;
}

QString emptyListText(LLMProviderID p)
{
    return displayName(p) + QStringLiteral(" returned no usable models for this key.");
}

} // namespace

ModelCatalog::ModelCatalog(
    AppSettings& settings, std::optional<Clients> clients, bool loadCache, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_clients(clients ? std::move(*clients) : standardClients(settings))
{
    if (loadCache) {
        if (std::optional<ModelLists> cached = ModelCatalog::loadCache(settings.defaults()))
            m_models = std::move(*cached);
    }
    if (m_models[LLMProviderID::anthropic].isEmpty())
        m_models[LLMProviderID::anthropic] = AnthropicProvider::fallbackModels();
    if (loadCache) {
        for (const QString& raw : settings.defaults().stringList(verifiedKey).value_or(QStringList())) {
            if (const auto p = providerFromRawValue(raw))
                m_verified.insert(*p);
        }
    }
}

ModelCatalog::~ModelCatalog() = default;

LLMProviding* ModelCatalog::client(LLMProviderID provider) const
{
    const auto it = m_clients.find(provider);
    return it == m_clients.end() ? nullptr : it->second.get();
}

void ModelCatalog::refreshAll(std::function<void()> done)
{
    refreshEach(m_settings.providersWithKeys(), 0, std::move(done));
}

void ModelCatalog::refreshEach(
    const QList<LLMProviderID>& providers, qsizetype index, std::function<void()> done)
{
    if (index >= providers.size()) {
        if (done)
            done();
        return;
    }
    // Each fetch is awaited before the next starts.
    QPointer<ModelCatalog> self(this);
    refresh(providers[index], [self, providers, index, done] {
        if (self)
            self->refreshEach(providers, index + 1, done);
        else if (done)
            done();
    });
}

void ModelCatalog::refresh(LLMProviderID provider, std::function<void()> done)
{
    if (!client(provider) || m_fetching.count(provider)) {
        if (done)
            done();
        return;
    }
    if (done)
        m_waiting[provider].push_back(std::move(done));
    m_fetching.insert(provider);
    emit fetchingChanged();
    if (m_fetchErrors.erase(provider))
        emit fetchErrorsChanged();
    startFetch(provider);
}

QString ModelCatalog::currentKey(LLMProviderID provider) const
{
    return m_settings.apiKeys().value(provider);
}

void ModelCatalog::startFetch(LLMProviderID provider)
{
    const QString keyAtStart = currentKey(provider);
    client(provider)->listModels(this, [this, provider, keyAtStart](Result<QList<LLMModel>> result) {
        fetchEnded(provider, keyAtStart, std::move(result));
    });
}

void ModelCatalog::fetchEnded(
    LLMProviderID provider, const QString& keyAtStart, Result<QList<LLMModel>> result)
{
    if (currentKey(provider) != keyAtStart) {
        // A key saved during the fetch: what we would show must be the new key's answer.
        startFetch(provider);
        return;
    }
    if (!result) {
        if (m_verified.erase(provider))
            emit verifiedChanged();
        m_fetchErrors[provider] = result.error()->description();
        emit fetchErrorsChanged();
    } else if (result.value().isEmpty()) {
        m_fetchErrors[provider] = emptyListText(provider);
        emit fetchErrorsChanged();
    } else {
        m_models[provider] = std::move(result.value());
        saveCache(m_models, m_settings.defaults());
        emit modelsChanged();
        m_verified.insert(provider);
        saveVerified();
        emit verifiedChanged();
        reconcileSelections();
    }
    m_fetching.erase(provider);
    emit fetchingChanged();
    std::vector<std::function<void()>> waiting = std::move(m_waiting[provider]);
    m_waiting.erase(provider);
    for (auto& done : waiting)
        done();
}

void ModelCatalog::saveVerified()
{
    QStringList raw;
    for (LLMProviderID p : m_verified)
        raw.append(rawValue(p));
    (void)m_settings.defaults().setStringList(verifiedKey, raw);
}

ProviderReadiness ModelCatalog::readiness(LLMProviderID provider) const
{
    if (!m_settings.hasAPIKey(provider))
        return ProviderReadiness::noKey();
    if (m_fetching.count(provider))
        return ProviderReadiness::checking();
    if (const auto it = m_fetchErrors.find(provider); it != m_fetchErrors.end())
        return ProviderReadiness::failed(it->second);
    if (!m_verified.count(provider))
        return ProviderReadiness::unverified();
    const auto it = m_models.find(provider);
    return ProviderReadiness::ready(it == m_models.end() ? 0 : int(it->second.size()));
}

QList<LLMModel> ModelCatalog::availableModels() const
{
    QList<LLMModel> all;
    for (LLMProviderID p : m_settings.providersWithKeys()) {
        if (const auto it = m_models.find(p); it != m_models.end())
            all += it->second;
    }
    return all;
}

QString ModelCatalog::displayName(const QString& key) const
{
    const std::optional<LLMModel> parsed = AppSettings::modelForKey(key);
    if (!parsed)
        return key;
    if (const auto it = m_models.find(parsed->provider); it != m_models.end()) {
        for (const LLMModel& m : it->second) {
            if (m.id == parsed->id)
                return m.displayName;
        }
    }
    return parsed->id;
}

void ModelCatalog::reconcileSelections()
{
    const std::set<LLMProviderID> ready = configuredProviders(m_settings);
    if (ready.empty())
        return;
    QList<LLMModel> candidates;
    for (LLMProviderID p : m_settings.providersWithKeys()) {
        if (const auto it = m_models.find(p); it != m_models.end())
            candidates += it->second;
    }
    if (!translationSlotStatus(m_settings).isReady()) {
        if (const auto model = pickDefaultModel(m_settings.recentModelKeys(), ready, candidates))
            m_settings.setTranslationModelKey(model->key());
    }
    // Reads the recent keys again: the translation slot's new key is now the first of them.
    if (!answerSlotStatus(m_settings).isReady()) {
        if (const auto model = pickDefaultModel(m_settings.recentModelKeys(), ready, candidates))
            m_settings.setAnswerModelKey(model->key());
    }
}

void ModelCatalog::saveCache(const ModelLists& models, KeyValueStore& store)
{
    QJsonObject object;
    for (const auto& [provider, list] : models) {
        QJsonArray array;
        for (const LLMModel& m : list)
            array.append(toJson(m));
        object.insert(rawValue(provider), array);
    }
    (void)store.setData(cacheKey, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<ModelCatalog::ModelLists> ModelCatalog::loadCache(const KeyValueStore& store)
{
    const std::optional<QByteArray> data = store.data(cacheKey);
    if (!data)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*data);
    if (!doc.isObject())
        return std::nullopt;
    ModelLists lists;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Every member must be a list of models; only the names are allowed to be unknown.
        if (!it.value().isArray())
            return std::nullopt;
        QList<LLMModel> models;
        for (const QJsonValue& v : it.value().toArray()) {
            std::optional<LLMModel> m = llmModelFromJson(v);
            if (!m)
                return std::nullopt;
            models.append(std::move(*m));
        }
        if (const auto p = providerFromRawValue(it.key()))
            lists[*p] = std::move(models);
    }
    return lists;
}

} // namespace tolvaro
