// The recognizer's public operation on a tiny random model: input checks, long audio, and two
// transcriptions at once.

#include "platform/whisper/Recognizer.h"
#include "TinyModel.h"
#include "platform/whisper/LogMel.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <stop_token>
#include <sys/resource.h>
#include <thread>

using namespace tolvaro::whisper;
using namespace tolvaro::whisper::test;

namespace {

class RecognizerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        folder_ = tmp_.filePath("model").toStdString();
        ASSERT_TRUE(makeTinyModel(folder_));
        auto r = Recognizer::create({ "tiny-test", folder_, 4 });
        ASSERT_TRUE(r.ok()) << r.error().message;
        recognizer_ = std::move(r.value());
        // Random weights repeat one token; a short limit keeps the tests quick.
        options_.sampleLength = 12;
    }

    QTemporaryDir tmp_;
    std::string folder_;
    std::unique_ptr<Recognizer> recognizer_;
    DecodingOptions options_;
};

TEST_F(RecognizerTest, UnusableAudioIsAnError)
{
    auto withBad = [](float bad) {
        auto s = testSignal(16000);
        s[8000] = bad;
        return s;
    };
    const std::vector<std::vector<float>> inputs { {}, withBad(std::numeric_limits<float>::quiet_NaN()),
        withBad(std::numeric_limits<float>::infinity()), withBad(-std::numeric_limits<float>::infinity()) };
    for (const auto& input : inputs) {
        auto r = recognizer_->transcribe(input, options_);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, WhisperError::Code::invalidAudio);
    }
}

TEST_F(RecognizerTest, LongAudioIsDecodedInConsecutiveWindows)
{
    const auto audio = testSignal(2 * windowSamples + 16000, 11); // 61 s
    auto all = recognizer_->transcribe(audio, options_);
    ASSERT_TRUE(all.ok()) << all.error().message;
    ASSERT_EQ(all->size(), 3u);
    // Each window is decoded on its own: the middle one equals the same samples alone.
    const std::vector<float> middle(audio.begin() + windowSamples, audio.begin() + 2 * windowSamples);
    auto alone = recognizer_->transcribe(middle, options_);
    ASSERT_TRUE(alone.ok());
    ASSERT_EQ(alone->size(), 1u);
    EXPECT_EQ((*all)[1].text, (*alone)[0].text);
    EXPECT_FLOAT_EQ((*all)[1].avgLogProb, (*alone)[0].avgLogProb);
    for (const auto& r : *all) {
        EXPECT_FALSE(r.language.empty());
        EXPECT_FALSE(r.text.empty());
    }
}

TEST_F(RecognizerTest, ConcurrentTranscriptionsMatchSequentialOnes)
{
    const auto a = testSignal(48000, 1), b = testSignal(80000, 2);
    DecodingOptions ru = options_;
    ru.language = "ru";
    auto wantA = recognizer_->transcribe(a, options_);
    auto wantB = recognizer_->transcribe(b, ru);
    ASSERT_TRUE(wantA.ok() && wantB.ok());

    std::vector<float> gotA, gotB;
    std::string textA, textB;
    auto run = [&](const std::vector<float>& audio, const DecodingOptions& o, std::vector<float>& scores,
                   std::string& text) {
        for (int i = 0; i < 3; ++i) {
            auto r = recognizer_->transcribe(audio, o);
            if (!r.ok() || r->empty())
                return;
            scores.push_back(r->front().avgLogProb);
            text = r->front().text;
        }
    };
    std::thread t1(run, std::cref(a), std::cref(options_), std::ref(gotA), std::ref(textA));
    std::thread t2(run, std::cref(b), std::cref(ru), std::ref(gotB), std::ref(textB));
    t1.join();
    t2.join();
    ASSERT_EQ(gotA.size(), 3u);
    ASSERT_EQ(gotB.size(), 3u);
    EXPECT_EQ(textA, wantA->front().text);
    EXPECT_EQ(textB, wantB->front().text);
    EXPECT_EQ(wantB->front().language, "ru");
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(gotA[i], wantA->front().avgLogProb, 1e-5);
        EXPECT_NEAR(gotB[i], wantB->front().avgLogProb, 1e-5);
    }
}

