#pragma once

// Each provider's model list for the user's key. A successful list fetch is the proof that the
// key works; the lists and the proven providers are kept in the settings file between launches.
// After every successful fetch, model slots that are not ready are pointed at a usable model.
// Lives on the GUI thread for the whole run.

#include "LLMProviding.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace tolvaro {

class AppSettings;
class KeyValueStore;

class ProviderReadiness {
public:
    enum class Kind { ready, failed, noKey, unverified, checking };

    static ProviderReadiness ready(int modelCount) { return { Kind::ready, modelCount, {} }; }
    static ProviderReadiness failed(QString message) { return { Kind::failed, 0, std::move(message) }; }
    static ProviderReadiness noKey() { return { Kind::noKey, 0, {} }; }
    static ProviderReadiness unverified() { return { Kind::unverified, 0, {} }; }
    static ProviderReadiness checking() { return { Kind::checking, 0, {} }; }

    Kind kind;
    int modelCount; // ready only
    QString message; // failed only

    bool operator==(const ProviderReadiness&) const = default;
};

class ModelCatalog final : public QObject {
    Q_OBJECT
public:
    using Clients = std::map<LLMProviderID, std::shared_ptr<LLMProviding>>;
    using ModelLists = std::map<LLMProviderID, QList<LLMModel>>;

    static inline const QString cacheKey = QStringLiteral("cachedModelCatalog.v2");
    static inline const QString verifiedKey = QStringLiteral("verifiedProviders");

    // Without clients, builds the three standard ones, reading their keys from the settings.
    ModelCatalog(AppSettings& settings, std::optional<Clients> clients = std::nullopt, bool loadCache = true,
        QObject* parent = nullptr);
    ~ModelCatalog() override;

    const ModelLists& models() const { return m_models; }
    const std::set<LLMProviderID>& fetching() const { return m_fetching; }
    const std::map<LLMProviderID, QString>& fetchErrors() const { return m_fetchErrors; }
    const std::set<LLMProviderID>& verified() const { return m_verified; }
    const Clients& clients() const { return m_clients; }
    // The client of a provider, or nullptr.
    LLMProviding* client(LLMProviderID provider) const;

    // Fetches the list of every provider with a key, one after another; done runs at the end.
    void refreshAll(std::function<void()> done = {});
    // Fetches one provider's list unless one is under way; done runs when the fetch has ended
    // (at once when there is nothing to do). When the provider's key changes during the fetch,
    // the answer belongs to the old key: it is dropped and the list is fetched again.
    void refresh(LLMProviderID provider, std::function<void()> done = {});

    ProviderReadiness readiness(LLMProviderID provider) const;
    // The lists of the providers with a key, in provider order.
    QList<LLMModel> availableModels() const;
    // The catalogue's name of the model a key names; the identifier, or the key itself, when
    // the catalogue does not know it.
    QString displayName(const QString& key) const;
    // Points each slot that is not ready at a default model, the translation slot first.
    void reconcileSelections();

    static void saveCache(const ModelLists& models, KeyValueStore& store);
    static std::optional<ModelLists> loadCache(const KeyValueStore& store);

signals:
    void modelsChanged();
    void fetchingChanged();
    void fetchErrorsChanged();
    void verifiedChanged();

private:
    void refreshEach(const QList<LLMProviderID>& providers, qsizetype index, std::function<void()> done);
    void startFetch(LLMProviderID provider);
    void fetchEnded(LLMProviderID provider, const QString& keyAtStart, Result<QList<LLMModel>> result);
    void saveVerified();
    QString currentKey(LLMProviderID provider) const;

    AppSettings& m_settings;
    Clients m_clients;
    ModelLists m_models;
    std::set<LLMProviderID> m_fetching;
    std::map<LLMProviderID, QString> m_fetchErrors;
    std::set<LLMProviderID> m_verified;
    std::map<LLMProviderID, std::vector<std::function<void()>>> m_waiting;
};

} // namespace tolvaro
