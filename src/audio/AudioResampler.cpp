#include "audio/AudioResampler.h"

#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvaro {

namespace {

bool convertible(const AudioFormat& format)
{
    // Rates outside this range are no real device; soxr would either refuse them or build a
    // filter of absurd length.
    return std::isfinite(format.sampleRate) && format.sampleRate >= 1000.0 && format.sampleRate <= 768000.0
        && format.channelCount > 0;
}

bool wellFormed(const PcmBuffer& buffer)
{
    if (buffer.format.channelCount <= 0
        || buffer.channels.size() != static_cast<std::size_t>(buffer.format.channelCount))
        return false;
    const std::size_t frames = buffer.frameLength();
    for (const auto& channel : buffer.channels) {
        if (channel.size() != frames)
            return false;
    }
    return true;
}

// Infinities and NaNs (all exponent bits set) become 0. Bit arithmetic without branches, so
// that the loops over a buffer stay cheap.
inline float finiteOrZero(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint32_t keep = (bits & 0x7f800000u) == 0x7f800000u ? 0u : ~0u;
    bits &= keep;
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

// Format equality that also holds for the same unusable rate, so a broken format is tried once.
bool sameFormat(const AudioFormat& a, const AudioFormat& b)
{
    return a.channelCount == b.channelCount
        && (a.sampleRate == b.sampleRate || (std::isnan(a.sampleRate) && std::isnan(b.sampleRate)));
}

} // namespace

AudioResampler::~AudioResampler()
{
    soxr_delete(m_converter);
}

void AudioResampler::rebuild(const AudioFormat& format)
{
    soxr_delete(m_converter);
    m_converter = nullptr;
    m_cachedSourceFormat = format;
    ++m_convertersBuilt;
    if (!convertible(format))
        return;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: this runs on a capture callback and must not fan out over the machine.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t converter
        = soxr_create(format.sampleRate, targetAudioFormat().sampleRate, 1, &error, &io, &quality, &runtime);
    if (error != nullptr) {
        soxr_delete(converter);
        return;
    }
    m_converter = converter;
}

PcmBufferPtr AudioResampler::convert(const PcmBufferPtr& buffer)
{
    if (!buffer || buffer->frameLength() == 0)
        return nullptr;
    if (buffer->format == targetAudioFormat())
        return buffer;
    if (!wellFormed(*buffer))
        return nullptr;
    if (!m_cachedSourceFormat || !sameFormat(*m_cachedSourceFormat, buffer->format))
        rebuild(buffer->format);
    if (m_converter == nullptr)
        return nullptr;

    // Average the channels to mono. Samples that are not finite become silence: one NaN would
    // otherwise spread through the filter into every later buffer of the stream.
    const std::size_t frames = buffer->frameLength();
    const auto channelCount = buffer->channels.size();
    const float scale = 1.0f / static_cast<float>(channelCount);
    m_mono.resize(frames);
    float* mono = m_mono.data();
    const float* first = buffer->channels[0].data();
    for (std::size_t f = 0; f < frames; ++f)
        mono[f] = finiteOrZero(first[f]);
    for (std::size_t c = 1; c < channelCount; ++c) {
        const float* channel = buffer->channels[c].data();
        for (std::size_t f = 0; f < frames; ++f)
            mono[f] += finiteOrZero(channel[f]);
    }
    if (channelCount > 1) {
        for (std::size_t f = 0; f < frames; ++f)
            mono[f] *= scale;
    }

    const double ratio = targetAudioFormat().sampleRate / buffer->format.sampleRate;
    std::size_t capacity = static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(frames))) + 16;
    auto out = std::make_shared<PcmBuffer>(targetAudioFormat(), capacity);
    std::vector<float>& output = out->channels.front();
    std::size_t consumed = 0;
    std::size_t produced = 0;
    // The whole input goes in now; the filter keeps what it cannot emit yet for the next buffer.
    while (consumed < frames) {
        if (produced == output.size())
            output.resize(output.size() * 2);
        std::size_t inDone = 0;
        std::size_t outDone = 0;
        const soxr_error_t error = soxr_process(m_converter, m_mono.data() + consumed, frames - consumed,
            &inDone, output.data() + produced, output.size() - produced, &outDone);
        if (error != nullptr)
            return nullptr;
        consumed += inDone;
        produced += outDone;
        if (inDone == 0 && outDone == 0)
            break;
    }
    if (produced == 0)
        return nullptr;
    output.resize(produced);
    return out;
}

} // namespace tolvaro
