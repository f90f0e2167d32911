#include "FakeProviderServer.h"

#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace tolvaro::test {

QByteArray RecordedRequest::header(const QByteArray& lowerName) const
{
    for (const auto& [name, value] : headers) {
        if (name == lowerName)
            return value;
    }
    return {};
}

QJsonObject RecordedRequest::json() const
{
    return QJsonDocument::fromJson(body).object();
}

ScriptedResponse ScriptedResponse::events(const QList<QByteArray>& lines, int delayMs)
{
    ScriptedResponse r;
    for (const QByteArray& line : lines)
        r.steps.append({ delayMs, line + '\n' });
    return r;
}

ScriptedResponse ScriptedResponse::plain(int status, const QByteArray& body)
{
    ScriptedResponse r;
    r.status = status;
    r.steps.append({ 0, body });
    return r;
}

FakeProviderServer::FakeProviderServer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &FakeProviderServer::onConnection);
}

FakeProviderServer::~FakeProviderServer() = default;

QUrl FakeProviderServer::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

void FakeProviderServer::onConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        ++m_open;
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            --m_open;
            socket->deleteLater();
        });
        auto buffer = std::make_shared<QByteArray>();
        auto served = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, served] {
            buffer->append(socket->readAll());
            if (*served)
                return;
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            RecordedRequest request;
            const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon < 0)
                    continue;
                const QByteArray name = lines[i].left(colon).trimmed().toLower();
                const QByteArray value = lines[i].mid(colon + 1).trimmed();
                request.headers.append({ name, value });
                if (name == "content-length")
                    length = value.toLongLong();
            }
            if (buffer->size() < headEnd + 4 + length)
                return;
            request.body = buffer->mid(headEnd + 4, length);
            *served = true;
            m_requests.append(request);
            const ScriptedResponse response = m_script.isEmpty()
                ? ScriptedResponse::plain(500, "no scripted response")
                : m_script.takeFirst();
            serve(socket, response);
        });
    }
}

namespace {
// Sends one scripted response, step by step; lives as a child of its socket.
class Responder final : public QObject {
public:
    Responder(QTcpSocket* socket, ScriptedResponse response)
        : QObject(socket)
        , m_socket(socket)
        , m_response(std::move(response))
    {
    }

    void sendNext()
    {
        if (m_next >= m_response.steps.size()) {
            if (m_response.hold)
                return;
            if (m_response.chunked && !m_response.cut)
                m_socket->write("0\r\n\r\n");
            m_socket->flush();
            m_socket->disconnectFromHost();
            return;
        }
        const ScriptedResponse::Step step = m_response.steps.at(m_next++);
        QTimer::singleShot(step.delayMs, this, [this, step] {
            if (m_response.chunked && !step.bytes.isEmpty())
                m_socket->write(QByteArray::number(step.bytes.size(), 16) + "\r\n" + step.bytes + "\r\n");
            else
                m_socket->write(step.bytes);
            m_socket->flush();
            sendNext();
        });
    }

private:
    QTcpSocket* m_socket;
    ScriptedResponse m_response;
    qsizetype m_next = 0;
};
} // namespace

void FakeProviderServer::serve(QTcpSocket* socket, const ScriptedResponse& response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
    head += response.status == 200 ? "Content-Type: text/event-stream\r\n"
                                   : "Content-Type: application/json\r\n";
    head += response.chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
    head += "\r\n";
    socket->write(head);
    (new Responder(socket, response))->sendNext();
}

} // namespace tolvaro::test
