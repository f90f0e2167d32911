#pragma once

// The live session: consent, start and stop, the transcript of both sides of the call, the
// translation of every turn, suggested replies and phrasings, and the error banner's text.
// Everything a user sees during a call passes through here.
//
// Threads. Every member runs on the GUI thread and every published value changes there only.
// Three things happen elsewhere:
// - Audio: each capture calls its onAudio on its own sound-server thread; the route goes
//   straight to the engine of that side (through a weak pointer, so stop() can drop the engine
//   while a buffer is on its way) and, for the system side, into the session's bleed gate. The
//   routes never touch the controller.
// - Engine updates and failures, and capture failures, are posted to the GUI thread as queued
//   calls tagged with the engine (or session) that produced them; a call whose engine is no
//   longer attached changes nothing.
// - The blocking steps of a start (the engines' prepare() and start(), the captures' start())
//   run on the thread pool and continue on the GUI thread. Each start carries a generation: a
//   start that was stopped meanwhile goes no further, cleans up what it made and never reaches
//   listening. Nothing on the GUI thread waits on the sound server, a model load or the network.
//
// Requests. Each turn has at most one translation request; the current reply or phrasing is one
// request shared by both kinds; one request translates an error message. A request that is
// cancelled or replaced never writes again. Stop cancels the translations of partial turns and
// lets those of final turns run to their end.
//
// Published values and their signals: state (stateChanged), utterances (utteranceAppended,
// utteranceChanged, utterancesReset), suggestions (suggestionAppended, suggestionChanged,
// suggestionsReset), errorMessage (errorMessageChanged), consent (consentChanged). Read the
// lists through the references given; a copy kept by a view makes the next change copy the
// whole list.

#include "materials/Retrieval.h"
#include "model/AppSettings.h"
#include "model/Clock.h"
#include "model/Consent.h"
#include "model/Conversation.h"
#include "model/Error.h"
#include "model/LLMTypes.h"
#include "transcription/TranscriptionEngine.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tolvaro {

class AudioCapture;
class LLMProviding;
class LLMStream;
class MaterialStore;
class ModelCatalog;
class ModelSlotStatus;
class WhisperModelManager;
struct UIText;

// One line of the conversation given to the reply model.
struct ConversationLine {
    Speaker speaker = Speaker::them;
    QString text;
    bool operator==(const ConversationLine&) const = default;
};

class SessionController final : public QObject {
    Q_OBJECT
public:
    class State {
    public:
        enum class Kind { preparing, idle, awaitingConsent, listening };

        static State preparing(QString statusText) { return State(Kind::preparing, std::move(statusText)); }
        static State idle() { return State(Kind::idle, {}); }
        static State awaitingConsent() { return State(Kind::awaitingConsent, {}); }
        static State listening() { return State(Kind::listening, {}); }

        Kind kind() const { return m_kind; }
        bool is(Kind kind) const { return m_kind == kind; }
        // The status line shown while preparing, in the interface language; empty otherwise.
        const QString& statusText() const { return m_statusText; }

        bool operator==(const State&) const = default;

    private:
        State(Kind kind, QString text)
            : m_kind(kind)
            , m_statusText(std::move(text))
        {
        }
        Kind m_kind;
        QString m_statusText;
    };

    // A session cannot be set up.
    class SetupError final : public Error {
    public:
        enum class Kind { whisperNotDownloaded };
        explicit SetupError(Kind kind = Kind::whisperNotDownloaded)
            : m_kind(kind)
        {
        }
        Kind kind() const { return m_kind; }
        QString description() const override;
        std::optional<QString> localizedMessage(Language language) const override;

    private:
        Kind m_kind;
    };

    using EnginePtr = std::shared_ptr<TranscriptionEngine>;
    using CapturePtr = std::shared_ptr<AudioCapture>;

    // What the application leaves to the defaults and tests replace. Every member left empty
    // gets the real thing: the PulseAudio captures, the system recognizer and Whisper engines,
    // the computer's clock.
    struct Dependencies {
        CapturePtr systemAudio;
        CapturePtr microphone;
        // A new engine on the system recognizer.
        std::function<EnginePtr()> makeSystemEngine;
        // A new Whisper engine for a downloaded model, or the error that prevents it.
        std::function<Result<EnginePtr>(const QString& modelName, const QString& modelFolder)>
            makeWhisperEngine;
        std::shared_ptr<const Clock> clock;
    };

