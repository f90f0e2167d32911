#pragma once

#include "audio/AudioCapture.h"
#include "audio/AudioResampler.h"
#include "platform/pulse/PulseClient.h"

#include <memory>
#include <mutex>
#include <vector>

namespace tolvaro {

// What the two sound-server captures share: the connection of a running capture, the hand-over
// of a connection whose stream failed, and the resampler that turns every recorded buffer into
// the target format.
class PulseCapture : public AudioCapture {
public:
    ~PulseCapture() override;

    Status start() final;
    void stop() final;
    bool isCapturing() const final;

protected:
    // Finds the device on a connected client and starts its record stream, wiring the stream's
    // data to deliver() and its failure to failureHandler(client).
    virtual Status startRecording(pulse::PulseClient& client) = 0;
    // Maps a failed connection to this capture's own error.
    virtual ErrorPtr connectionError(const ErrorPtr& error) const = 0;

    // Converts a recorded buffer and hands it to onAudio. Called on the capture thread.
    void deliver(const PcmBufferPtr& buffer);
    pulse::PulseClient::FailureHandler failureHandler(const pulse::PulseClient* client);

private:
    // stop() called from one of this capture's own callbacks, where its thread cannot be joined.
    bool stopFromCaptureThread();
    void closeRetired();

    // Serializes start() and stop(); never taken on the capture thread.
    std::mutex m_control;
    // Guards the clients, which the capture thread also touches when its stream fails.
    mutable std::mutex m_state;
    std::unique_ptr<pulse::PulseClient> m_client;
    // Clients whose stream ended on the capture thread (failed, or stopped from a callback);
    // their threads are joined by the next start() or stop().
    std::vector<std::unique_ptr<pulse::PulseClient>> m_retired;
    AudioResampler m_resampler;
};

} // namespace tolvaro
