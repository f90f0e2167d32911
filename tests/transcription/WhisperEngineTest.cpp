#include "transcription/WhisperEngine.h"

#include "TestSupport.h"
#include "TinyModel.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace tolvaro;
using whisper::TranscriptionResult;

namespace {

constexpr std::size_t chunkSamples = 2000; // 0.125 s, so detector timings come out exact
constexpr float loudLevel = 0.1f;

// A recognizer whose answers the test scripts, and whose calls can be held until released.
class FakeRecognizer final : public WhisperRecognizing {
public:
    struct Call {
        std::vector<float> samples;
        std::optional<std::string> language;
        bool detectLanguage = false;
    };
    using Answer = std::function<Result<std::vector<TranscriptionResult>>(const Call& call, int index)>;

    // A held call ends when released, or like the real recognizer when asked to stop.
    Result<std::vector<TranscriptionResult>> transcribe(const std::vector<float>& samples,
        const whisper::DecodingOptions& options, std::stop_token stop) const override
    {
        std::unique_lock lock(m_mutex);
        const int index = static_cast<int>(m_calls.size());
        m_calls.push_back({ samples, options.language, options.detectLanguage });
        m_options.push_back(options);
        m_changed.notify_all();
        m_changed.wait(lock, stop, [&] { return !m_hold || m_released.count(index); });
        if (stop.stop_requested()) {
            m_stopped.insert(index);
            return makeError<WhisperRecognizerError>(whisper::cancelledError());
        }
        const Call call = m_calls[index];
        Answer answer = m_answer;
        lock.unlock();
        return answer ? answer(call, index) : std::vector<TranscriptionResult> { { "hello", "en" } };
    }

    void setAnswer(Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
    }
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void release(int index)
    {
        std::lock_guard lock(m_mutex);
        m_released.insert(index);
        m_changed.notify_all();
    }
    bool waitForCalls(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_calls.size() >= n; });
    }
    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // The calls that were asked to stop while they ran.
    std::set<int> stopped() const
    {
        std::lock_guard lock(m_mutex);
        return m_stopped;
    }
    whisper::DecodingOptions options(int index) const
    {
        std::lock_guard lock(m_mutex);
        return m_options.at(index);
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable_any m_changed;
    mutable std::vector<Call> m_calls;
    mutable std::vector<whisper::DecodingOptions> m_options;
    std::set<int> m_released;
    mutable std::set<int> m_stopped;
    bool m_hold = false;
    Answer m_answer;
};

class FakeSource final : public WhisperRecognizerSource {
public:
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    ErrorPtr failure;
    int loads = 0;
    QString lastName, lastFolder;

    // Loads until the caller gives up, then fails as the recognizer does.
    bool holdUntilStopped = false;
    std::atomic<bool> holding { false };

    Result<std::shared_ptr<const WhisperRecognizing>> load(
        const QString& name, const QString& folder, std::stop_token stop) override
    {
        ++loads;
        lastName = name;
        lastFolder = folder;
        if (holdUntilStopped) {
            std::mutex m;
            std::condition_variable_any stopped;
            std::unique_lock lock(m);
            holding = true;
            stopped.wait(lock, stop, [] { return false; });
            return makeError<WhisperRecognizerError>(whisper::cancelledError());
        }
        if (failure)
            return failure;
        return std::shared_ptr<const WhisperRecognizing>(recognizer);
    }
};

class WhisperEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine
            = std::make_unique<WhisperEngine>(QStringLiteral("base"), QStringLiteral("/models/base"), source);
        engine->setOnUpdate([this](const TranscriptUpdate& u) {
            std::lock_guard lock(m_mutex);
            m_updates.push_back(u);
        });
        engine->setOnFailure([this](const ErrorPtr& e) {
            std::lock_guard lock(m_mutex);
            m_failures.push_back(e);
        });
        ASSERT_TRUE(engine->prepare().ok());
        ASSERT_TRUE(engine->start(Language::russian).ok());
    }
    void TearDown() override
    {
        engine.reset();
        WhisperEngine::waitForTranscriptions(10000);
    }

    void feed(double seconds, float level, std::size_t chunk = chunkSamples)
    {
        const auto chunks = static_cast<int>(std::lround(seconds * 16000 / static_cast<double>(chunk)));
        for (int i = 0; i < chunks; ++i)
            engine->append(PcmBuffer::mono16k(std::vector<float>(chunk, level)));
    }
    void speech(double seconds) { feed(seconds, loudLevel); }
    void quiet(double seconds) { feed(seconds, 0.0f); }
    // Lets every transcription started so far finish and report.
    void settle() { ASSERT_TRUE(WhisperEngine::waitForTranscriptions(10000)); }

    std::vector<TranscriptUpdate> updates()
    {
        std::lock_guard lock(m_mutex);
        return m_updates;
    }
    std::vector<ErrorPtr> failures()
    {
        std::lock_guard lock(m_mutex);
        return m_failures;
    }
    FakeRecognizer& recognizer() { return *source->recognizer; }

    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::unique_ptr<WhisperEngine> engine;

private:
    std::mutex m_mutex;
    std::vector<TranscriptUpdate> m_updates;
    std::vector<ErrorPtr> m_failures;
};

std::size_t loudSamples(const std::vector<float>& samples)
{
    return static_cast<std::size_t>(std::count(samples.begin(), samples.end(), loudLevel));
}

std::vector<TranscriptionResult> said(std::string text, std::string language = "en")
{
    return { { std::move(text), std::move(language) } };
}

} // namespace

TEST_F(WhisperEngineTest, AShortTurnGivesOneFinalWithPreRollSpeechAndTrailingSilence)
{
    quiet(1.0);
    speech(0.75);
    quiet(0.5);
    settle();

    const auto calls = recognizer().calls();
    ASSERT_EQ(calls.size(), 1u);
    // Pre-roll: the last 0.3 s heard when speech was detected (quiet, then the chunk that
    // started it), then the rest of the speech and the 0.5 s of silence that ended it.
    const auto& audio = calls[0].samples;
    EXPECT_EQ(audio.size(), 4800u + 5 * chunkSamples + 4 * chunkSamples);
    EXPECT_EQ(loudSamples(audio), 6 * chunkSamples);
    EXPECT_EQ(std::count(audio.begin(), audio.begin() + 2800, 0.0f), 2800);
    const auto got = updates();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].segment, 1);
    EXPECT_TRUE(got[0].isFinal);
    EXPECT_EQ(got[0].text, "hello");
}

TEST_F(WhisperEngineTest, LongSpeechGivesPartialsOfTheWholeSegmentThenItsFinal)
{
    quiet(0.25);
    for (int i = 0; i < 32; ++i) { // 4 s of speech, letting each transcription finish
        speech(0.125);
        settle();
    }
    quiet(0.5);
    settle();

    const auto calls = recognizer().calls();
    ASSERT_EQ(calls.size(), 3u);
    // Partials re-run on everything collected so far: at 1.5 s and at 3 s of segment audio.
    EXPECT_EQ(loudSamples(calls[0].samples), 13 * chunkSamples);
    EXPECT_EQ(loudSamples(calls[1].samples), 25 * chunkSamples);
    EXPECT_EQ(loudSamples(calls[2].samples), 32 * chunkSamples);
    const auto got = updates();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].isFinal);
    EXPECT_FALSE(got[1].isFinal);
    EXPECT_TRUE(got[2].isFinal);
    for (const auto& u : got)
        EXPECT_EQ(u.segment, 1);
}