    static constexpr int suggestionHistoryLimit = 20;
    static constexpr int answerContextTurns = 8;
    static constexpr double partialTranslationInterval = 2.0;
    static constexpr double suggestionWriteInterval = 0.1;
    static constexpr qint64 translationMaxTokens = 600;
    static constexpr qint64 replyMaxTokens = 900;
    static constexpr int retrievalLimit = 4;
    static constexpr double retrievalMinScore = 0.05;

    // The application's own stores, which outlive the controller. Without the Whisper model
    // manager no Whisper model counts as downloaded; without the material store no document is
    // attached.
    SessionController(AppSettings& settings, ModelCatalog& catalog, WhisperModelManager* whisperModels,
        MaterialStore* materials, Dependencies dependencies = {}, QObject* parent = nullptr);
    ~SessionController() override;

    // Published values.
    const State& state() const { return m_state; }
    const QList<Utterance>& utterances() const { return m_utterances; }
    const QList<SuggestedAnswer>& suggestions() const { return m_suggestions; }
    // The last suggestion, or nullptr; valid until the suggestions change.
    const SuggestedAnswer* latestSuggestion() const;
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    // The error banner's dismiss button sets nothing.
    void setErrorMessage(std::optional<QString> message);
    const std::optional<ConsentRecord>& consent() const { return m_consent; }

    // Start: acts only while idle. A model slot or recognizer model that cannot serve is shown
    // in the banner and the session stays idle; otherwise the session begins at once, or first
    // awaits the other side's consent when that is required and not yet given.
    void start();
    // The consent card's Yes and No; they act only while awaiting consent. Yes records the
    // agreement and begins the session; No records the refusal and returns to idle with a note.
    void recordConsent(ConsentRecord::Outcome outcome, const QString& scriptShown);
    // The consent card's Not yet, or the card closed: back to idle, only while awaiting consent.
    void postponeConsent();
    // The start-up sequence, without the checks and the consent gate. Acts while idle or
    // awaiting consent.
    void beginSession();
    // Ends captures, engines and running requests (final-turn translations run on), closes the
    // open turns and returns to idle. Allowed in every state.
    void stop();
    // Empties the transcript and the suggestions; while idle also forgets the consent answer.
    void clearTranscript();
    // Empties the suggestions and cancels the running reply or phrasing.
    void clearSuggestions();

    // Drafts a reply to the turn, by default to the other side's last final turn.
    void draftReply(std::optional<QString> turn = std::nullopt);
    // Phrases one of the user's turns in the other side's language.
    void requestPhrasing(const QString& text);

    // Shows an error in the banner: its catalogue text in the user's language, or its English
    // text, replaced by a translation once the translation model has made one.
    void report(const ErrorPtr& error);
    // The English text of an error, as a suggestion's failure line shows it.
    static QString errorText(const ErrorPtr& error);

    // What one engine update becomes on the GUI thread: the update of a speaker's speech segment
    // revises that speaker's open turn, opens a new turn, or is dropped as stale.
    void handleUpdate(int segment, const QString& text, bool isFinal, Speaker speaker);

    // The last final, non-blank turns given to the reply model, oldest first.
    QList<ConversationLine> recentContext() const;
    // The document cards and the best passages for a reply to the turn, or none when the
    // materials are not used.
    ReplyContext retrievalForReply(const QString& turn) const;

signals:
    void stateChanged();
    void utteranceAppended(int index);
    void utteranceChanged(int index);
    // The list was emptied or replaced.
    void utterancesReset();
    void suggestionAppended(int index);
    void suggestionChanged(int index);
    // Entries were removed (cleared, the oldest dropped, empty ones dropped).
    void suggestionsReset();
    void errorMessageChanged();
    void consentChanged();

private:
    struct Request;
    struct StartRun;
    struct Client {
        LLMProviding* client = nullptr;
        QString model;
    };

    void setState(State state);
    void setConsent(std::optional<ConsentRecord> consent);
    // An interface text in the user's language.
    QString text(const UIText& entry) const;

