#include "platform/speech/PocketSphinxDecoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvaro {

namespace {

// The library's arguments, built before any fork so the child allocates as little as possible.
struct DecoderArguments {
    QByteArray hmm, lm, dict;

    explicit DecoderArguments(const SpeechModelFiles& files)
        : hmm(QFile::encodeName(files.acousticModel))
        , lm(QFile::encodeName(files.languageModel))
        , dict(QFile::encodeName(files.dictionary))
    {
    }

    ps_decoder_t* init() const
    {
        // The library logs to stderr by default; this program writes no log. The setting is
        // global, so it is made once (in a child process it was inherited already).
        static std::once_flag silenced;
        std::call_once(silenced, [] { err_set_logfp(nullptr); });
        // maxhmmpf/maxwpf bound the search per frame: several times faster on this model at
        // the same accuracy, so both sides of a call fit on one core. The second passes run
        // only when an utterance ends; their result is never shown, since a segment's text is
        // its last partial one (the first pass), so they would only delay the next segment.
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm",
            lm.constData(), "-dict", dict.constData(), "-maxhmmpf", "3000", "-maxwpf", "10", "-fwdflat", "no",
            "-bestpath", "no", nullptr);
        if (!config)
            return nullptr;
        ps_decoder_t* decoder = ps_init(config);
        cmd_ln_free_r(config);
        return decoder;
    }
};

// Size and modification time of every file of the model: a changed file is checked again.
QString modelSignature(const SpeechModelFiles& files)
{
    QStringList parts;
    auto add = [&](const QFileInfo& info) {
        parts << info.absoluteFilePath() << QString::number(info.size())
              << QString::number(info.lastModified().toMSecsSinceEpoch());
    };
    add(QFileInfo(files.dictionary));
    add(QFileInfo(files.languageModel));
    const QDir acoustic(files.acousticModel);
    for (const QFileInfo& info : acoustic.entryInfoList(QDir::Files, QDir::Name))
        add(info);
    return parts.join(u'\n');
}

bool loadsInChildProcess(const DecoderArguments& arguments)
{
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ps_decoder_t* decoder = arguments.init();
        _exit(decoder ? 0 : 1);
    }
    // The child of a threaded process can deadlock on a lock another thread held at the fork;
    // a check that does not finish in time counts as a failed load rather than a hung engine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool modelLoadsSafely(const SpeechModelFiles& files, const DecoderArguments& arguments)
{
    // One check at a time: two engines of the same language wait for one answer.
    static std::mutex mutex;
    static QHash<QString, bool> checked;
    std::lock_guard lock(mutex);
    const QString signature = modelSignature(files);
    const auto it = checked.constFind(signature);
    if (it != checked.constEnd())
        return *it;
    const bool ok = loadsInChildProcess(arguments);
    checked.insert(signature, ok);
    return ok;
}

} // namespace

PocketSphinxDecoder::PocketSphinxDecoder(ps_decoder_s* decoder)
    : m_decoder(decoder)
{
}

PocketSphinxDecoder::~PocketSphinxDecoder()
{
    if (m_inUtterance)
        ps_end_utt(m_decoder);
    ps_free(m_decoder);
}

Result<std::unique_ptr<PocketSphinxDecoder>> PocketSphinxDecoder::load(
    const SpeechModelFiles& files, bool trusted)
{
    const DecoderArguments arguments(files);
    if (!trusted && !modelLoadsSafely(files, arguments))
        return makeError<ForeignError>(QStringLiteral("pocketsphinx"), 1,
            QStringLiteral("the model in %1 is damaged or of an unknown format")
                .arg(QFileInfo(files.acousticModel).absolutePath()));
    ps_decoder_t* decoder = arguments.init();
    if (!decoder)
        return makeError<ForeignError>(QStringLiteral("pocketsphinx"), 1,
            QStringLiteral("the model in %1 could not be loaded")
                .arg(QFileInfo(files.acousticModel).absolutePath()));
    return std::unique_ptr<PocketSphinxDecoder>(new PocketSphinxDecoder(decoder));
}

bool PocketSphinxDecoder::startUtterance()
{
    if (m_inUtterance)
        endUtterance();
    m_inUtterance = ps_start_utt(m_decoder) >= 0;
    return m_inUtterance;
}

bool PocketSphinxDecoder::process(std::span<const float> samples)
{
    if (!m_inUtterance)
        return false;
    m_pcm.resize(samples.size());
    std::transform(samples.begin(), samples.end(), m_pcm.begin(), [](float s) {
        // NaN becomes silence; everything else is clipped to the 16-bit range.
        const float v = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
        return static_cast<short>(std::lrint(v * 32767.0f));
    });
    return ps_process_raw(m_decoder, m_pcm.data(), m_pcm.size(), FALSE, FALSE) >= 0;
}

QString PocketSphinxDecoder::hypothesis()
{
    const char* hyp = ps_get_hyp(m_decoder, nullptr);
    return hyp ? QString::fromUtf8(hyp).simplified() : QString();
}

bool PocketSphinxDecoder::endUtterance()
{
    if (!m_inUtterance)
        return false;
    m_inUtterance = false;
    return ps_end_utt(m_decoder) >= 0;
}

} // namespace tolvaro