TEST_F(WhisperEngineTest, PartialsWaitForEveryRunningTranscriptionButFinalsNeverDo)
{
    recognizer().hold();
    // Segment 1: a partial at 1.5 s is held; the one at 3 s is skipped; the final runs anyway.
    speech(1.625);
    ASSERT_TRUE(recognizer().waitForCalls(1)); // so the calls are numbered in this order
    speech(1.625);
    quiet(0.5);
    ASSERT_TRUE(recognizer().waitForCalls(2));
    auto calls = recognizer().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(loudSamples(calls[1].samples), 26 * chunkSamples);

    // The final finishes first; the partial still runs, so segment 2's partial is skipped too:
    // a flag that the first finisher cleared would let it through.
    recognizer().release(1);
    ASSERT_TRUE(test::waitUntil([&] { return updates().size() == 1; }));
    EXPECT_TRUE(updates()[0].isFinal);
    speech(1.625);
    EXPECT_EQ(recognizer().calls().size(), 2u);

    // Once the partial reports, the next partial of segment 2 runs.
    recognizer().release(0);
    ASSERT_TRUE(test::waitUntil([&] { return updates().size() == 2; }));
    EXPECT_FALSE(updates()[1].isFinal);
    EXPECT_EQ(updates()[1].segment, 1);
    settle(); // the partial's task ends just after its report
    speech(1.5);
    ASSERT_TRUE(recognizer().waitForCalls(3));
    recognizer().release(2);
    settle();
    const auto got = updates();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].segment, 2);
    EXPECT_FALSE(got[2].isFinal);
}

TEST_F(WhisperEngineTest, TooLittleVoiceOrTooFewSamplesIsNeverTranscribed)
{
    // A cough: 0.125 s voiced is below the 0.2 s that make a segment count.
    quiet(0.5);
    speech(0.125);
    quiet(0.625);
    settle();
    EXPECT_TRUE(recognizer().calls().empty());

    // A segment begun by a cut with one long chunk holds only what follows that chunk; when
    // the next chunk cuts it again, its 2000 samples (6400 or fewer) are not transcribed.
    speech(0.125);
    feed(24.875, loudLevel, 398000); // brings the segment to 25 s: cut, and its final is transcribed
    settle();
    ASSERT_EQ(recognizer().calls().size(), 1u);
    speech(0.125);
    quiet(0.5);
    settle();
    EXPECT_EQ(recognizer().calls().size(), 1u);
    ASSERT_EQ(updates().size(), 1u);
    EXPECT_TRUE(updates()[0].isFinal);
}

TEST_F(WhisperEngineTest, SixtySecondsOfSpeechAreCutIntoNumberedSegments)
{
    // Each text names its call: at a cut, a final and a partial may report in either order.
    recognizer().setAnswer(
        [](const FakeRecognizer::Call&, int index) { return said(std::to_string(index)); });
    for (int i = 0; i < 60; ++i) {
        speech(1.0);
        settle();
    }
    quiet(0.5);
    settle();
    std::vector<std::pair<int, std::size_t>> finals; // segment, loud samples
    const auto calls = recognizer().calls();
    const auto got = updates();
    ASSERT_EQ(got.size(), calls.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].isFinal)
            finals.emplace_back(got[i].segment, loudSamples(calls.at(got[i].text.toUInt()).samples));
    }
    // Cuts at 25 s and about 50 s; the chunk that cuts ends the old segment and starts the new
    // one, whose samples are collected from the next chunk on.
    const std::vector<std::pair<int, std::size_t>> expected { { 1, 200 * chunkSamples },
        { 2, 199 * chunkSamples }, { 3, 81 * chunkSamples } };
    EXPECT_EQ(finals, expected);
}

