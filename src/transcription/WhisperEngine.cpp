#include "transcription/WhisperEngine.h"

#include "catalogue/UIText.h"

#include <QTextBoundaryFinder>
#include <QThreadPool>

#include <atomic>
#include <map>
#include <mutex>
#include <stop_token>

namespace tolvaro {

using Event = VoiceActivityDetector::Event;

namespace {

constexpr std::size_t shortestTranscribedSamples = 6400; // 0.4 s: anything up to this is dropped
constexpr std::size_t samplesToFixLanguage = 16000; // one second

// The threads that make transcription calls: both sides' partial and final transcriptions can
// run at once. Each call spreads its numeric work over the recognizer's own worker pool, so
// these threads mostly wait. Never the capture thread, never the GUI thread. At exit the pool
// waits for a transcription still running (well under a second on the usual models).
QThreadPool& transcriptionThreads()
{
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(4);
        pool.setObjectName(QStringLiteral("whisper transcriptions"));
        return true;
    }();
    (void)configured;
    return pool;
}

whisper::DecodingOptions decodingOptions(std::optional<std::string> language)
{
    whisper::DecodingOptions options;
    options.task = whisper::Task::transcribe;
    options.detectLanguage = !language.has_value();
    options.language = std::move(language);
    options.temperature = 0.0f;
    options.temperatureIncrementOnFallback = 0.2f;
    options.temperatureFallbackCount = 5;
    options.sampleLength = 224;
    options.topK = 5;
    options.suppressBlank = false;
    options.suppressTokens.clear();
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    options.firstTokenLogProbThreshold = -1.5f;
    options.noSpeechThreshold = 0.6f;
    return options;
}

bool isSpaceOrTab(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

QString WhisperEngine::EngineError::description() const
{
    return QStringLiteral("The Whisper model has not finished loading yet.");
}

std::optional<QString> WhisperEngine::EngineError::localizedMessage(Language language) const
{
    return UIText::errorWhisperNotLoaded().text(language);
}

struct WhisperEngine::State : std::enable_shared_from_this<WhisperEngine::State> {
    // Guards the buffers, the detected languages, the recognizer and the callbacks.
    std::mutex lock;
    UpdateHandler onUpdate;
    FailureHandler onFailure;
    std::shared_ptr<const WhisperRecognizing> recognizer;
    std::vector<float> pendingSamples;
    std::vector<float> preRoll;
    std::map<int, std::string> resolvedLanguage;
    // Asked to stop by stop() and by the engine's end, then replaced: every transcription (and
    // a model load) started before is abandoned, those started after a new start() are not.
    std::stop_source running;

    // Capture thread only (reset by start and stop, which never overlap an append).
    VoiceActivityDetector detector;
    int segment = 0;

    Language language = Language::english;
    std::atomic<bool> isRunning { false };
    // Transcriptions running now. Partials are skipped while any runs; a counter, because a
    // final can run beside a partial and the first to finish must not clear the other's mark.
    std::atomic<int> transcribing { 0 };

    State()
    {
        detector.onEvent = [this](const Event& event) { handle(event); };
    }

    void clearBuffers()
    {
        std::lock_guard guard(lock);
        pendingSamples.clear();
        preRoll.clear();
        resolvedLanguage.clear();
    }

    void append(std::vector<float> samples)
    {
        {
            std::lock_guard guard(lock);
            if (detector.isSpeaking()) {
                pendingSamples.insert(pendingSamples.end(), samples.begin(), samples.end());
            } else {
                preRoll.insert(preRoll.end(), samples.begin(), samples.end());
                if (preRoll.size() > static_cast<std::size_t>(preRollSampleCount))
                    preRoll.erase(preRoll.begin(), preRoll.end() - preRollSampleCount);
            }
        }
        detector.process(samples);
    }

    void handle(const Event& event)
    {
        switch (event.kind) {
        case Event::Kind::speechStarted: {
            ++segment;
            std::lock_guard guard(lock);
            pendingSamples = std::move(preRoll);
            preRoll.clear();
            break;
        }
        case Event::Kind::speechContinuing: {
            if (transcribing.load() > 0)
                return;
            std::vector<float> copy;
            {
                std::lock_guard guard(lock);
                copy = pendingSamples;
            }
            transcribe(std::move(copy), segment, false);
            break;
        }
        case Event::Kind::speechEnded: {
            std::vector<float> taken;
            {
                std::lock_guard guard(lock);
                taken = std::move(pendingSamples);
                pendingSamples.clear();
            }
            if (event.duration() > 0 && !taken.empty())
                transcribe(std::move(taken), segment, true);
            break;
        }
        }
    }

    void transcribe(std::vector<float> samples, int segmentNumber, bool isFinal)
    {
        std::shared_ptr<const WhisperRecognizing> loaded;
        std::stop_token stop;
        {
            std::lock_guard guard(lock);
            loaded = recognizer;
            stop = running.get_token();
        }
        if (!loaded || samples.size() <= shortestTranscribedSamples)
            return;
        transcribing.fetch_add(1);
        std::weak_ptr<State> weak = weak_from_this();
        transcriptionThreads().start(
            [weak, loaded, samples = std::move(samples), segmentNumber, isFinal, stop = std::move(stop)] {
                run(weak, *loaded, samples, segmentNumber, isFinal, stop);
            });
    }

    // Abandons the transcriptions started so far.
    void abandonTranscriptions()
    {
        std::lock_guard guard(lock);
        running.request_stop();
        running = std::stop_source();
    }

    // One transcription, on a transcription thread. The engine is not kept alive while the
    // recognizer works: an engine destroyed meanwhile gets no report. Nor does one stopped
    // meanwhile: the recognizer gives up on the samples, and nothing is reported of them.
    static void run(const std::weak_ptr<State>& weak, const WhisperRecognizing& recognizer,
        const std::vector<float>& samples, int segmentNumber, bool isFinal, const std::stop_token& stop)
    {
        if (stop.stop_requested())
            return finish(weak);
        std::optional<std::string> language;
        {
            const auto state = weak.lock();
            if (!state)
                return;
            std::lock_guard guard(state->lock);
            const auto it = state->resolvedLanguage.find(segmentNumber);
            if (it != state->resolvedLanguage.end())
                language = it->second;
        }

        auto results = recognizer.transcribe(samples, decodingOptions(language), stop);

        const auto state = weak.lock();
        if (!state)
            return;
        if (stop.stop_requested()) {
            // Abandoned: neither its text nor the recognizer's `cancelled` is news to anyone.
        } else if (results.ok()) {
            const auto& list = results.value();
            if (!language && samples.size() >= samplesToFixLanguage && !list.empty()) {
                std::lock_guard guard(state->lock);
                state->resolvedLanguage[segmentNumber] = list.front().language;
            }
            QStringList texts;
            for (const auto& r : list)
                texts.append(QString::fromStdString(r.text));
            const QString text = texts.join(QLatin1Char(' ')).trimmed();
            UpdateHandler report;
            {
                std::lock_guard guard(state->lock);
                report = state->onUpdate;
            }
            if (!text.isEmpty() && !isBracketedAnnotation(text) && report)
                report(TranscriptUpdate { segmentNumber, text, isFinal });
        } else {
            FailureHandler report;
            {
                std::lock_guard guard(state->lock);
                report = state->onFailure;
            }
            if (report)
                report(results.error());
        }
        state->transcribing.fetch_sub(1);
    }

    static void finish(const std::weak_ptr<State>& weak)
    {
        if (const auto state = weak.lock())
            state->transcribing.fetch_sub(1);
    }
};

WhisperEngine::WhisperEngine(std::optional<QString> modelName, std::optional<QString> modelFolder,
    std::shared_ptr<WhisperRecognizerSource> source)
    : m_modelName(modelName && !modelName->isEmpty() ? modelName : std::nullopt)
    , m_modelFolder(modelFolder && !modelFolder->isEmpty() ? modelFolder : std::nullopt)
    , m_source(source ? std::move(source) : SharedWhisperModels::instance())
    , m_state(std::make_shared<State>())
{
}

WhisperEngine::~WhisperEngine()
{
    m_state->isRunning = false;
    m_state->abandonTranscriptions();
}

void WhisperEngine::setOnUpdate(UpdateHandler handler)
{
    std::lock_guard guard(m_state->lock);
    m_state->onUpdate = std::move(handler);
}

void WhisperEngine::setOnFailure(FailureHandler handler)
{
    std::lock_guard guard(m_state->lock);
    m_state->onFailure = std::move(handler);
}

Status WhisperEngine::prepare()
{
    std::stop_token stop;
    {
        std::lock_guard guard(m_state->lock);
        if (m_state->recognizer)
            return {};
        stop = m_state->running.get_token();
    }
    // No download from here: the session always passes the folder of an installed model. A
    // stop() meanwhile gives the load up.
    auto loaded = m_source->load(m_modelName.value_or(QString()), m_modelFolder.value_or(QString()), stop);
    if (!loaded.ok())
        return loaded.error();
    std::lock_guard guard(m_state->lock);
    m_state->recognizer = std::move(loaded.value());
    return {};
}

Status WhisperEngine::start(Language language)
{
    {
        std::lock_guard guard(m_state->lock);
        if (!m_state->recognizer)
            return makeError<EngineError>(EngineError::notLoaded());
    }
    m_state->language = language;
    m_state->isRunning = true;
    m_state->detector.reset();
    m_state->clearBuffers();
    return {};
}

void WhisperEngine::append(const PcmBuffer& buffer)
{
    if (!m_state->isRunning)
        return;
    std::vector<float> s = samples(buffer);
    if (s.empty())
        return;
    m_state->append(std::move(s));
}

void WhisperEngine::stop()
{
    m_state->isRunning = false;
    m_state->abandonTranscriptions();
    m_state->detector.reset();
    m_state->clearBuffers();
}

bool WhisperEngine::waitForTranscriptions(int ms)
{
    return transcriptionThreads().waitForDone(ms);
}

bool WhisperEngine::isBracketedAnnotation(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text.at(begin)))
        ++begin;
    while (end > begin && isSpaceOrTab(text.at(end - 1)))
        --end;
    const QString trimmed = text.mid(begin, end - begin);

    // Characters as the user sees them (grapheme clusters).
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    QStringList clusters;
    qsizetype from = 0;
    while (graphemes.toNextBoundary() != -1) {
        clusters.append(trimmed.mid(from, graphemes.position() - from));
        from = graphemes.position();
    }
    if (clusters.size() < 3)
        return false;
    static const std::pair<QString, QString> pairs[] = {
        { QStringLiteral("*"), QStringLiteral("*") },
        { QStringLiteral("["), QStringLiteral("]") },
        { QStringLiteral("("), QStringLiteral(")") },
        { QStringLiteral("\uFF08"), QStringLiteral("\uFF09") },
        { QStringLiteral("\u3010"), QStringLiteral("\u3011") },
    };
    for (const auto& [open, close] : pairs) {
        if (clusters.front() == open && clusters.back() == close)
            return true;
    }
    return false;
}

} // namespace tolvaro