    // Lifecycle.
    std::optional<QString> setupProblem() const;
    static std::optional<QString> englishOnlyModelProblem(
        const QString& model, QSet<Language> languages, Language language);
    bool consentSatisfied() const;
    bool isCurrent(const std::shared_ptr<StartRun>& run) const;
    void makeEngines(const std::shared_ptr<StartRun>& run);
    void startEngines(const std::shared_ptr<StartRun>& run);
    void startCapture(
        const std::shared_ptr<StartRun>& run, const CapturePtr& capture, std::function<void()> then);
    void failStart(const std::shared_ptr<StartRun>& run, const ErrorPtr& error);
    // Forgets the start under way, giving up its engines' model loads.
    void abandonRun();
    void attachEngine(const EnginePtr& engine, Speaker speaker);
    void wireAudio(const std::shared_ptr<StartRun>& run);
    void handleEngineUpdate(quint64 tag, Speaker speaker, const TranscriptUpdate& update);
    void handleEngineFailure(quint64 tag, Speaker speaker, const ErrorPtr& error);
    void handleCaptureFailure(quint64 session, const ErrorPtr& error);

    // Engines.
    Result<EnginePtr> makeEngine() const;
    std::optional<QString> installedWhisperFolder(const QString& name) const;
    static std::function<Result<EnginePtr>(const QString&, const QString&)> defaultWhisperEngineMaker();

    // Assembly.
    void finalizeOpenUtterance(Speaker speaker, bool triggers);
    QUuid startUtterance(Speaker speaker, int segment);
    bool isRevisionOfOpen(const QUuid& id, const QString& text) const;
    qsizetype indexOf(const QUuid& id) const;
    void writeUtterance(const QUuid& id, const std::function<void(Utterance&)>& change);

    // Translation.
    std::optional<Client> resolveClient(const ModelSlotStatus& status) const;
    void translate(const QUuid& id, const QString& text, Speaker speaker, bool isFinal);
    void translationEnded(const std::shared_ptr<Request>& task);
    void cancelTranslations(bool keepFinal);

    // Replies and phrasings.
    void afterTheirFinalTurn(const QString& text);
    void afterMyFinalTurn(const QString& text);
    QUuid newSuggestion(SuggestedAnswer::Kind kind, const QString& prompt);
    void addSuggestion(const SuggestedAnswer& suggestion);
    void startAnswerTask(const QUuid& id, LLMProviding& client, const LLMRequest& request, bool isReply);
    // Cancels the running reply or phrasing; its card keeps its text, marked interrupted.
    void interruptAnswer();
    qsizetype suggestionIndex(const QUuid& id) const;
    void writeSuggestion(const QUuid& id, const std::function<void(SuggestedAnswer&)>& change);

    // Errors.
    void showTranslatedMessage(const QString& english);

    AppSettings& m_settings;
    ModelCatalog& m_catalog;
    WhisperModelManager* m_whisperModels;
    QPointer<MaterialStore> m_materials;
    Dependencies m_deps;

    State m_state = State::idle();
    QList<Utterance> m_utterances;
    QHash<QUuid, qsizetype> m_utteranceIndex;
    QList<SuggestedAnswer> m_suggestions;
    std::optional<QString> m_errorMessage;
    std::optional<ConsentRecord> m_consent;

    // Session.
    // The start under way; a start whose run is no longer this one was stopped meanwhile.
    std::shared_ptr<StartRun> m_run;
    quint64 m_generation = 0;
    EnginePtr m_themEngine;
    EnginePtr m_meEngine;
    // The tag of the engine attached for each speaker; updates of any other tag are dropped.
    std::map<Speaker, quint64> m_engineTags;
    quint64 m_nextEngineTag = 0;
    // The start whose captures are wired; failures of other captures are late ones.
    quint64 m_captureSession = 0;

    // Assembly bookkeeping, per speaker.
    struct OpenTurn {
        int segment = 0;
        QUuid id;
    };
    std::map<Speaker, OpenTurn> m_openUtterance;
    std::map<Speaker, int> m_latestSegment;
    std::map<Speaker, Clock::SteadyTime> m_lastPartialTranslationAt;

    // Requests.
    QHash<QUuid, std::shared_ptr<Request>> m_translationTasks;
    std::shared_ptr<Request> m_answerTask;
    std::shared_ptr<Request> m_messageTranslationTask;
    QHash<QString, QString> m_translatedMessages;
};

} // namespace tolvaro