TEST_F(WhisperEngineTest, TheLanguageIsFixedPerSegmentOnceASecondWasHeard)
{
    recognizer().setAnswer([](const FakeRecognizer::Call& call, int) {
        return said("слово", call.samples.size() >= 16000 ? "ru" : "de");
    });
    speech(2.0);
    settle();
    speech(1.25);
    settle();
    quiet(0.5);
    settle();
    speech(1.0);
    quiet(0.5);
    settle();

    const auto calls = recognizer().calls();
    ASSERT_EQ(calls.size(), 4u);
    // Segment 1: its first transcription (at least a second) detects and fixes Russian...
    EXPECT_TRUE(calls[0].detectLanguage);
    EXPECT_EQ(calls[0].language, std::nullopt);
    // ...which its later partial and its final pass without detecting.
    for (int i : { 1, 2 }) {
        EXPECT_FALSE(calls[i].detectLanguage);
        EXPECT_EQ(calls[i].language, "ru");
    }
    // The next segment detects again.
    EXPECT_TRUE(calls[3].detectLanguage);
    EXPECT_EQ(calls[3].language, std::nullopt);

    // The options the recognizer gets besides the language.
    const auto o = recognizer().options(0);
    EXPECT_EQ(o.task, whisper::Task::transcribe);
    EXPECT_EQ(o.temperature, 0.0f);
    EXPECT_EQ(o.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(o.temperatureFallbackCount, 5);
    EXPECT_EQ(o.sampleLength, 224);
    EXPECT_EQ(o.topK, 5);
    EXPECT_FALSE(o.suppressBlank);
    EXPECT_TRUE(o.suppressTokens.empty());
    EXPECT_EQ(o.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(o.logProbThreshold, -1.0f);
    EXPECT_EQ(o.firstTokenLogProbThreshold, -1.5f);
    EXPECT_EQ(o.noSpeechThreshold, 0.6f);
}

TEST_F(WhisperEngineTest, AFirstTranscriptionWithoutResultsLeavesTheLanguageOpen)
{
    recognizer().setAnswer([](const FakeRecognizer::Call&, int index) {
        return index == 0 ? std::vector<TranscriptionResult> {} : said("x", "ru");
    });
    speech(1.625); // a partial the recognizer hears nothing in
    settle();
    speech(1.5); // the next partial detects again
    settle();
    quiet(0.5);
    settle();
    const auto calls = recognizer().calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].detectLanguage);
    EXPECT_TRUE(calls[1].detectLanguage);
    EXPECT_EQ(calls[2].language, "ru");
    EXPECT_EQ(updates().size(), 2u);
}

TEST_F(WhisperEngineTest, WhatIsReportedOfTheRecognizersTexts)
{
    struct Case {
        std::vector<TranscriptionResult> results;
        std::optional<QString> reported;
    };
    const std::vector<Case> cases {
        { { { " Hello", "en" }, { "world \n", "en" } }, QStringLiteral("Hello world") },
        { said("[Music]"), std::nullopt },
        { said("  (laughs) "), std::nullopt },
        { said("*sigh*"), std::nullopt },
        { said("\xEF\xBC\x88\xE7\xAC\x91\xEF\xBC\x89"), std::nullopt }, // fullwidth parentheses
        { said("\xE3\x80\x90\xE9\x9F\xB3\xE6\xA5\xBD\xE3\x80\x91"), std::nullopt }, // lenticular brackets
        { said("()"), QStringLiteral("()") },
        { said(" \n\t "), std::nullopt },
        { {}, std::nullopt },
        { said("[Music] and words"), QStringLiteral("[Music] and words") },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        recognizer().setAnswer([&](const FakeRecognizer::Call&, int) { return cases[i].results; });
        const std::size_t before = updates().size();
        speech(0.5);
        quiet(0.5);
        settle();
        const auto got = updates();
        if (cases[i].reported) {
            ASSERT_EQ(got.size(), before + 1) << i;
            EXPECT_EQ(got.back().text, *cases[i].reported) << i;
        } else {
            EXPECT_EQ(got.size(), before) << i;
        }
    }
}

