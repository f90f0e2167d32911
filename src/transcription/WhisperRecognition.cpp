#include "transcription/WhisperRecognition.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace tolvaro {

namespace {

class LoadedRecognizer final : public WhisperRecognizing {
public:
    explicit LoadedRecognizer(std::unique_ptr<whisper::Recognizer> recognizer)
        : m_recognizer(std::move(recognizer))
    {
    }
    Result<std::vector<whisper::TranscriptionResult>> transcribe(const std::vector<float>& samples,
        const whisper::DecodingOptions& options, std::stop_token stop) const override
    {
        auto results = m_recognizer->transcribe(samples, options, std::move(stop));
        if (!results)
            return makeError<WhisperRecognizerError>(results.error());
        return std::move(results.value());
    }

private:
    std::unique_ptr<whisper::Recognizer> m_recognizer;
};

// The same folder however it is written.
QString folderKey(const QString& folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) : canonical;
}

} // namespace

struct SharedWhisperModels::Slot {
    // Callers waiting for one load, and what stops it once none of them wants it any more.
    struct Attempt {
        int wanting = 0;
        std::stop_source stop;
    };
    std::mutex loading; // held while the model loads
    std::mutex lock; // guards the fields below
    std::shared_ptr<const WhisperRecognizing> recognizer;
    std::shared_ptr<Attempt> attempt; // the load under way or about to start
};

std::shared_ptr<SharedWhisperModels> SharedWhisperModels::instance()
{
    static const auto models = std::make_shared<SharedWhisperModels>();
    return models;
}

Result<std::shared_ptr<const WhisperRecognizing>> SharedWhisperModels::load(
    const QString& modelName, const QString& modelFolder, std::stop_token stop)
{
    if (modelFolder.isEmpty()) {
        return makeError<WhisperRecognizerError>(whisper::WhisperError {
            whisper::WhisperError::Code::modelNotFound, "No folder was given for the Whisper model." });
    }
    const QString key = folderKey(modelFolder);
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_slots, [](const auto& entry) { return entry.second.expired(); });
        for (const auto& [folder, weak] : m_slots) {
            if (folder == key)
                slot = weak.lock();
        }
        if (!slot) {
            slot = std::make_shared<Slot>();
            m_slots.emplace_back(key, slot);
        }
    }
    auto cancelled = [] {
        return makeError<WhisperRecognizerError>(
            whisper::cancelledError("Loading the Whisper model was stopped."));
    };
    // Holders keep the slot, and with it the model, alive.
    auto held = [&] { return std::shared_ptr<const WhisperRecognizing>(slot, slot->recognizer.get()); };

    // Join the load under way, unless everyone has given it up: then the next one.
    std::shared_ptr<Slot::Attempt> attempt;
    {
        std::lock_guard lock(slot->lock);
        if (slot->recognizer)
            return held();
        if (!slot->attempt || slot->attempt->stop.stop_requested())
            slot->attempt = std::make_shared<Slot::Attempt>();
        attempt = slot->attempt;
        ++attempt->wanting;
    }
    // Counted out when the caller gives up (the callback runs at once if it has already) or
    // returns; the last to give up stops the load.
    struct Wanting {
        Slot& slot;
        std::shared_ptr<Slot::Attempt> attempt;
        bool left = false;
        void leave(bool givingUp)
        {
            std::lock_guard lock(slot.lock);
            if (std::exchange(left, true))
                return;
            if (--attempt->wanting == 0 && givingUp)
                attempt->stop.request_stop();
        }
        ~Wanting() { leave(false); }
    } wanting { *slot, attempt };
    std::stop_callback givenUp(stop, [&] { wanting.leave(true); });

    // Outside the table's lock, so loading one folder never holds up another.
    std::lock_guard loading(slot->loading);
    {
        std::lock_guard lock(slot->lock);
        if (slot->recognizer)
            return held();
    }
    if (stop.stop_requested())
        return cancelled();
    auto loaded = whisper::Recognizer::create(
        { modelName.toStdString(), modelFolder.toStdString(), 0 }, attempt->stop.get_token());
    if (!loaded)
        return makeError<WhisperRecognizerError>(loaded.error());
    std::lock_guard lock(slot->lock);
    slot->recognizer = std::make_shared<LoadedRecognizer>(std::move(loaded.value()));
    return held();
}

} // namespace tolvaro
