#include "audio/VoiceActivityDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace tolvaro;
using Event = VoiceActivityDetector::Event;

namespace {

constexpr float kLoud = 0.1f;
constexpr float kQuiet = 0.001f;
// 2000 samples are 0.125 s: every duration below is exact in binary.
constexpr std::size_t kChunk = 2000;

struct Chunks {
    float amplitude;
    int chunks;
    std::size_t samples = kChunk;
};

struct Seen {
    int chunk;
    Event event;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os)
{
    static const char* names[] = { "started", "continuing", "ended" };
    *os << "#" << s.chunk << " " << names[static_cast<int>(s.event.kind)] << "(" << s.event.seconds << ")";
}

// Feeds runs of constant-level chunks and records each event with the index of the chunk that
// caused it.
class Feeder {
public:
    Feeder()
    {
        vad.onEvent = [this](const Event& e) { seen.push_back({ index, e }); };
    }
    void feed(const std::vector<Chunks>& runs)
    {
        for (const Chunks& r : runs) {
            for (int i = 0; i < r.chunks; ++i) {
                std::vector<float> chunk(r.samples, r.amplitude);
                vad.process(chunk);
                ++index;
            }
        }
    }
    std::vector<Seen> of(Event::Kind kind) const
    {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.event.kind == kind)
                out.push_back(s);
        return out;
    }

    VoiceActivityDetector vad;
    std::vector<Seen> seen;
    int index = 0;
};

} // namespace

TEST(VoiceActivityDetector, SegmentBoundaries)
{
    struct Case {
        const char* name;
        std::vector<Chunks> runs;
        std::vector<Seen> expected;
        bool withCadence = false;
    };
    const std::vector<Case> cases = {
        { "quiet audio never starts a segment", { { kQuiet, 400 } }, {} },
        { "empty chunks pass no time", { { kLoud, 1 }, { kLoud, 50, 0 }, { kQuiet, 3 } },
            { { 0, Event::speechStarted() } } },
        { "0.05 s blip ends with duration 0 after 0.5 s of quiet", { { kLoud, 1, 800 }, { kQuiet, 6 } },
            { { 0, Event::speechStarted() }, { 4, Event::speechEnded(0.0) } } },
        { "voiced time is reported, not the segment length", { { kLoud, 3 }, { kQuiet, 6 } },
            { { 0, Event::speechStarted() }, { 6, Event::speechEnded(0.375) } } },
        { "exactly 0.2 s of voiced time counts", { { kLoud, 1, 3200 }, { kQuiet, 4 } },
            { { 0, Event::speechStarted() }, { 4, Event::speechEnded(0.2) } } },
        { "pauses under 0.5 s keep one segment",
            { { kLoud, 2 }, { kQuiet, 3 }, { kLoud, 2 }, { kQuiet, 3 }, { kLoud, 1 }, { kQuiet, 4 } },
            { { 0, Event::speechStarted() }, { 14, Event::speechEnded(0.625) } } },
        { "a second segment follows the first",
            { { kLoud, 2 }, { kQuiet, 4 }, { kQuiet, 2 }, { kLoud, 2 }, { kQuiet, 4 } },
            { { 0, Event::speechStarted() }, { 5, Event::speechEnded(0.25) }, { 8, Event::speechStarted() },
                { 13, Event::speechEnded(0.25) } } },
        { "partial cadence: 13th chunk, then every 12, pauses included",
            { { kLoud, 12 }, { kQuiet, 1 }, { kLoud, 12 }, { kQuiet, 4 } },
            { { 0, Event::speechStarted() }, { 12, Event::speechContinuing(1.625) },
                { 24, Event::speechContinuing(3.125) }, { 28, Event::speechEnded(3.0) } },
            true },
        { "a quiet chunk reaching 25 s ends without a new segment", { { kLoud, 197 }, { kQuiet, 5 } },
            { { 0, Event::speechStarted() }, { 199, Event::speechEnded(24.625) } } },
    };
    for (const Case& c : cases) {
        Feeder f;
        f.feed(c.runs);
        // Cadence events are compared only in the cases that are about them.
        std::vector<Seen> got = f.seen;
        if (!c.withCadence)
            std::erase_if(got, [](const Seen& s) { return s.event.kind == Event::Kind::speechContinuing; });
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(VoiceActivityDetector, LevelThresholdIsInclusiveAndSinglePrecision)
{
    struct Case {
        float sample;
        bool voiced;
    };
    const float t = 0.006f;
    const Case cases[] = {
        { t, true },
        { -t, true },
        { std::nextafter(t, 0.0f), false },
        { std::numeric_limits<float>::quiet_NaN(), false },
        { 0.0f, false },
    };
    for (const Case& c : cases) {
        VoiceActivityDetector vad;
        int started = 0;
        vad.onEvent = [&](const Event& e) { started += e.kind == Event::Kind::speechStarted; };
        // Four equal samples: the mean of the squares is exact, so the level is the sample.
        const float chunk[4] = { c.sample, c.sample, c.sample, c.sample };
        vad.process(chunk);
        EXPECT_EQ(vad.isSpeaking(), c.voiced) << c.sample;
        EXPECT_EQ(started, c.voiced ? 1 : 0) << c.sample;
    }
}

TEST(VoiceActivityDetector, ContinuousSpeechIsCutEvery25Seconds)
{
    Feeder f;
    f.feed({ { kLoud, 480 } }); // 60 s
    std::vector<Seen> boundaries = f.seen;
    std::erase_if(boundaries, [](const Seen& s) { return s.event.kind == Event::Kind::speechContinuing; });
    const std::vector<Seen> expected = {
        { 0, Event::speechStarted() },
        { 199, Event::speechEnded(25.0) },
        { 199, Event::speechStarted() },
        { 398, Event::speechEnded(25.0) },
        { 398, Event::speechStarted() },
    };
    EXPECT_EQ(boundaries, expected);
    // The cutting chunk emits no cadence event, and the new segment counts from its start.
    for (const Seen& s : f.of(Event::Kind::speechContinuing))
        EXPECT_NE(s.chunk % 199, 0) << s.chunk;
    const auto continuing = f.of(Event::Kind::speechContinuing);
    ASSERT_FALSE(continuing.empty());
    EXPECT_TRUE(std::find(continuing.begin(), continuing.end(), Seen { 211, Event::speechContinuing(1.625) })
        != continuing.end());
    EXPECT_TRUE(f.vad.isSpeaking());
}

TEST(VoiceActivityDetector, ResetEndsSegmentSilently)
{
    Feeder f;
    f.feed({ { kLoud, 5 } });
    f.vad.reset();
    EXPECT_FALSE(f.vad.isSpeaking());
    EXPECT_EQ(f.vad.speechDuration(), 0.0);
    EXPECT_EQ(f.vad.voicedDuration(), 0.0);
    f.feed({ { kQuiet, 10 }, { kLoud, 1 } });
    const std::vector<Seen> expected = { { 0, Event::speechStarted() }, { 15, Event::speechStarted() } };
    EXPECT_EQ(f.seen, expected);
}

TEST(VoiceActivityDetector, AdvancesWithoutCallback)
{
    VoiceActivityDetector vad;
    std::vector<float> loud(kChunk, kLoud), quiet(kChunk, kQuiet);
    vad.process(loud);
    vad.process(quiet);
    EXPECT_TRUE(vad.isSpeaking());
    EXPECT_EQ(vad.speechDuration(), 0.25);
    EXPECT_EQ(vad.silenceDuration(), 0.125);
    for (int i = 0; i < 3; ++i)
        vad.process(quiet);
    EXPECT_FALSE(vad.isSpeaking());
}