TEST(WhisperEngine, BracketedAnnotations)
{
    const std::pair<const char*, bool> cases[] = {
        { "[BLANK_AUDIO]", true },
        { "(music)", true },
        { "( )", true },
        { "()", false },
        { "[]", false },
        { "**", false },
        { "\t[Applause]  ", true },
        { "[Applause]\n", false }, // line breaks are not trimmed here
        { "(a) b", false },
        { "[a)", false },
        { "\xEF\xBC\x88\xE7\xAC\x91\xEF\xBC\x89", true },
        { "\xE3\x80\x90x\xE3\x80\x91", true },
        { "hello", false },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(WhisperEngine::isBracketedAnnotation(QString::fromUtf8(text)), expected) << text;
}

TEST_F(WhisperEngineTest, AFailedTranscriptionIsReportedAndLaterSegmentsGoOn)
{
    recognizer().setAnswer(
        [](const FakeRecognizer::Call&, int index) -> Result<std::vector<TranscriptionResult>> {
            if (index == 0)
                return makeError<ForeignError>(QStringLiteral("decoder broke"));
            return said("again");
        });
    speech(0.5);
    quiet(0.5);
    settle();
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_EQ(failures()[0]->description(), "decoder broke");
    speech(0.5);
    quiet(0.5);
    settle();
    ASSERT_EQ(updates().size(), 1u);
    EXPECT_EQ(updates()[0].text, "again");
    EXPECT_EQ(updates()[0].segment, 2);
}

TEST_F(WhisperEngineTest, StopDropsTheOpenSegmentAndAbandonsRunningTranscriptions)
{
    recognizer().hold();
    speech(1.625); // a partial of segment 1 starts and is held
    quiet(0.5); // segment 1's final runs beside it, held too
    speech(0.5); // segment 2 is open when the session stops
    ASSERT_TRUE(recognizer().waitForCalls(2));
    engine->stop();
    quiet(0.5); // ignored: the engine is stopped
    settle();
    EXPECT_EQ(recognizer().stopped(), (std::set<int> { 0, 1 }));
    EXPECT_EQ(recognizer().calls().size(), 2u);
    EXPECT_TRUE(updates().empty());
    EXPECT_TRUE(failures().empty()); // being stopped is no failure

    // After a restart nothing abandoned holds up a partial, and segment numbers keep growing.
    ASSERT_TRUE(engine->start(Language::english).ok());
    recognizer().release(2);
    recognizer().release(3);
    speech(1.625);
    settle();
    quiet(0.5);
    settle();
    ASSERT_EQ(recognizer().calls().size(), 4u);
    const auto got = updates();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].isFinal);
    EXPECT_TRUE(got[1].isFinal);
    EXPECT_EQ(got[1].segment, 3);
    EXPECT_EQ(recognizer().stopped().size(), 2u);
}

TEST_F(WhisperEngineTest, AnEngineDestroyedDuringATranscriptionAbandonsItAndGetsNoReport)
{
    recognizer().hold();
    speech(0.5);
    quiet(0.5);
    ASSERT_TRUE(recognizer().waitForCalls(1));
    engine.reset();
    settle();
    EXPECT_EQ(recognizer().stopped(), (std::set<int> { 0 }));
    EXPECT_TRUE(updates().empty());
    EXPECT_TRUE(failures().empty());
}

TEST(WhisperEngine, StartBeforeALoadIsNotLoadedAndALoadHappensOnce)
{
    auto source = std::make_shared<FakeSource>();
    WhisperEngine engine(QStringLiteral(""), QStringLiteral("/m/base"), source);
    EXPECT_EQ(engine.modelName(), std::nullopt);
    const Status early = engine.start(Language::english);
    ASSERT_FALSE(early.ok());
    const auto* error = errorAs<WhisperEngine::EngineError>(early.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), WhisperEngine::EngineError::Kind::notLoaded);
    EXPECT_EQ(error->description(), "The Whisper model has not finished loading yet.");

    // A failed load gives the recognizer's error unchanged.
    source->failure = makeError<ForeignError>(QStringLiteral("bad weights"));
    const Status failed = engine.prepare();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), source->failure);
    EXPECT_FALSE(engine.start(Language::english).ok());

    source->failure = nullptr;
    ASSERT_TRUE(engine.prepare().ok());
    ASSERT_TRUE(engine.prepare().ok());
    EXPECT_EQ(source->loads, 2);
    EXPECT_EQ(source->lastFolder, "/m/base");
    EXPECT_TRUE(engine.start(Language::english).ok());
}

