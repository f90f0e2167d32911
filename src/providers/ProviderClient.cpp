#include "ProviderClient.h"

#include "EventStream.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace tolvaro {

namespace {

QString providerEnvName(LLMProviderID p)
{
    return QStringLiteral("TOLVARO_%1_BASE_URL").arg(rawValue(p).toUpper());
}

QUrl vendorBaseURL(LLMProviderID p)
{
    switch (p) {
    case LLMProviderID::anthropic:
        return QUrl(QStringLiteral("https://api.anthropic.com"));
    case LLMProviderID::openai:
        return QUrl(QStringLiteral("https://api.openai.com"));
    case LLMProviderID::google:
        return QUrl(QStringLiteral("https://generativelanguage.googleapis.com"));
    }
    return {};
}

bool isLoopbackHost(const QString& host)
{
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

std::optional<int> httpStatus(QNetworkReply* reply)
{
    const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!v.isValid())
        return std::nullopt;
    return v.toInt();
}

ErrorPtr transportError(QNetworkReply* reply)
{
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return cancellationError();
    return makeError<ForeignError>(QStringLiteral("network"), int(reply->error()), reply->errorString());
}

QString stallText(LLMProviderID p, int ms)
{
    return QStringLiteral("%1 sent no data for %2 seconds; the request was stopped.")
        .arg(displayName(p))
        .arg(ms / 1000);
}

QString overtimeText(LLMProviderID p, int ms)
{
    return QStringLiteral("%1 did not finish the request within %2 seconds; it was stopped.")
        .arg(displayName(p))
        .arg(ms / 1000);
}

// Stops a transfer that stalls or runs too long. Lives as a child of the reply.
class TransferGuard final : public QObject {
public:
    TransferGuard(QNetworkReply* reply, const ProviderClient::Limits& limits,
        std::function<void(int ms, bool stall)> onTimeout)
        : QObject(reply)
        , m_stallMs(limits.stallMs)
        , m_totalMs(limits.totalMs)
        , m_onTimeout(std::move(onTimeout))
    {
        m_stall.setSingleShot(true);
        m_total.setSingleShot(true);
        connect(&m_stall, &QTimer::timeout, this, [this] { m_onTimeout(m_stallMs, true); });
        connect(&m_total, &QTimer::timeout, this, [this] { m_onTimeout(m_totalMs, false); });
        connect(reply, &QNetworkReply::readyRead, this, [this] { m_stall.start(m_stallMs); });
        connect(reply, &QNetworkReply::uploadProgress, this, [this] { m_stall.start(m_stallMs); });
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { m_stall.start(m_stallMs); });
        connect(reply, &QNetworkReply::finished, this, [this] {
            m_stall.stop();
            m_total.stop();
        });
        m_stall.start(m_stallMs);
        m_total.start(m_totalMs);
    }

private:
    QTimer m_stall;
    QTimer m_total;
    int m_stallMs;
    int m_totalMs;
    std::function<void(int, bool)> m_onTimeout;
};

// The streamed request of one stream: the tuned attempt, then at most one untuned attempt
// after a 400.
class HttpLLMStream final : public LLMStream {
public:
    HttpLLMStream(ProviderClient* client, const LLMRequest& request, QObject* parent)
        : LLMStream(client->providerID(), parent)
        , m_client(client)
        , m_request(request)
        , m_lines(client->limits().maxLineBytes)
    {
    }

    ~HttpLLMStream() override { dropReply(); }

