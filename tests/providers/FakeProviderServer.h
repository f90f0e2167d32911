#pragma once

// A loopback HTTP/1.1 server for the provider clients: it records every request and answers
// each connection with the next scripted response, sent in steps with delays, so tests can
// split events across reads, stall, cut a stream or never end it.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

namespace tolvaro::test {

struct RecordedRequest {
    QByteArray method;
    QByteArray target; // path and query
    QList<QPair<QByteArray, QByteArray>> headers; // in the order sent, names lower case
    QByteArray body;

    QByteArray header(const QByteArray& lowerName) const;
    QJsonObject json() const;
};

struct ScriptedResponse {
    struct Step {
        int delayMs = 0;
        QByteArray bytes;
    };
    int status = 200;
    QList<Step> steps;
    bool chunked = true;
    bool cut = false; // close the connection without ending the body
    bool hold = false; // keep the connection open after the last step

    // A 200 event stream of the given lines, each followed by "\n", one write per line.
    static ScriptedResponse events(const QList<QByteArray>& lines, int delayMs = 0);
    // A status with a body sent in one step.
    static ScriptedResponse plain(int status, const QByteArray& body);
};

class FakeProviderServer : public QObject {
public:
    FakeProviderServer();
    ~FakeProviderServer() override;

    QUrl url() const;
    // Stops listening; later connections are refused.
    void close() { m_server.close(); }
    void enqueue(const ScriptedResponse& response) { m_script.append(response); }
    const QList<RecordedRequest>& requests() const { return m_requests; }
    // Connections that are still open.
    int openConnections() const { return m_open; }

private:
    void onConnection();
    void serve(QTcpSocket* socket, const ScriptedResponse& response);

    QTcpServer m_server;
    QList<ScriptedResponse> m_script;
    QList<RecordedRequest> m_requests;
    int m_open = 0;
};

} // namespace tolvaro::test