TEST(WhisperEngine, BuffersBeforeStartOrWithoutSamplesAreIgnored)
{
    auto source = std::make_shared<FakeSource>();
    WhisperEngine engine(QStringLiteral("base"), QStringLiteral("/m/base"), source);
    ASSERT_TRUE(engine.prepare().ok());
    for (int i = 0; i < 20; ++i)
        engine.append(PcmBuffer::mono16k(std::vector<float>(chunkSamples, loudLevel)));
    engine.append(PcmBuffer {});
    ASSERT_TRUE(engine.start(Language::english).ok());
    engine.append(PcmBuffer {});
    ASSERT_TRUE(WhisperEngine::waitForTranscriptions(5000));
    EXPECT_TRUE(source->recognizer->calls().empty());
}

TEST(SharedWhisperModels, OneLoadedModelPerFolderWhileAnyoneHoldsIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(whisper::test::makeTinyModel(dir.filePath("tiny").toStdString()));
    SharedWhisperModels models;
    using Loaded = std::shared_ptr<const WhisperRecognizing>;

    // A folder that is not there fails, and the failure is not kept: once it is, it loads.
    EXPECT_FALSE(models.load("tiny", dir.filePath("later")).ok());
    ASSERT_TRUE(QDir().rename(dir.filePath("tiny"), dir.filePath("later")));
    ASSERT_TRUE(models.load("tiny", dir.filePath("later")).ok());
    const QString folder = dir.filePath("later");

    // Both sides of a session asking at once get the one model, however the folder is written.
    Loaded a, b;
    {
        auto first = std::async(std::launch::async, [&] { return models.load("tiny", folder); });
        auto second
            = std::async(std::launch::async, [&] { return models.load("tiny", dir.path() + "/./later/"); });
        auto loadedA = first.get();
        auto loadedB = second.get();
        ASSERT_TRUE(loadedA.ok() && loadedB.ok());
        a = loadedA.value();
        b = loadedB.value();
    }
    EXPECT_EQ(a, b);

    // Released when no one holds it any more.
    std::weak_ptr<const WhisperRecognizing> weak = a;
    a.reset();
    EXPECT_FALSE(weak.expired());
    b.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(SharedWhisperModels, ALoadNoOneWantsAnyMoreIsAbandoned)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("tiny");
    ASSERT_TRUE(whisper::test::makeTinyModel(folder.toStdString()));
    SharedWhisperModels models;
    std::stop_source givenUp;
    givenUp.request_stop();

    // Its only caller has given up: nothing is loaded, nor kept.
    auto abandoned = models.load("tiny", folder, givenUp.get_token());
    ASSERT_FALSE(abandoned.ok());
    const auto* error = dynamic_cast<const WhisperRecognizerError*>(abandoned.error().get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), whisper::WhisperError::Code::cancelled);

    // One caller giving up leaves the load to the other that still wants it, however the two
    // meet; the next caller loads afresh.
    auto wanted = std::async(std::launch::async, [&] { return models.load("tiny", folder); });
    auto leaving
        = std::async(std::launch::async, [&] { return models.load("tiny", folder, givenUp.get_token()); });
    leaving.wait();
    ASSERT_TRUE(wanted.get().ok());

    // The engine gives its load up when it is stopped while the model loads, and a later
    // prepare() loads again.
    auto source = std::make_shared<FakeSource>();
    source->holdUntilStopped = true;
    WhisperEngine engine(QStringLiteral("base"), QStringLiteral("/models/base"), source);
    auto preparing = std::async(std::launch::async, [&] { return engine.prepare(); });
    for (int i = 0; i < 3000 && !source->holding; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(source->holding);
    engine.stop();
    ASSERT_EQ(preparing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(preparing.get().ok());
    source->holdUntilStopped = false;
    EXPECT_TRUE(engine.prepare().ok());
    EXPECT_EQ(source->loads, 2);
}
