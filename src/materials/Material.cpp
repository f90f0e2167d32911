#include "Material.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

#include <cmath>

namespace tolvaro {

bool Material::operator==(const Material& o) const
{
    return id == o.id && name == o.name && path == o.path && byteSize == o.byteSize
        && wordCount == o.wordCount && pageCount == o.pageCount && indexedAt == o.indexedAt
        && state == o.state && fingerprint == o.fingerprint && bookmark == o.bookmark && card == o.card
        && chunks == o.chunks;
}

QString rawValue(Material::State::Kind kind)
{
    switch (kind) {
    case Material::State::Kind::queued:
        return QStringLiteral("queued");
    case Material::State::Kind::extracting:
        return QStringLiteral("extracting");
    case Material::State::Kind::indexed:
        return QStringLiteral("indexed");
    case Material::State::Kind::noTextFound:
        return QStringLiteral("noTextFound");
    case Material::State::Kind::failed:
        return QStringLiteral("failed");
    }
    return {};
}

namespace {

constexpr Material::State::Kind kAllKinds[]
    = { Material::State::Kind::queued, Material::State::Kind::extracting, Material::State::Kind::indexed,
          Material::State::Kind::noTextFound, Material::State::Kind::failed };

// --- writing -------------------------------------------------------------------------------

void appendString(QByteArray& out, const QString& s)
{
    out += '"';
    const QByteArray utf8 = s.toUtf8();
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void appendKey(QByteArray& out, const char* key, bool& first)
{
    if (!first)
        out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
}

void appendMaterial(QByteArray& out, const Material& m)
{
    bool first = true;
    out += '{';
    appendKey(out, "id", first);
    appendString(out, m.id.toString(QUuid::WithoutBraces).toUpper());
    appendKey(out, "name", first);
    appendString(out, m.name);
    appendKey(out, "path", first);
    appendString(out, m.path);
    appendKey(out, "byteSize", first);
    out += QByteArray::number(m.byteSize);
    appendKey(out, "wordCount", first);
    out += QByteArray::number(m.wordCount);
    if (m.pageCount) {
        appendKey(out, "pageCount", first);
        out += QByteArray::number(*m.pageCount);
    }
    if (m.indexedAt) {
        appendKey(out, "indexedAt", first);
        // The shortest text that reads back as the same double.
        out += QByteArray::number(*m.indexedAt, 'g', QLocale::FloatingPointShortest);
    }
    appendKey(out, "state", first);
    out += "{\"" + rawValue(m.state.kind()).toLatin1() + "\":";
    if (m.state.kind() == Material::State::Kind::failed) {
        out += "{\"_0\":";
        appendString(out, m.state.failureText());
        out += '}';
    } else {
        out += "{}";
    }
    out += '}';
    appendKey(out, "fingerprint", first);
    appendString(out, m.fingerprint);
    if (m.bookmark) {
        appendKey(out, "bookmark", first);
        out += '"' + m.bookmark->toBase64() + '"';
    }
    if (m.card) {
        appendKey(out, "card", first);
        appendString(out, *m.card);
    }
    appendKey(out, "chunks", first);
    out += '[';
    for (qsizetype i = 0; i < m.chunks.size(); ++i) {
        if (i > 0)
            out += ',';
        appendString(out, m.chunks[i]);
    }
    out += "]}";
}

// --- reading -------------------------------------------------------------------------------

bool absent(const QJsonValue& v)
{
    return v.isUndefined() || v.isNull();
}

std::optional<qint64> integer(const QJsonValue& v)
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (std::floor(d) != d || std::abs(d) > 9.007199254740992e15)
        return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<QUuid> uuid(const QJsonValue& v)
{
    static const QRegularExpression form(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    if (!v.isString() || !form.match(v.toString()).hasMatch())
        return std::nullopt;
    return QUuid::fromString(v.toString());
}

std::optional<Material::State> state(const QJsonValue& v)
{
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    std::optional<Material::State::Kind> found;
    for (Material::State::Kind kind : kAllKinds) {
        if (!o.contains(rawValue(kind)))
            continue;
        if (found) // more than one case
            return std::nullopt;
        found = kind;
    }
    if (!found)
        return std::nullopt;
    const QJsonValue payload = o.value(rawValue(*found));
    if (!payload.isObject())
        return std::nullopt;
    switch (*found) {
    case Material::State::Kind::queued:
        return Material::State::queued();
    case Material::State::Kind::extracting:
        return Material::State::extracting();
    case Material::State::Kind::indexed:
        return Material::State::indexed();
    case Material::State::Kind::noTextFound:
        return Material::State::noTextFound();
    case Material::State::Kind::failed: {
        const QJsonValue text = payload.toObject().value(QStringLiteral("_0"));
        if (!text.isString())
            return std::nullopt;
        return Material::State::failed(text.toString());
    }
    }
    return std::nullopt;
}

std::optional<Material> material(const QJsonValue& v)
{
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    Material m;
    const auto id = uuid(o.value(QStringLiteral("id")));
    const QJsonValue name = o.value(QStringLiteral("name"));
    const QJsonValue path = o.value(QStringLiteral("path"));
    const auto byteSize = integer(o.value(QStringLiteral("byteSize")));
    const auto wordCount = integer(o.value(QStringLiteral("wordCount")));
    const auto st = state(o.value(QStringLiteral("state")));
    const QJsonValue fingerprint = o.value(QStringLiteral("fingerprint"));
    const QJsonValue chunks = o.value(QStringLiteral("chunks"));
    if (!id || !name.isString() || !path.isString() || !byteSize || !wordCount || !st
        || !fingerprint.isString() || !chunks.isArray())
        return std::nullopt;
    m.id = *id;
    m.name = name.toString();
    m.path = path.toString();
    m.byteSize = *byteSize;
    m.wordCount = *wordCount;
    m.state = *st;
    m.fingerprint = fingerprint.toString();
    for (const QJsonValue& c : chunks.toArray()) {
        if (!c.isString())
            return std::nullopt;
        m.chunks.append(c.toString());
    }

    const QJsonValue pageCount = o.value(QStringLiteral("pageCount"));
    if (!absent(pageCount)) {
        const auto n = integer(pageCount);
        if (!n)
            return std::nullopt;
        m.pageCount = *n;
    }
    const QJsonValue indexedAt = o.value(QStringLiteral("indexedAt"));
    if (!absent(indexedAt)) {
        if (!indexedAt.isDouble())
            return std::nullopt;
        m.indexedAt = indexedAt.toDouble();
    }
    const QJsonValue bookmark = o.value(QStringLiteral("bookmark"));
    if (!absent(bookmark)) {
        // Padded standard Base64 only: Qt alone would take a text cut short ("Y", no "=").
        if (!bookmark.isString() || bookmark.toString().size() % 4 != 0)
            return std::nullopt;
        auto decoded = QByteArray::fromBase64Encoding(
            bookmark.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        m.bookmark = *decoded;
    }
    const QJsonValue card = o.value(QStringLiteral("card"));
    if (!absent(card)) {
        if (!card.isString())
            return std::nullopt;
        m.card = card.toString();
    }
    return m;
}

} // namespace

QByteArray encodeMaterials(const QList<Material>& materials)
{
    QByteArray out;
    out += '[';
    for (qsizetype i = 0; i < materials.size(); ++i) {
        if (i > 0)
            out += ',';
        appendMaterial(out, materials[i]);
    }
    out += ']';
    return out;
}

std::optional<QList<Material>> decodeMaterials(const QByteArray& json)
{
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QList<Material> list;
    for (const QJsonValue& v : doc.array()) {
        auto m = material(v);
        if (!m)
            return std::nullopt;
        list.append(std::move(*m));
    }
    return list;
}

} // namespace tolvaro
