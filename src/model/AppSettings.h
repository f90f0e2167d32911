#pragma once

// The program's one configuration store. Every value is read once, when the store is built,
// and saved the moment it is assigned. Each assignment of a published value emits
// objectWillChange() before the value changes and the value's own ...Changed() signal once it
// has changed and been saved; both are emitted also when the new value equals the old one.
// The API keys are held in memory only; a SecretStore keeps them between launches when the
// user asks for it. GUI thread only.

#include "Conversation.h"
#include "KeyValueStore.h"
#include "LLMTypes.h"
#include "Language.h"
#include "SecretStore.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

namespace tolvaro {

// Which automatic suggestions the session asks for. Bits other than the three options are kept
// as they are and take part in no test.
class SuggestionTriggers {
public:
    static constexpr SuggestionTriggers phraseMyTurns() { return SuggestionTriggers(1); }
    static constexpr SuggestionTriggers replyToQuestions() { return SuggestionTriggers(2); }
    static constexpr SuggestionTriggers replyToEverythingElse() { return SuggestionTriggers(4); }

    constexpr SuggestionTriggers() = default;
    constexpr explicit SuggestionTriggers(qint64 rawValue)
        : m_raw(rawValue)
    {
    }
    constexpr SuggestionTriggers(std::initializer_list<SuggestionTriggers> options)
    {
        for (SuggestionTriggers o : options)
            m_raw |= o.m_raw;
    }

    constexpr qint64 rawValue() const { return m_raw; }
    constexpr bool isEmpty() const { return m_raw == 0; }
    constexpr bool contains(SuggestionTriggers member) const
    {
        return (m_raw & member.m_raw) == member.m_raw;
    }
    constexpr bool isSubset(SuggestionTriggers of) const { return (m_raw & ~of.m_raw) == 0; }
    constexpr bool isDisjoint(SuggestionTriggers with) const { return (m_raw & with.m_raw) == 0; }

    constexpr SuggestionTriggers unionWith(SuggestionTriggers o) const
    {
        return SuggestionTriggers(m_raw | o.m_raw);
    }
    constexpr SuggestionTriggers intersection(SuggestionTriggers o) const
    {
        return SuggestionTriggers(m_raw & o.m_raw);
    }
    constexpr SuggestionTriggers symmetricDifference(SuggestionTriggers o) const
    {
        return SuggestionTriggers(m_raw ^ o.m_raw);
    }
    constexpr SuggestionTriggers subtracting(SuggestionTriggers o) const
    {
        return SuggestionTriggers(m_raw & ~o.m_raw);
    }

    // Adds the member; says whether anything was added, and the member as it now stands.
    std::pair<bool, SuggestionTriggers> insert(SuggestionTriggers member);
    // Removes the member; gives the part of it that was present, if any.
    std::optional<SuggestionTriggers> remove(SuggestionTriggers member);
    // Adds the member; gives the part of it that was already present, if any.
    std::optional<SuggestionTriggers> update(SuggestionTriggers member);

    constexpr bool operator==(const SuggestionTriggers&) const = default;

private:
    qint64 m_raw = 0;
};

class AppSettings final : public QObject {
    Q_OBJECT
public:
    static constexpr int recentModelLimit = 8;
    static inline const QString defaultModelKey = QStringLiteral("anthropic/claude-opus-5");

    // Reads every value from the store; writes nothing and does not touch the secret store.
    // The store outlives the settings. canPersistSecrets decides the default of rememberKeys.
    AppSettings(KeyValueStore& defaults, std::shared_ptr<SecretStore> secretStore, bool canPersistSecrets,
        QObject* parent = nullptr);

    Language myLanguage() const { return m_myLanguage; }
    Language theirLanguage() const { return m_theirLanguage; }
    TranscriptionBackend backend() const { return m_backend; }
    const QString& whisperModel() const { return m_whisperModel; }
    const QString& translationModelKey() const { return m_translationModelKey; }
    const QString& answerModelKey() const { return m_answerModelKey; }
    const QStringList& recentModelKeys() const { return m_recentModelKeys; }
    ReasoningEffort translationEffort() const { return m_translationEffort; }
    ReasoningEffort answerEffort() const { return m_answerEffort; }
    SuggestionTriggers suggestionTriggers() const { return m_suggestionTriggers; }
    bool useMaterials() const { return m_useMaterials; }
    bool livePartialTranslation() const { return m_livePartialTranslation; }
    bool requireConsent() const { return m_requireConsent; }
    // Language raw value -> the user's own wording of that language's consent script.
    const QMap<QString, QString>& customConsentScripts() const { return m_customConsentScripts; }
    bool rememberKeys() const { return m_rememberKeys; }
    const QMap<LLMProviderID, QString>& apiKeys() const { return m_apiKeys; }

