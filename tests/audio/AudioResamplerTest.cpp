#include "audio/AudioResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using namespace tolvaro;

namespace {

// A sine of the given frequency, frames [start, start + count) of a stream at `rate`.
std::vector<float> sine(
    double frequency, double rate, std::size_t start, std::size_t count, float amplitude = 0.5f)
{
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = amplitude
            * static_cast<float>(
                std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(start + i) / rate));
    return out;
}

PcmBufferPtr buffer(AudioFormat format, std::vector<std::vector<float>> channels)
{
    auto b = std::make_shared<PcmBuffer>();
    b->format = format;
    b->channels = std::move(channels);
    return b;
}

PcmBufferPtr stereo48k(std::size_t start, std::size_t frames)
{
    return buffer(
        { 48000.0, 2 }, { sine(440.0, 48000.0, start, frames), sine(440.0, 48000.0, start, frames) });
}

std::vector<float> concat(AudioResampler& resampler, const std::vector<PcmBufferPtr>& buffers)
{
    std::vector<float> out;
    for (const auto& b : buffers) {
        if (auto converted = resampler.convert(b)) {
            EXPECT_EQ(converted->format, targetAudioFormat());
            EXPECT_EQ(converted->channels.size(), 1u);
            out.insert(out.end(), converted->channels[0].begin(), converted->channels[0].end());
        }
    }
    return out;
}

} // namespace

TEST(AudioResampler, NothingForEmptyOrMalformedBuffers)
{
    AudioResampler resampler;
    EXPECT_EQ(resampler.convert(nullptr), nullptr);
    EXPECT_EQ(resampler.convert(buffer({ 48000.0, 2 }, { {}, {} })), nullptr);
    // Channels of different lengths, or fewer channels than the format says.
    EXPECT_EQ(resampler.convert(buffer({ 48000.0, 2 }, { std::vector<float>(64), std::vector<float>(32) })),
        nullptr);
    EXPECT_EQ(resampler.convert(buffer({ 48000.0, 2 }, { std::vector<float>(64) })), nullptr);
}

TEST(AudioResampler, TargetFormatPassesThroughAsTheSameBuffer)
{
    AudioResampler resampler;
    auto input = std::make_shared<PcmBuffer>(PcmBuffer::mono16k(sine(440.0, 16000.0, 0, 320)));
    EXPECT_EQ(resampler.convert(input).get(), input.get());
    EXPECT_EQ(resampler.convertersBuilt(), 0);
}

TEST(AudioResampler, StreamOfStereoBuffersMatchesOneShotConversion)
{
    // Odd sizes on purpose: the filter history must carry across every boundary.
    const std::vector<std::size_t> sizes { 1024, 1, 333, 4096, 7, 1024, 2000, 513 };
    std::vector<PcmBufferPtr> pieces;
    std::size_t total = 0;
    for (std::size_t n : sizes) {
        pieces.push_back(stereo48k(total, n));
        total += n;
    }
    AudioResampler streaming;
    std::size_t index = 0;
    std::vector<float> streamed;
    for (const auto& piece : pieces) {
        const std::size_t frames = sizes[index++];
        if (auto converted = streaming.convert(piece)) {
            // Never more than the capacity the input allows.
            EXPECT_LE(converted->frameLength(), static_cast<std::size_t>(std::ceil(frames / 3.0)) + 16);
            streamed.insert(streamed.end(), converted->channels[0].begin(), converted->channels[0].end());
        }
    }
    EXPECT_EQ(streaming.convertersBuilt(), 1);

    AudioResampler oneShot;
    const std::vector<float> whole = concat(oneShot, { stereo48k(0, total) });
    // The filter holds back at most one of its blocks (a few thousand frames) until more input comes.
    ASSERT_GT(streamed.size(), total / 3 / 2);
    ASSERT_GT(whole.size(), total / 3 / 2);
    const std::size_t common = std::min(streamed.size(), whole.size());
    for (std::size_t i = 0; i < common; ++i)
        ASSERT_NEAR(streamed[i], whole[i], 1e-5f) << "at sample " << i;
}

