#pragma once

// Energy-based segmentation of a 16 kHz mono stream into speech segments. Each engine owns one
// detector, feeds it every buffer it receives and turns its events into recognition segments.
// All time here is audio time: the summed durations of the chunks given to process().

#include <cstddef>
#include <functional>
#include <span>

namespace tolvaro {

class VoiceActivityDetector final {
public:
    struct Configuration {
        // Root-mean-square level at or above which a chunk counts as voiced (compared as float).
        float energyThreshold = 0.006f;
        // Quiet time that ends a segment.
        double trailingSilence = 0.5;
        // Voiced time below which an ended segment reports a duration of 0.
        double minimumSpeechDuration = 0.2;
        // Segment length at which a segment is cut.
        double maximumSpeechDuration = 25.0;
    };

    struct Event {
        enum class Kind { speechStarted, speechContinuing, speechEnded };

        Kind kind = Kind::speechStarted;
        // speechContinuing: the segment's length so far; speechEnded: its voiced time (or 0).
        double seconds = 0.0;

        static Event speechStarted() { return { Kind::speechStarted, 0.0 }; }
        static Event speechContinuing(double elapsed) { return { Kind::speechContinuing, elapsed }; }
        static Event speechEnded(double duration) { return { Kind::speechEnded, duration }; }
        double elapsed() const { return seconds; }
        double duration() const { return seconds; }
        bool operator==(const Event&) const = default;
    };

    using EventHandler = std::function<void(const Event&)>;

    // Called synchronously from inside process(), on the caller's thread.
    EventHandler onEvent;

    // Feeds one chunk of 16 kHz mono samples; emits zero, one or two events before returning.
    void process(std::span<const float> samples);
    // Back to idle without any event; a segment open at this moment ends silently.
    void reset();

    const Configuration& configuration() const { return m_configuration; }
    double partialInterval() const { return m_partialInterval; }
    double sampleRate() const { return m_sampleRate; }
    bool isSpeaking() const { return m_isSpeaking; }
    double speechDuration() const { return m_speechDuration; }
    double voicedDuration() const { return m_voicedDuration; }
    double silenceDuration() const { return m_silenceDuration; }
    double sinceLastPartial() const { return m_sinceLastPartial; }

private:
    void beginSpeech(double duration);
    void endSpeech();
    void send(const Event& event);

    const Configuration m_configuration {};
    const double m_partialInterval = 1.5;
    const double m_sampleRate = 16000.0;
    bool m_isSpeaking = false;
    double m_speechDuration = 0.0;
    double m_voicedDuration = 0.0;
    double m_silenceDuration = 0.0;
    double m_sinceLastPartial = 0.0;
};

} // namespace tolvaro