    void startAttempt(bool tuned)
    {
        m_tuned = tuned;
        if (!m_client) {
            failLater(cancellationError());
            return;
        }
        const std::optional<QString> key = m_client->currentKey();
        if (!key) {
            failLater(makeError<LLMError>(LLMError::missingAPIKey(provider())));
            return;
        }
        if (m_request.model.isEmpty()) {
            failLater(makeError<LLMError>(LLMError::noModelSelected(provider())));
            return;
        }
        Result<ProviderClient::Prepared> prepared = m_client->prepareStream(m_request, tuned, *key);
        if (!prepared) {
            failLater(prepared.error());
            return;
        }
        m_status.reset();
        m_errorBody.clear();
        m_lines = LineSplitter(m_client->limits().maxLineBytes);
        QNetworkReply* reply = m_client->network()->post(prepared->request, prepared->body);
        m_reply = reply;
        const ProviderClient::Limits limits = m_client->limits();
        new TransferGuard(reply, limits, [this](int ms, bool stall) {
            const LLMProviderID p = provider();
            fail(makeError<ForeignError>(QStringLiteral("network"), int(QNetworkReply::TimeoutError),
                stall ? stallText(p, ms) : overtimeText(p, ms)));
        });
        connect(reply, &QNetworkReply::readyRead, this, &HttpLLMStream::onReadyRead);
        connect(reply, &QNetworkReply::finished, this, &HttpLLMStream::onFinished);
        connect(reply, &QObject::destroyed, this, [this] {
            // The reply went away with its network manager (the client is gone).
            m_reply = nullptr;
            fail(cancellationError());
        });
    }

protected:
    void stopProducing() override { dropReply(); }

private:
    void dropReply()
    {
        if (QNetworkReply* reply = m_reply) {
            m_reply = nullptr;
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
    }

    bool isErrorStatus() const { return m_status && *m_status != 200; }

    void readHead()
    {
        if (!m_status && m_reply)
            m_status = httpStatus(m_reply).value_or(200); // not HTTP: read as a success
    }

    void onReadyRead()
    {
        if (isEnded() || !m_reply)
            return;
        readHead();
        const QByteArray data = m_reply->readAll();
        if (isErrorStatus()) {
            if (collectErrorBody(data))
                endErrorResponse();
            return;
        }
        handleLines(m_lines.feed(data));
    }

    void onFinished()
    {
        if (isEnded() || !m_reply)
            return;
        readHead();
        const QByteArray data = m_reply->readAll();
        if (isErrorStatus() && httpStatus(m_reply)) {
            collectErrorBody(data);
            endErrorResponse();
            return;
        }
        QPointer<HttpLLMStream> self(this);
        if (m_reply->error() == QNetworkReply::NoError) {
            handleLines(m_lines.feed(data));
            if (!self || isEnded())
                return;
            handleLines(m_lines.finish());
            if (!self || isEnded())
                return;
            finish();
            return;
        }
        // A transport failure, possibly after part of the answer: what was delivered stays.
        handleLines(m_lines.feed(data));
        if (!self || isEnded() || !m_reply)
            return;
        fail(transportError(m_reply));
    }

    // Appends to the error body, without line breaks; true when the cap is reached.
    bool collectErrorBody(const QByteArray& data)
    {
        for (char c : data) {
            if (c != '\n' && c != '\r')
                m_errorBody.append(c);
        }
        const qsizetype cap = m_client ? m_client->limits().maxErrorBodyBytes : 0;
        if (m_errorBody.size() >= cap) {
            m_errorBody.truncate(cap);
            return true;
        }
        return false;
    }

    void endErrorResponse()
    {
        const int status = m_status.value_or(-1);
        const QString body = QString::fromUtf8(m_errorBody);
        if (status == 400 && m_tuned) {
            // Some models refuse the tuning options; ask once more without them.
            dropReply();
            startAttempt(false);
            return;
        }
        if (status == 400)
            fail(makeError<LLMError>(LLMError::badRequest(body)));
        else
            fail(makeError<LLMError>(LLMError::http(provider(), status, body)));
    }

    void handleLines(const QList<QByteArray>& lines)
    {
        QPointer<HttpLLMStream> self(this);
        for (const QByteArray& line : lines) {
            if (!self || isEnded())
                return;
            const std::optional<QJsonObject> object = parseSSEDataLine(QString::fromUtf8(line));
            if (!object || !m_client)
                continue;
            ProviderClient::Event event = m_client->readEvent(*object);
            if (event.error) {
                fail(event.error);
                return;
            }
            if (event.piece)
                deliver(*event.piece);
        }
        if (self && !isEnded() && m_lines.overflowed())
            fail(makeError<LLMError>(
                LLMError::http(provider(), -1, QStringLiteral("The answer held an oversized event."))));
    }

    QPointer<ProviderClient> m_client;
    LLMRequest m_request;
    QPointer<QNetworkReply> m_reply;
    LineSplitter m_lines;
    std::optional<int> m_status;
    QByteArray m_errorBody;
    bool m_tuned = true;
};

} // namespace

