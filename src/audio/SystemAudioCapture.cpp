#include "audio/SystemAudioCapture.h"

#include "catalogue/UIText.h"

namespace tolvaro {

using CaptureError = SystemAudioCapture::CaptureError;

QString CaptureError::description() const
{
    switch (m_kind) {
    case Kind::staleGrant:
        return QStringLiteral(
                   "The sound server accepts Tolvaro but refuses to list its devices. Reset the access "
                   "recorded for this application, then start again so it can be granted anew:\n\n"
                   "1. Run in a terminal:  flatpak permission-reset ")
            + QStringLiteral(TOLVARO_APP_ID)
            + QStringLiteral("\n2. Quit and reopen Tolvaro\n3. Press Start and allow when asked\n\n"
                             "If it keeps recurring, restart the sound server: systemctl --user restart "
                             "pipewire-pulse pulseaudio")
            + QStringLiteral("\n\nSystem reported: ")
            + (m_underlying ? m_underlying->description() : QString());
    case Kind::noDisplayAvailable:
        return QStringLiteral("No output device available to capture system audio from.");
    case Kind::permissionDenied:
        return QStringLiteral(
            "Access to the sound server is required to hear the other side of the call. Make sure it is "
            "running and lets Tolvaro connect, then press Start again \u2014 Tolvaro connects anew on every "
            "start.");
    }
    return {};
}

SystemAudioCapture::~SystemAudioCapture()
{
    stop();
}

ErrorPtr SystemAudioCapture::connectionError(const ErrorPtr&) const
{
    return makeError<CaptureError>(CaptureError::Kind::permissionDenied);
}

Status SystemAudioCapture::startRecording(pulse::PulseClient& client)
{
    const auto server = client.serverInfo();
    if (!server)
        return makeError<CaptureError>(CaptureError::Kind::staleGrant, server.error());
    if (server->defaultSinkName.isEmpty())
        return makeError<CaptureError>(CaptureError::Kind::noDisplayAvailable);
    const auto sink = client.sinkInfo(server->defaultSinkName);
    if (!sink) {
        const auto* pulseError = errorAs<pulse::PulseError>(sink.error());
        if (pulseError && pulseError->isNoSuchEntity())
            return makeError<CaptureError>(CaptureError::Kind::noDisplayAvailable);
        return makeError<CaptureError>(CaptureError::Kind::staleGrant, sink.error());
    }
    if (sink->monitorSourceName.isEmpty())
        return makeError<CaptureError>(CaptureError::Kind::noDisplayAvailable);

    const AudioFormat format { static_cast<double>(sampleRate), channelCount };
    return client.record(
        sink->monitorSourceName, sampleRate, channelCount, fragmentFrames,
        [this, format](const void* data, std::size_t bytes) { deliver(pcmBuffer(data, bytes, format)); },
        failureHandler(&client));
}

} // namespace tolvaro
