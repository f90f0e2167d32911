#include "audio/PcmBuffer.h"

#include <cstring>

namespace tolvaro {

PcmBufferPtr pcmBuffer(const void* interleaved, std::size_t byteCount, const AudioFormat& format)
{
    if (interleaved == nullptr || format.channelCount <= 0)
        return nullptr;
    const auto channelCount = static_cast<std::size_t>(format.channelCount);
    const std::size_t frames = byteCount / (sizeof(float) * channelCount);
    if (frames == 0)
        return nullptr;
    auto buffer = std::make_shared<PcmBuffer>(format, frames);
    deinterleave(interleaved, frames, *buffer, 0);
    return buffer;
}

void deinterleave(const void* interleaved, std::size_t frames, PcmBuffer& into, std::size_t atFrame)
{
    const std::size_t channelCount = into.channels.size();
    const auto* bytes = static_cast<const unsigned char*>(interleaved);
    // memcpy per sample: the fragment comes straight from the sound server and need not be
    // aligned for float.
    for (std::size_t c = 0; c < channelCount; ++c) {
        float* out = into.channels[c].data() + atFrame;
        for (std::size_t f = 0; f < frames; ++f)
            std::memcpy(out + f, bytes + (f * channelCount + c) * sizeof(float), sizeof(float));
    }
}

} // namespace tolvaro
