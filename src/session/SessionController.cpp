#include "session/SessionController.h"

#include "audio/MicrophoneCapture.h"
#include "audio/SystemAudioCapture.h"
#include "catalogue/UIText.h"
#include "materials/MaterialStore.h"
#include "session/SessionInternals.h"
#include "transcription/SystemSpeechEngine.h"

namespace tolvaro {

SessionController::SessionController(AppSettings& settings, ModelCatalog& catalog,
    WhisperModelManager* whisperModels, MaterialStore* materials, Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_catalog(catalog)
    , m_whisperModels(whisperModels)
    , m_materials(materials)
    , m_deps(std::move(dependencies))
{
    if (!m_deps.systemAudio)
        m_deps.systemAudio = std::make_shared<SystemAudioCapture>();
    if (!m_deps.microphone)
        m_deps.microphone = std::make_shared<MicrophoneCapture>();
    if (!m_deps.makeSystemEngine)
        m_deps.makeSystemEngine = [] { return std::make_shared<SystemSpeechEngine>(); };
    if (!m_deps.makeWhisperEngine)
        m_deps.makeWhisperEngine = defaultWhisperEngineMaker();
    if (!m_deps.clock)
        m_deps.clock = Clock::system();
}

SessionController::~SessionController()
{
    // Nobody listens any more: no turn is closed and nothing new is asked. A start under way
    // continues nowhere (its continuations are bound to this object); each request cuts its
    // connections as it goes.
    abandonRun();
    for (const CapturePtr& capture : { m_deps.systemAudio, m_deps.microphone }) {
        capture->stop();
        capture->onAudio = nullptr;
        capture->onFailure = nullptr;
    }
    for (const EnginePtr& engine : { m_themEngine, m_meEngine }) {
        if (engine)
            engine->stop();
    }
}

const SuggestedAnswer* SessionController::latestSuggestion() const
{
    return m_suggestions.isEmpty() ? nullptr : &m_suggestions.constLast();
}

void SessionController::setErrorMessage(std::optional<QString> message)
{
    m_errorMessage = std::move(message);
    emit errorMessageChanged();
}

void SessionController::setState(State state)
{
    m_state = std::move(state);
    emit stateChanged();
}

void SessionController::setConsent(std::optional<ConsentRecord> consent)
{
    m_consent = std::move(consent);
    emit consentChanged();
}

QString SessionController::text(const UIText& entry) const
{
    return entry.text(m_settings.myLanguage());
}

} // namespace tolvaro