    KeyValueStore& defaults() const { return m_defaults; }
    const std::shared_ptr<SecretStore>& secretStore() const { return m_secretStore; }
    bool canPersistSecrets() const { return m_canPersistSecrets; }

    void setMyLanguage(Language v);
    void setTheirLanguage(Language v);
    void setBackend(TranscriptionBackend v);
    void setWhisperModel(const QString& v);
    // Also puts a parsable key first among the recent keys.
    void setTranslationModelKey(const QString& v);
    void setAnswerModelKey(const QString& v);
    void setRecentModelKeys(const QStringList& v);
    void setTranslationEffort(ReasoningEffort v);
    void setAnswerEffort(ReasoningEffort v);
    void setSuggestionTriggers(SuggestionTriggers v);
    void setUseMaterials(bool v);
    void setLivePartialTranslation(bool v);
    void setRequireConsent(bool v);
    void setCustomConsentScripts(const QMap<QString, QString>& v);
    // Switching on writes the keys in memory to the secret store, switching off deletes the
    // stored ones; assigning the current value changes nothing (but still notifies).
    void setRememberKeys(bool v);

    // "<provider>/<model id>" -> the model; nothing for a key that does not parse.
    static std::optional<LLMModel> modelForKey(const QString& key);
    // Puts a parsable key first among the recent keys, keeping at most recentModelLimit.
    void noteRecentModelKey(const QString& key);

    void swapLanguages();
    bool languagesMatch() const { return m_myLanguage == m_theirLanguage; }

    // The user's wording for the language, trimmed, or the default script when there is none.
    QString consentScript(Language language) const;
    // Keeps the wording; a blank one or the default itself drops the override.
    void setConsentScript(const QString& text, Language language);

    // Sets the provider's key in memory, trimmed (an empty key stays as an empty entry), and
    // mirrors it into the secret store while keys are remembered.
    void setAPIKey(const QString& key, LLMProviderID provider);
    bool hasAPIKey(LLMProviderID provider) const;
    QList<LLMProviderID> providersWithKeys() const;

    // Fills the keys from the secret store when keys are remembered. The store is read on a
    // background thread; the keys are merged and the completion called on the GUI thread
    // afterwards. When keys are not remembered the completion runs at once, before returning.
    // A key the user sets while the read is under way is kept over the stored one.
    void loadRememberedKeys(std::function<void()> completion = {});

signals:
    // Before any published value changes.
    void objectWillChange();
    // After the value changed and was saved.
    void myLanguageChanged();
    void theirLanguageChanged();
    void backendChanged();
    void whisperModelChanged();
    void translationModelKeyChanged();
    void answerModelKeyChanged();
    void recentModelKeysChanged();
    void translationEffortChanged();
    void answerEffortChanged();
    void suggestionTriggersChanged();
    void useMaterialsChanged();
    void livePartialTranslationChanged();
    void requireConsentChanged();
    void customConsentScriptsChanged();
    void rememberKeysChanged();
    void apiKeysChanged();
    // The settings file could not be written; the value is kept in memory.
    void saveFailed(const QString& description);

private:
    template <class T, class Save> void assign(T& field, T value, void (AppSettings::*changed)(), Save save);
    void checkSaved(const Status& status);
    void assignAPIKey(LLMProviderID provider, const QString& key);

    KeyValueStore& m_defaults;
    std::shared_ptr<SecretStore> m_secretStore;
    bool m_canPersistSecrets;

    Language m_myLanguage;
    Language m_theirLanguage;
    TranscriptionBackend m_backend;
    QString m_whisperModel;
    QString m_translationModelKey;
    QString m_answerModelKey;
    QStringList m_recentModelKeys;
    ReasoningEffort m_translationEffort;
    ReasoningEffort m_answerEffort;
    SuggestionTriggers m_suggestionTriggers;
    bool m_useMaterials;
    bool m_livePartialTranslation;
    bool m_requireConsent;
    QMap<QString, QString> m_customConsentScripts;
    bool m_rememberKeys;
    QMap<LLMProviderID, QString> m_apiKeys;

    // Providers whose key the user set while a load of the stored keys was under way.
    QSet<LLMProviderID> m_keysSetDuringLoad;
    int m_loadsInFlight = 0;
};

} // namespace tolvaro