ProviderClient::ProviderClient(LLMProviderID provider, KeyFunction apiKey, QObject* parent)
    : QObject(parent)
    , m_provider(provider)
    , m_apiKey(std::move(apiKey))
    , m_baseURL(configuredBaseURL(provider))
    , m_network(new QNetworkAccessManager(this))
{
    // Nothing of a request is kept: no cookies, no cache.
    m_network->setCookieJar(new QNetworkCookieJar(m_network));
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ProviderClient::~ProviderClient() = default;

QUrl ProviderClient::configuredBaseURL(LLMProviderID provider)
{
    const QString text = qEnvironmentVariable(providerEnvName(provider).toLatin1().constData());
    if (text.isEmpty())
        return vendorBaseURL(provider);
    const QUrl url(text, QUrl::StrictMode);
    const bool secure = url.scheme() == QLatin1String("https");
    const bool local = url.scheme() == QLatin1String("http") && isLoopbackHost(url.host());
    if (!url.isValid() || url.host().isEmpty() || !(secure || local)) {
        qWarning("Ignoring %s: only https, or http to this machine, may carry API keys.",
            qPrintable(providerEnvName(provider)));
        return vendorBaseURL(provider);
    }
    return url;
}

std::optional<QString> ProviderClient::currentKey() const
{
    std::optional<QString> key = m_apiKey ? m_apiKey() : std::nullopt;
    if (!key)
        return std::nullopt;
    // A key goes into a header: a line break or other control character pasted into it must
    // never end the header and start another one. No provider's key contains one.
    key->removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    if (key->isEmpty())
        return std::nullopt;
    return key;
}

QString ProviderClient::baseText() const
{
    QString text = m_baseURL.toString(QUrl::FullyEncoded);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

QNetworkRequest ProviderClient::newRequest(const QString& pathAndQuery) const
{
    return newRequest(QUrl::fromEncoded((baseText() + pathAndQuery).toUtf8(), QUrl::StrictMode));
}

QNetworkRequest ProviderClient::newRequest(const QUrl& url) const
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    return request;
}

LLMStream* ProviderClient::stream(const LLMRequest& request, QObject* parent)
{
    auto* s = new HttpLLMStream(this, request, parent);
    s->startAttempt(true);
    return s;
}

void ProviderClient::listModels(QObject* context, ModelListCallback done)
{
    const std::optional<QString> key = currentKey();
    if (!key) {
        QMetaObject::invokeMethod(
            context, [done, p = m_provider] { done(makeError<LLMError>(LLMError::missingAPIKey(p))); },
            Qt::QueuedConnection);
        return;
    }
    QPointer<ProviderClient> self(this);
    fetchJSON(prepareModelList(*key), context, [self, done](Result<QJsonObject> answer) {
        if (!answer) {
            done(answer.error());
            return;
        }
        if (!self) {
            done(cancellationError());
            return;
        }
        done(self->readModelList(answer.value()));
    });
}

void ProviderClient::fetchJSON(const QNetworkRequest& request, QObject* context, JsonCallback done)
{
    QNetworkReply* reply = m_network->get(request);
    // Why we stopped the transfer ourselves, if we did.
    auto stopped = std::make_shared<ErrorPtr>();
    const LLMProviderID p = m_provider;
    new TransferGuard(reply, m_limits, [reply, stopped, p](int ms, bool stall) {
        *stopped = makeError<ForeignError>(QStringLiteral("network"), int(QNetworkReply::TimeoutError),
            stall ? stallText(p, ms) : overtimeText(p, ms));
        reply->abort();
    });
    const qsizetype cap = m_limits.maxListBytes;
    connect(reply, &QNetworkReply::readyRead, reply, [reply, stopped, p, cap] {
        if (reply->bytesAvailable() > cap && !*stopped) {
            *stopped = makeError<LLMError>(LLMError::http(
                p, -1, QStringLiteral("The model list was larger than %1 MiB.").arg(cap >> 20)));
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    connect(reply, &QNetworkReply::finished, context, [reply, stopped, p, done] {
        if (*stopped) {
            done(*stopped);
            return;
        }
        const std::optional<int> status = httpStatus(reply);
        const QByteArray data = reply->readAll();
        if (status == 200) {
            if (reply->error() != QNetworkReply::NoError) {
                done(transportError(reply));
                return;
            }
            const QJsonDocument doc = QJsonDocument::fromJson(data);
            done(doc.isObject() ? doc.object() : QJsonObject());
            return;
        }
        if (!status && reply->error() != QNetworkReply::NoError) {
            done(transportError(reply));
            return;
        }
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString body = decoder.decode(data);
        if (decoder.hasError())
            body.clear();
        done(makeError<LLMError>(LLMError::http(p, status.value_or(-1), body)));
    });
}

QByteArray compactJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

ErrorPtr inStreamError(LLMProviderID provider, const QJsonObject& event)
{
    const QJsonValue error = event.value(QStringLiteral("error"));
    if (!error.isObject())
        return nullptr;
    const QJsonValue message = error.toObject().value(QStringLiteral("message"));
    return makeError<LLMError>(
        LLMError::http(provider, -1, message.isString() ? message.toString() : QStringLiteral("unknown")));
}

void sortById(QList<LLMModel>& models)
{
    std::stable_sort(
        models.begin(), models.end(), [](const LLMModel& a, const LLMModel& b) { return a.id < b.id; });
}

} // namespace tolvaro
