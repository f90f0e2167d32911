// Starting and stopping a session: the setup checks, the consent gate, the start-up sequence
// with its status texts, wiring the engines and the audio, stopping and clearing.

#include "session/SessionController.h"

#include "audio/AudioCapture.h"
#include "audio/SpeakerBleedGate.h"
#include "catalogue/Format.h"
#include "catalogue/UIText.h"
#include "materials/MaterialStore.h"
#include "providers/ModelSlotStatus.h"
#include "session/SessionInternals.h"
#include "transcription/WhisperModelManager.h"

#include <QSet>

#include <algorithm>

namespace tolvaro {

namespace {

std::optional<QString> slotProblem(const ModelSlotStatus& status, bool isAnswer, Language language)
{
    switch (status.kind()) {
    case ModelSlotStatus::Kind::ready:
        return std::nullopt;
    case ModelSlotStatus::Kind::missingKey: {
        const UIText& entry
            = isAnswer ? UIText::setupReplyModelNoKey() : UIText::setupTranslationModelNoKey();
        return formatText(entry.text(language), { displayName(status.provider()) });
    }
    case ModelSlotStatus::Kind::unset:
        return (isAnswer ? UIText::setupReplyModelUnset() : UIText::setupTranslationModelUnset())
            .text(language);
    }
    return std::nullopt;
}

} // namespace

QString SessionController::SetupError::description() const
{
    return QStringLiteral(
        "No Whisper model has been downloaded yet. Open Settings › Transcription and download "
        "one, or switch to the PocketSphinx on-device engine.");
}

std::optional<QString> SessionController::SetupError::localizedMessage(Language language) const
{
    return UIText::errorWhisperNotDownloaded().text(language);
}

std::optional<QString> SessionController::englishOnlyModelProblem(
    const QString& model, QSet<Language> languages, Language language)
{
    languages.remove(Language::english);
    if (languages.isEmpty() || !WhisperModelManager::isEnglishOnly(model))
        return std::nullopt;
    QStringList names;
    for (Language l : languages)
        names.append(nativeName(l));
    std::sort(names.begin(), names.end());
    return formatText(
        UIText::setupEnglishOnlyWhisperModel().text(language), { model, names.join(QStringLiteral(", ")) });
}

std::optional<QString> SessionController::setupProblem() const
{
    const Language language = m_settings.myLanguage();
    if (auto p = slotProblem(translationSlotStatus(m_settings), false, language))
        return p;
    if (auto p = slotProblem(answerSlotStatus(m_settings), true, language))
        return p;
    if (m_settings.backend() == TranscriptionBackend::whisper)
        return englishOnlyModelProblem(
            m_settings.whisperModel(), { m_settings.myLanguage(), m_settings.theirLanguage() }, language);
    return std::nullopt;
}

bool SessionController::consentSatisfied() const
{
    return !m_settings.requireConsent()
        || (m_consent && m_consent->outcome == ConsentRecord::Outcome::agreed);
}

void SessionController::start()
{
    if (!m_state.is(State::Kind::idle))
        return;
    const std::optional<QString> problem = setupProblem();
    setErrorMessage(problem);
    if (problem)
        return;
    if (consentSatisfied())
        beginSession();
    else
        setState(State::awaitingConsent());
}

void SessionController::recordConsent(ConsentRecord::Outcome outcome, const QString& scriptShown)
{
    // A card left over from an earlier question must not start or stop anything.
    if (!m_state.is(State::Kind::awaitingConsent))
        return;
    setConsent(ConsentRecord { outcome, m_deps.clock->now(), scriptShown });
    if (outcome == ConsentRecord::Outcome::declined) {
        setState(State::idle());
        setErrorMessage(text(UIText::consentDeclinedMessage()));
    } else {
        beginSession();
    }
}

void SessionController::postponeConsent()
{
    if (m_state.is(State::Kind::awaitingConsent))
        setState(State::idle());
}

void SessionController::beginSession()
{
    if (!m_state.is(State::Kind::idle) && !m_state.is(State::Kind::awaitingConsent))
        return;
    auto run = std::make_shared<StartRun>();
    run->generation = ++m_generation;
    m_run = run;
    setState(State::preparing(text(UIText::preparingStartingUp())));
    // The steps run as a task of their own, so that the first status text is shown first.
    QMetaObject::invokeMethod(
        this,
        [this, run] {
            if (!isCurrent(run))
                return;
            // An index file still being read may hold documents: refresh() waits for it.
            if (m_materials && (m_materials->isLoading() || !m_materials->materials().isEmpty())) {
                setState(State::preparing(text(UIText::preparingCheckingMaterials())));
                m_materials->refresh().then(this, [this, run] { makeEngines(run); });
            } else {
                makeEngines(run);
            }
        },
        Qt::QueuedConnection);
}

bool SessionController::isCurrent(const std::shared_ptr<StartRun>& run) const
{
    return run && m_run == run;
}

Result<SessionController::EnginePtr> SessionController::makeEngine() const
{
    if (m_settings.backend() == TranscriptionBackend::systemSpeech)
        return m_deps.makeSystemEngine();
    const QString model = m_settings.whisperModel();
    const std::optional<QString> folder = installedWhisperFolder(model);
    if (!folder)
        return makeError<SetupError>(SetupError::Kind::whisperNotDownloaded);
    return m_deps.makeWhisperEngine(model, *folder);
}

void SessionController::makeEngines(const std::shared_ptr<StartRun>& run)
{
    if (!isCurrent(run))
        return;
    Result<EnginePtr> them = makeEngine();
    if (!them)
        return failStart(run, them.error());
    Result<EnginePtr> me = makeEngine();
    if (!me)
        return failStart(run, me.error());
    run->them = std::move(them.value());
    run->me = std::move(me.value());
    setState(State::preparing(text(UIText::preparingLoadingModel())));
    run->preparing = true;
    runOffGuiThread(
        this,
        [them = run->them, me = run->me]() -> Status {
            if (Status s = them->prepare(); !s)
                return s;
            return me->prepare();
        },
        [this, run](Status prepared) {
            run->preparing = false;
            if (!isCurrent(run))
                return; // Stopped meanwhile: the engines were never started and just go.
            if (!prepared)
                return failStart(run, prepared.error());
            startEngines(run);
        });
}

void SessionController::startEngines(const std::shared_ptr<StartRun>& run)
{
    setState(State::preparing(text(UIText::preparingRequestingAudio())));
    attachEngine(run->them, Speaker::them);
    attachEngine(run->me, Speaker::me);
    struct Started {
        Status status;
        bool them = false;
        bool me = false;
    };
    runOffGuiThread(
        this,
        [them = run->them, me = run->me, theirs = m_settings.theirLanguage(),
            mine = m_settings.myLanguage()] {
            Started started;
            started.status = them->start(theirs);
            started.them = started.status.ok();
            if (started.them) {
                started.status = me->start(mine);
                started.me = started.status.ok();
            }
            return started;
        },
        [this, run](const Started& started) {
            const bool current = isCurrent(run);
            if (!current || !started.status) {
                // What this start began is stopped here; Stop could not reach it while it ran.
                if (started.them)
                    run->them->stop();
                if (started.me)
                    run->me->stop();
                if (!current)
                    return;
                return failStart(run, started.status.error());
            }
            m_themEngine = std::move(run->them);
            m_meEngine = std::move(run->me);
            wireAudio(run);
            startCapture(run, m_deps.systemAudio, [this, run] {
                startCapture(run, m_deps.microphone, [this, run] {
                    m_run.reset();
                    setState(State::listening());
                });
            });
        });
}

void SessionController::startCapture(
    const std::shared_ptr<StartRun>& run, const CapturePtr& capture, std::function<void()> then)
{
    runOffGuiThread(
        this, [capture] { return capture->start(); },
        [this, run, then = std::move(then)](Status started) {
            if (!isCurrent(run))
                return; // Stop has stopped the capture, or abandoned its start.
            if (!started)
                return failStart(run, started.error());
            then();
        });
}

void SessionController::failStart(const std::shared_ptr<StartRun>& run, const ErrorPtr& error)
{
    if (m_run == run)
        m_run.reset();
    report(error);
    stop();
}

void SessionController::attachEngine(const EnginePtr& engine, Speaker speaker)
{
    m_openUtterance.erase(speaker);
    m_latestSegment.erase(speaker);
    const quint64 tag = ++m_nextEngineTag;
    m_engineTags[speaker] = tag;
    QPointer<SessionController> self(this);
    engine->setOnUpdate([self, tag, speaker](const TranscriptUpdate& update) {
        postToGuiThread([self, tag, speaker, update] {
            if (self)
                self->handleEngineUpdate(tag, speaker, update);
        });
    });
    engine->setOnFailure([self, tag, speaker](const ErrorPtr& error) {
        postToGuiThread([self, tag, speaker, error] {
            if (self)
                self->handleEngineFailure(tag, speaker, error);
        });
    });
}

void SessionController::wireAudio(const std::shared_ptr<StartRun>& run)
{
    // A new gate for every session, shared by its two routes only.
    auto gate = std::make_shared<SpeakerBleedGate>();
    auto clock = m_deps.clock;
    std::weak_ptr<TranscriptionEngine> them = m_themEngine;
    std::weak_ptr<TranscriptionEngine> me = m_meEngine;
    m_captureSession = run->generation;
    const quint64 session = run->generation;
    QPointer<SessionController> self(this);
    auto onFailure = [self, session](const ErrorPtr& error) {
        postToGuiThread([self, session, error] {
            if (self)
                self->handleCaptureFailure(session, error);
        });
    };
    m_deps.systemAudio->onAudio = [gate, clock, them](const PcmBufferPtr& buffer) {
        if (!buffer)
            return;
        gate->noteOutput(*buffer, clock->steadyNow());
        if (const EnginePtr engine = them.lock())
            engine->append(*buffer);
    };
    m_deps.systemAudio->onFailure = onFailure;
    m_deps.microphone->onAudio = [gate, clock, me](const PcmBufferPtr& buffer) {
        if (!buffer)
            return;
        // The other side's voice leaking from the speakers is not the user's; the silenced
        // buffer still goes in, so the engine's timeline keeps running.
        if (gate->isAudible(clock->steadyNow()))
            silence(*buffer);
        if (const EnginePtr engine = me.lock())
            engine->append(*buffer);
    };
    m_deps.microphone->onFailure = onFailure;
}

void SessionController::handleEngineUpdate(quint64 tag, Speaker speaker, const TranscriptUpdate& update)
{
    const auto attached = m_engineTags.find(speaker);
    if (attached == m_engineTags.end() || attached->second != tag)
        return; // An engine that was dropped, or one of an earlier session.
    handleUpdate(update.segment, update.text, update.isFinal, speaker);
}

void SessionController::handleEngineFailure(quint64 tag, Speaker speaker, const ErrorPtr& error)
{
    const auto attached = m_engineTags.find(speaker);
    if (attached == m_engineTags.end() || attached->second != tag)
        return;
    report(error); // The session goes on.
}

void SessionController::handleCaptureFailure(quint64 session, const ErrorPtr& error)
{
    if (session != m_captureSession)
        return;
    report(error);
    stop();
}

void SessionController::abandonRun()
{
    // Engines still loading their models are told to stop, so that a load no one waits for is
    // given up; they were never started.
    if (m_run && m_run->preparing) {
        m_run->them->stop();
        m_run->me->stop();
    }
    m_run.reset();
}

void SessionController::stop()
{
    abandonRun();
    m_captureSession = 0;
    m_deps.systemAudio->stop();
    m_deps.microphone->stop();
    m_engineTags.clear();
    for (EnginePtr* engine : { &m_themEngine, &m_meEngine }) {
        if (*engine)
            (*engine)->stop();
        engine->reset();
    }
    cancelTranslations(true);
    interruptAnswer();
    finalizeOpenUtterance(Speaker::them, false);
    finalizeOpenUtterance(Speaker::me, false);
    m_lastPartialTranslationAt.clear();
    setState(State::idle());
}

void SessionController::clearTranscript()
{
    cancelTranslations(false);
    m_openUtterance.clear();
    m_latestSegment.clear();
    m_utterances.clear();
    m_utteranceIndex.clear();
    emit utterancesReset();
    m_suggestions.clear();
    emit suggestionsReset();
    if (m_state.is(State::Kind::idle))
        setConsent(std::nullopt);
}

void SessionController::clearSuggestions()
{
    if (m_answerTask)
        m_answerTask->cancel();
    m_answerTask.reset();
    m_suggestions.clear();
    emit suggestionsReset();
}

} // namespace tolvaro
