#include "platform/speech/PocketSphinxRecognizer.h"

#include "platform/speech/PocketSphinxDecoder.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace tolvaro {

namespace {

// Decoding pieces: small enough that a cancel is noticed quickly.
constexpr std::size_t kPieceSamples = 1600; // 0.1 s
// Audio between two looks at the partial hypothesis.
constexpr std::size_t kPartialEverySamples = 3200; // 0.2 s

// Workers live as long as their recognizer, so they get threads of their own rather than the
// shared pool's. The pool is never destroyed: waiting for a worker at exit must not hang it.
QThreadPool& workerPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(256);
        return p;
    }();
    return *pool;
}

// Results go to the GUI thread, one queued call each, in the order they were made.
void deliver(
    const SpeechResultHandler& handler, std::optional<SpeechRecognitionResult> result, ErrorPtr error)
{
    auto call = [handler, result = std::move(result), error = std::move(error)] { handler(result, error); };
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
    else
        call();
}

} // namespace

class PocketSphinxTask final : public SpeechRecognitionTask {
public:
    PocketSphinxTask(std::shared_ptr<SpeechAudioBufferRecognitionRequest> request,
        SpeechResultHandler handler, std::weak_ptr<PocketSphinxRecognizer::Worker> worker)
        : request(std::move(request))
        , handler(std::move(handler))
        , worker(std::move(worker))
    {
    }
    void cancel() override;

    const std::shared_ptr<SpeechAudioBufferRecognitionRequest> request;
    const SpeechResultHandler handler;
    const std::weak_ptr<PocketSphinxRecognizer::Worker> worker;
    std::atomic<bool> cancelled = false;
    // Worker thread only.
    bool started = false;
    QString lastPartial;
    std::size_t sincePartial = 0;
};

struct PocketSphinxRecognizer::Worker {
    QString locale;
    SpeechModelFiles files;
    bool trustedModel = false;

    std::mutex mutex;
    std::condition_variable wakeUpCondition;
    std::uint64_t wakeUps = 0;
    std::atomic<bool> quit = false;
    std::deque<std::shared_ptr<PocketSphinxTask>> tasks;
    std::atomic<bool> loadFailed = false;
    bool loadFinished = false;
    // Wake-ups the worker has taken up; equal to wakeUps while it waits with nothing to do.
    std::uint64_t seen = 0;
    bool waiting = false;

    // Worker thread only.
    std::unique_ptr<PocketSphinxDecoder> decoder;
    ErrorPtr loadError;
    std::vector<float> audio;

    void wakeUp()
    {
        {
            std::lock_guard lock(mutex);
            ++wakeUps;
        }
        wakeUpCondition.notify_all();
    }

    void run()
    {
        auto loaded = PocketSphinxDecoder::load(files, trustedModel);
        if (loaded) {
            decoder = std::move(loaded.value());
        } else {
            loadError = makeError<SpeechRecognizerError>(
                SpeechRecognizerError::Kind::modelUnusable, locale, loaded.error()->description());
            loadFailed = true;
        }
        {
            std::lock_guard lock(mutex);
            loadFinished = true;
        }
        wakeUpCondition.notify_all();
        for (;;) {
            {
                std::unique_lock lock(mutex);
                waiting = true;
                wakeUpCondition.notify_all();
                wakeUpCondition.wait(lock, [&] { return quit || wakeUps != seen; });
                waiting = false;
                if (quit)
                    break;
                seen = wakeUps;
            }
            drain();
        }
        decoder.reset();
    }

    std::shared_ptr<PocketSphinxTask> front()
    {
        std::lock_guard lock(mutex);
        return tasks.empty() ? nullptr : tasks.front();
    }

    void finish(const std::shared_ptr<PocketSphinxTask>& task, std::optional<SpeechRecognitionResult> result,
        ErrorPtr error)
    {
        deliver(task->handler, std::move(result), std::move(error));
        std::lock_guard lock(mutex);
        if (!tasks.empty() && tasks.front() == task)
            tasks.pop_front();
    }

    ErrorPtr failure(SpeechRecognizerError::Kind kind) const
    {
        return makeError<SpeechRecognizerError>(kind, locale);
    }

    // Works on the queue until the front task waits for audio (or the queue is empty).
    void drain()
    {
        while (std::shared_ptr<PocketSphinxTask> task = front()) {
            if (quit)
                return;
            if (!decoder) {
                finish(task, std::nullopt, loadError);
                continue;
            }
            if (task->cancelled) {
                if (task->started)
                    decoder->endUtterance();
                finish(task, std::nullopt, failure(SpeechRecognizerError::Kind::cancelled));
                continue;
            }
            if (!task->started) {
                if (!decoder->startUtterance()) {
                    finish(task, std::nullopt, failure(SpeechRecognizerError::Kind::decodingFailed));
                    continue;
                }
                task->started = true;
            }
            const bool ended = task->request->takeAudio(audio);
            if (!decode(*task)) {
                if (task->cancelled || quit)
                    continue; // reported as cancelled on the next turn, or dropped on quit
                decoder->endUtterance();
                finish(task, std::nullopt, failure(SpeechRecognizerError::Kind::decodingFailed));
                continue;
            }
            if (!ended) {
                // More audio will come; partial results of what has been heard so far.
                if (task->sincePartial > 0)
                    reportPartial(*task);
                return;
            }
            decoder->endUtterance();
            const QString text = decoder->hypothesis();
            if (text.isEmpty())
                finish(task, std::nullopt, failure(SpeechRecognizerError::Kind::noSpeech));
            else
                finish(task, SpeechRecognitionResult { text, true }, nullptr);
        }
    }

