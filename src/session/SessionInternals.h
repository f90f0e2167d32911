#pragma once

// Private to the session library: what the parts of SessionController share.

#include "providers/LLMProviding.h"
#include "providers/LLMStream.h"
#include "session/AnswerSuggester.h"
#include "session/SessionController.h"

#include <QCoreApplication>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <optional>

namespace tolvaro {

// One running language-model request. Its signal connections are bound to `receiver`, which
// also owns the stream; cancel() cuts them before it stops the stream, so a cancelled or
// replaced request never writes again, whatever the stream still emits.
struct SessionController::Request {
    QUuid target;
    // A turn translation of the turn's final text (Stop lets these run on).
    bool isFinal = false;
    QPointer<QObject> receiver;
    QPointer<QObject> source;
    std::function<void()> cancelSource;

    // Reply and phrasing: the latest text and the time of the last write into the suggestion.
    AnswerSuggester::Draft latest;
    bool hasDraft = false;
    std::optional<Clock::SteadyTime> lastWrite;
    // Message translation: everything received.
    QString collected;

    Request() { receiver = new QObject; }
    ~Request() { cancel(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Sends the request through the client; the stream belongs to the receiver.
    LLMStream* send(LLMProviding& client, const LLMRequest& request)
    {
        LLMStream* stream = client.stream(request, receiver);
        source = stream;
        cancelSource = [stream = QPointer<LLMStream>(stream)] {
            if (stream)
                stream->cancel();
        };
        return stream;
    }

    void cancel()
    {
        if (!receiver)
            return;
        if (source)
            QObject::disconnect(source, nullptr, receiver, nullptr);
        if (cancelSource)
            cancelSource();
        end();
    }
    // The request is over: its objects go once control is back in the event loop (it may end
    // from inside one of its own stream's signals).
    void end()
    {
        if (receiver)
            receiver->deleteLater();
        receiver = nullptr;
    }
    bool isRunning() const { return receiver != nullptr; }
};

// Every request of the session: one system prompt and one user message.
inline LLMRequest oneMessageRequest(
    QString system, QString userText, QString model, ReasoningEffort effort, qint64 maxTokens)
{
    LLMRequest request;
    request.system = std::move(system);
    request.messages = { LLMMessage { LLMMessage::Role::user, std::move(userText) } };
    request.model = std::move(model);
    request.effort = effort;
    request.maxTokens = maxTokens;
    return request;
}

// One session start under way, from beginSession() until listening or failure.
struct SessionController::StartRun {
    quint64 generation = 0;
    // The engines until they are started and handed to the controller.
    EnginePtr them;
    EnginePtr me;
    // While they load their models: a stop gives the loads up.
    bool preparing = false;
};

// Runs work on the thread pool and then on the GUI thread, unless context is gone by then.
template <class Work, class Then> void runOffGuiThread(QObject* context, Work work, Then then)
{
    QtConcurrent::run(std::move(work)).then(context, std::move(then));
}

// Calls f on the GUI thread, from any thread.
template <class F> void postToGuiThread(F f)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

} // namespace tolvaro