TEST(AudioResampler, KeepsPitchAndLevelAndAveragesStereo)
{
    // The channels carry the tone at 1.5 and 0.5 times its level: their average is the tone.
    const double rate = 44100.0;
    const std::size_t frames = 44100;
    std::vector<float> left = sine(1000.0, rate, 0, frames, 0.75f);
    std::vector<float> right = sine(1000.0, rate, 0, frames, 0.25f);
    AudioResampler resampler;
    std::vector<float> out;
    for (std::size_t start = 0; start < frames; start += 2048) {
        const std::size_t n = std::min<std::size_t>(2048, frames - start);
        auto piece = buffer({ rate, 2 },
            { std::vector<float>(left.begin() + start, left.begin() + start + n),
                std::vector<float>(right.begin() + start, right.begin() + start + n) });
        if (auto converted = resampler.convert(piece))
            out.insert(out.end(), converted->channels[0].begin(), converted->channels[0].end());
    }
    ASSERT_GT(out.size(), 15000u);
    // The resampler removes its own delay, so the output lines up with the input in time.
    const std::vector<float> expected = sine(1000.0, 16000.0, 0, out.size());
    for (std::size_t i = 800; i < out.size(); ++i)
        ASSERT_NEAR(out[i], expected[i], 2e-3f) << "at sample " << i;
}

TEST(AudioResampler, FormatChangeBuildsANewConverterEachTime)
{
    AudioResampler resampler;
    EXPECT_NE(resampler.convert(stereo48k(0, 4800)), nullptr);
    EXPECT_NE(resampler.convert(stereo48k(4800, 4800)), nullptr);
    EXPECT_EQ(resampler.convertersBuilt(), 1);

    auto mono441 = buffer({ 44100.0, 1 }, { sine(440.0, 44100.0, 0, 4410) });
    EXPECT_NE(resampler.convert(mono441), nullptr);
    EXPECT_EQ(resampler.convertersBuilt(), 2);
    EXPECT_EQ(resampler.cachedSourceFormat(), (AudioFormat { 44100.0, 1 }));

    EXPECT_NE(resampler.convert(stereo48k(0, 4800)), nullptr);
    EXPECT_EQ(resampler.convertersBuilt(), 3);
}

TEST(AudioResampler, UnconvertibleFormatIsDroppedWithoutRetrying)
{
    for (const AudioFormat format : { AudioFormat { 0.0, 1 }, AudioFormat { -8000.0, 1 },
             AudioFormat { std::numeric_limits<double>::quiet_NaN(), 1 }, AudioFormat { 1e12, 1 } }) {
        AudioResampler resampler;
        EXPECT_EQ(resampler.convert(buffer(format, { std::vector<float>(512, 0.1f) })), nullptr);
        EXPECT_EQ(resampler.convert(buffer(format, { std::vector<float>(512, 0.1f) })), nullptr);
        EXPECT_EQ(resampler.convertersBuilt(), 1) << format.sampleRate;
        // A usable format afterwards works again.
        EXPECT_NE(resampler.convert(stereo48k(0, 4800)), nullptr);
    }
}

TEST(AudioResampler, NonFiniteSamplesDoNotSpoilTheStream)
{
    AudioResampler resampler;
    auto poisoned = stereo48k(0, 4800);
    poisoned->channels[0][100] = std::numeric_limits<float>::quiet_NaN();
    poisoned->channels[1][200] = std::numeric_limits<float>::infinity();
    std::vector<float> out = concat(resampler, { poisoned, stereo48k(4800, 4800), stereo48k(9600, 4800) });
    ASSERT_FALSE(out.empty());
    for (float s : out)
        ASSERT_TRUE(std::isfinite(s));
}
