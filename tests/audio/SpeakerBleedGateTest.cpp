#include "audio/SpeakerBleedGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tolvaro;
using namespace std::chrono_literals;

namespace {

using Clock = SpeakerBleedGate::Clock;

// A buffer whose root mean square is exactly `level` (a constant signal).
PcmBuffer constant(float level, std::size_t frames = 320)
{
    return PcmBuffer::mono16k(std::vector<float>(frames, level));
}

} // namespace

TEST(SpeakerBleedGate, NewGateIsNeverAudible)
{
    SpeakerBleedGate gate;
    for (auto t : { Clock::time_point::min(), Clock::time_point(), Clock::now(), Clock::time_point::max() })
        EXPECT_FALSE(gate.isAudible(t));
}

TEST(SpeakerBleedGate, LevelThresholdDecidesWhetherABufferCounts)
{
    const Clock::time_point t = Clock::now();
    struct Case {
        const char* name;
        PcmBuffer buffer;
        bool audible;
    };
    PcmBuffer stereoLoudRight({ 16000.0, 2 }, 320);
    stereoLoudRight.channels[1].assign(320, 0.5f);
    PcmBuffer nan = constant(std::numeric_limits<float>::quiet_NaN());
    const Case cases[] = {
        { "exactly the threshold", constant(0.01f, 1), true },
        { "negative samples count by their square", constant(-0.02f), true },
        { "just below", constant(0.0099f), false },
        { "silence", constant(0.0f), false },
        { "empty buffer", PcmBuffer::mono16k({}), false },
        { "no channels", PcmBuffer(), false },
        { "only the first channel counts", stereoLoudRight, false },
        { "not a number is quiet", nan, false },
    };
    for (const Case& c : cases) {
        SpeakerBleedGate gate;
        gate.noteOutput(c.buffer, t);
        EXPECT_EQ(gate.isAudible(t), c.audible) << c.name;
    }
}

TEST(SpeakerBleedGate, LoudBufferMutesForHalfASecond)
{
    SpeakerBleedGate gate;
    const Clock::time_point t = Clock::now();
    gate.noteOutput(constant(0.1f), t);
    EXPECT_TRUE(gate.isAudible(t));
    EXPECT_TRUE(gate.isAudible(t + 490ms));
    EXPECT_TRUE(gate.isAudible(t + 499999us));
    EXPECT_FALSE(gate.isAudible(t + 500ms));
    EXPECT_FALSE(gate.isAudible(t + 2s));
    // A later quiet buffer does not shorten it.
    gate.noteOutput(constant(0.0f), t + 100ms);
    EXPECT_TRUE(gate.isAudible(t + 490ms));
}

TEST(SpeakerBleedGate, AudibleTimeNeverMovesBackwards)
{
    SpeakerBleedGate gate;
    const Clock::time_point t = Clock::now();
    gate.noteOutput(constant(0.1f), t + 2s);
    gate.noteOutput(constant(0.1f), t);
    EXPECT_TRUE(gate.isAudible(t + 2s + 400ms));
    // A later loud buffer extends it.
    gate.noteOutput(constant(0.1f), t + 2s + 300ms);
    EXPECT_TRUE(gate.isAudible(t + 2s + 700ms));
    EXPECT_FALSE(gate.isAudible(t + 2s + 800ms));
}