    // Decodes the taken audio piece by piece; false when the decoder failed or the task was
    // cancelled meanwhile.
    bool decode(PocketSphinxTask& task)
    {
        const std::span<const float> all(audio);
        for (std::size_t at = 0; at < all.size(); at += kPieceSamples) {
            if (task.cancelled || quit)
                return false;
            const auto piece = all.subspan(at, std::min(kPieceSamples, all.size() - at));
            if (!decoder->process(piece))
                return false;
            task.sincePartial += piece.size();
            if (task.sincePartial >= kPartialEverySamples)
                reportPartial(task);
        }
        return true;
    }

    void reportPartial(PocketSphinxTask& task)
    {
        task.sincePartial = 0;
        if (!task.request->shouldReportPartialResults)
            return;
        const QString text = decoder->hypothesis();
        if (text.isEmpty() || text == task.lastPartial)
            return;
        task.lastPartial = text;
        deliver(task.handler, SpeechRecognitionResult { text, false }, nullptr);
    }
};

void PocketSphinxTask::cancel()
{
    cancelled = true;
    if (auto w = worker.lock())
        w->wakeUp();
}

PocketSphinxRecognizer::PocketSphinxRecognizer(QString localeIdentifier, SpeechModelLocation model)
    : m_locale(std::move(localeIdentifier))
    , m_model(std::move(model))
{
    if (m_model.state != SpeechModelLocation::State::complete)
        return;
    m_worker = std::make_shared<Worker>();
    m_worker->locale = m_locale;
    m_worker->files = m_model.files;
    m_worker->trustedModel = m_model.installedWithSystem;
    workerPool().start([worker = m_worker] { worker->run(); });
}

PocketSphinxRecognizer::~PocketSphinxRecognizer()
{
    if (!m_worker)
        return;
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->quit = true;
    }
    m_worker->wakeUpCondition.notify_all();
}

bool PocketSphinxRecognizer::waitUntilLoaded(int timeoutMs) const
{
    if (!m_worker)
        return true;
    std::unique_lock lock(m_worker->mutex);
    return m_worker->wakeUpCondition.wait_for(
        lock, std::chrono::milliseconds(timeoutMs), [this] { return m_worker->loadFinished; });
}

bool PocketSphinxRecognizer::waitUntilIdle(int timeoutMs) const
{
    if (!m_worker)
        return true;
    std::unique_lock lock(m_worker->mutex);
    return m_worker->wakeUpCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs),
        [this] { return m_worker->waiting && m_worker->seen == m_worker->wakeUps; });
}

bool PocketSphinxRecognizer::isAvailable() const
{
    return m_worker && !m_worker->loadFailed;
}

std::shared_ptr<SpeechRecognitionTask> PocketSphinxRecognizer::recognitionTask(
    std::shared_ptr<SpeechAudioBufferRecognitionRequest> request, SpeechResultHandler handler)
{
    auto task = std::make_shared<PocketSphinxTask>(request, std::move(handler), m_worker);
    if (!m_worker) {
        deliver(task->handler, std::nullopt,
            makeError<SpeechRecognizerError>(SpeechRecognizerError::Kind::modelUnusable, m_locale,
                QStringLiteral("model files missing in %1").arg(m_model.folder)));
        return task;
    }
    std::weak_ptr<Worker> weakWorker = m_worker;
    request->setWakeUp([weakWorker] {
        if (auto w = weakWorker.lock())
            w->wakeUp();
    });
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->tasks.push_back(task);
    }
    m_worker->wakeUp();
    return task;
}

PocketSphinxRecognizerProvider::PocketSphinxRecognizerProvider(
    QStringList modelDirectories, bool includeSystemModels)
    : m_directories(std::move(modelDirectories))
    , m_includeSystemModels(includeSystemModels)
{
}

std::shared_ptr<SpeechRecognizer> PocketSphinxRecognizerProvider::makeRecognizer(
    const QString& localeIdentifier)
{
    SpeechModelLocation model = locateSpeechModel(localeIdentifier, m_directories, m_includeSystemModels);
    if (model.state == SpeechModelLocation::State::absent)
        return nullptr;
    return std::make_shared<PocketSphinxRecognizer>(localeIdentifier, std::move(model));
}

std::shared_ptr<SpeechRecognizerProvider> systemSpeechRecognizerProvider()
{
    return std::make_shared<PocketSphinxRecognizerProvider>();
}

} // namespace tolvaro