TEST_F(RecognizerTest, ThreadCountDoesNotChangeTheEncoder)
{
    auto single = Recognizer::create({ "tiny-test", folder_, 1 });
    ASSERT_TRUE(single.ok());
    const auto mel = logMelSpectrogram(testSignal(64000).data(), 64000, 80);
    EXPECT_LT(relativeError(recognizer_->model().encode(mel), single.value()->model().encode(mel)), 1e-5);
}

TEST_F(RecognizerTest, AStopRequestEndsATranscription)
{
    // Ten minutes with every fallback: far longer than the test waits.
    const auto audio = testSignal(20 * windowSamples, 5);
    std::stop_source stop;
    std::optional<WhisperResult<std::vector<TranscriptionResult>>> result;
    std::thread worker(
        [&] { result = recognizer_->transcribe(audio, DecodingOptions {}, stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
    worker.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().code, WhisperError::Code::cancelled);
    // The model is fine afterwards.
    EXPECT_TRUE(recognizer_->transcribe(testSignal(16000), options_).ok());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Memory running out in the middle of loading or transcribing is an error, not an abort: in a
// child process whose address space is capped just above what it already uses.
// Not on the fixture: its load on several threads leaves those threads' shares of the heap behind,
// and the allocator would grow them within address space it holds already, past the cap.
TEST(RecognizerMemory, RunningOutOfMemoryIsAnError)
{
    QTemporaryDir tmp;
    const std::string folder = tmp.filePath("model").toStdString();
    ASSERT_TRUE(makeTinyModel(folder));
    DecodingOptions options;
    options.sampleLength = 12;
    const std::string larger = tmp.filePath("larger").toStdString();
    ASSERT_TRUE(makeTinyModel(larger, "--d-model 256 --heads 4"));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        // One malloc arena: each thread's own arena reserves 64 MB of address space up front,
        // which allocations (even the caller's, once its own arena is full) could grow into
        // under the cap.
        mallopt(M_ARENA_MAX, 1);
        // The default thread count: matrix products run on the pool's workers too, and none of
        // them may wait forever for memory it cannot have.
        auto small = Recognizer::create({ "tiny-test", folder });
        auto loaded = Recognizer::create({ "larger", larger });
        if (!small.ok() || !loaded.ok())
            std::_Exit(10);
        // Everything the small model needs is in place after one call.
        if (!small.value()->transcribe(testSignal(16000), options).ok())
            std::_Exit(11);
        std::ifstream status("/proc/self/status");
        std::string line;
        long vmKb = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0)
                vmKb = std::stol(line.substr(7));
        const rlim_t cap = static_cast<rlim_t>(vmKb + 16 * 1024) * 1024;
        const rlimit limit { cap, cap };
        if (vmKb == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            std::_Exit(12);
        // The larger model's first transcription needs tens of megabytes of working memory.
        auto r = loaded.value()->transcribe(testSignal(16000), options);
        if (r.ok() || r.error().code != WhisperError::Code::outOfMemory) {
            std::fprintf(stderr, "R13 %s\n", r.ok() ? "ok" : r.error().message.c_str());
            std::_Exit(13);
        }
        // A load that cannot have its memory.
        auto again = Recognizer::create({ "larger", larger });
        if (again.ok() || again.error().code != WhisperError::Code::outOfMemory) {
            std::fprintf(stderr, "%s\n", again.ok() ? "loaded" : again.error().message.c_str());
            std::_Exit(14);
        }
        // What had its memory goes on working.
        if (!small.value()->transcribe(testSignal(16000), options).ok())
            std::_Exit(15);
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
#endif

} // namespace
