#include "audio/SpeakerBleedGate.h"

#include <cmath>

namespace tolvaro {

void SpeakerBleedGate::noteOutput(const PcmBuffer& buffer, Clock::time_point at)
{
    if (buffer.channels.empty() || buffer.channels.front().empty())
        return;
    const auto& first = buffer.channels.front();
    const float level = rootMeanSquare(first.data(), first.size());
    // Written so that a level that is not a number counts as quiet.
    if (!(level >= outputLevelThreshold))
        return;
    const Clock::time_point candidate = at + holdTime;
    std::lock_guard guard(m_lock);
    if (candidate >= m_audibleUntil)
        m_audibleUntil = candidate;
}

bool SpeakerBleedGate::isAudible(Clock::time_point at) const
{
    std::lock_guard guard(m_lock);
    return at < m_audibleUntil;
}

} // namespace tolvaro
