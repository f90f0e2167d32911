#include "KeyValueStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <cmath>

namespace tolvaro {

namespace {

QJsonValue encode(const QVariant& v);

QJsonObject tagged(const char* tag, const QJsonValue& payload)
{
    QJsonObject o;
    o.insert(QLatin1String(tag), payload);
    return o;
}

QJsonValue encode(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QString:
        return tagged("string", v.toString());
    case QMetaType::Bool:
        return tagged("bool", v.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return tagged("integer", v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return tagged("double", v.toDouble());
    case QMetaType::QByteArray:
        return tagged("data", QString::fromLatin1(v.toByteArray().toBase64()));
    case QMetaType::QStringList: {
        QJsonArray a;
        for (const QString& s : v.toStringList())
            a.append(encode(QVariant(s)));
        return tagged("list", a);
    }
    case QMetaType::QVariantList: {
        QJsonArray a;
        for (const QVariant& e : v.toList())
            a.append(encode(e));
        return tagged("list", a);
    }
    case QMetaType::QVariantMap: {
        QJsonObject o;
        const QVariantMap m = v.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            o.insert(it.key(), encode(it.value()));
        return tagged("dict", o);
    }
    default:
        return tagged("string", v.toString());
    }
}

std::optional<QVariant> decode(const QJsonValue& j)
{
    if (!j.isObject())
        return std::nullopt;
    const QJsonObject o = j.toObject();
    if (o.size() != 1)
        return std::nullopt;
    const QString tag = o.begin().key();
    const QJsonValue p = o.begin().value();
    if (tag == QLatin1String("string") && p.isString())
        return QVariant(p.toString());
    if (tag == QLatin1String("bool") && p.isBool())
        return QVariant(p.toBool());
    if (tag == QLatin1String("integer") && p.isDouble()) {
        const double d = p.toDouble();
        if (std::floor(d) != d || std::abs(d) > 9.007199254740992e15)
            return std::nullopt;
        return QVariant(static_cast<qint64>(d));
    }
    if (tag == QLatin1String("double") && p.isDouble())
        return QVariant(p.toDouble());
    if (tag == QLatin1String("data") && p.isString()) {
        const auto r = QByteArray::fromBase64Encoding(
            p.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!r)
            return std::nullopt;
        return QVariant(*r);
    }
    if (tag == QLatin1String("list") && p.isArray()) {
        QVariantList list;
        for (const QJsonValue& e : p.toArray()) {
            auto d = decode(e);
            if (!d)
                return std::nullopt;
            list.append(*d);
        }
        return QVariant(list);
    }
    if (tag == QLatin1String("dict") && p.isObject()) {
        QVariantMap map;
        const QJsonObject po = p.toObject();
        for (auto it = po.begin(); it != po.end(); ++it) {
            auto d = decode(it.value());
            if (!d)
                return std::nullopt;
            map.insert(it.key(), *d);
        }
        return QVariant(map);
    }
    return std::nullopt;
}

} // namespace

KeyValueStore::KeyValueStore(QString path)
    : m_path(std::move(path))
{
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        m_loadFailed = true;
        return;
    }
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        m_loadFailed = true;
        return;
    }
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        // One bad entry does not cost the others, and is written back as it was.
        if (auto v = decode(it.value()))
            m_values.insert(it.key(), *v);
        else
            m_undecodable.insert(it.key(), it.value());
    }
}

KeyValueStore KeyValueStore::inMemory()
{
    return KeyValueStore();
}

QString KeyValueStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
        + QStringLiteral("/settings.json");
}

std::optional<QVariant> KeyValueStore::value(const QString& key) const
{
    auto it = m_values.constFind(key);
    if (it == m_values.cend())
        return std::nullopt;
    return *it;
}

std::optional<QString> KeyValueStore::string(const QString& key) const
{
    auto v = value(key);
    if (!v || v->typeId() != QMetaType::QString)
        return std::nullopt;
    return v->toString();
}

std::optional<qint64> KeyValueStore::integer(const QString& key) const
{
    auto v = value(key);
    if (!v || v->typeId() != QMetaType::LongLong)
        return std::nullopt;
    return v->toLongLong();
}

std::optional<bool> KeyValueStore::boolean(const QString& key) const
{
    auto v = value(key);
    if (!v || v->typeId() != QMetaType::Bool)
        return std::nullopt;
    return v->toBool();
}

std::optional<double> KeyValueStore::number(const QString& key) const
{
    auto v = value(key);
    if (!v || (v->typeId() != QMetaType::Double && v->typeId() != QMetaType::LongLong))
        return std::nullopt;
    return v->toDouble();
}

std::optional<QByteArray> KeyValueStore::data(const QString& key) const
{
    auto v = value(key);
    if (!v || v->typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return v->toByteArray();
}

std::optional<QStringList> KeyValueStore::stringList(const QString& key) const
{
    auto v = value(key);
    if (!v || v->typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList out;
    for (const QVariant& e : v->toList()) {
        if (e.typeId() != QMetaType::QString)
            return std::nullopt;
        out.append(e.toString());
    }
    return out;
}

std::optional<QMap<QString, QString>> KeyValueStore::stringMap(const QString& key) const
{
    auto v = value(key);
    if (!v || v->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    QMap<QString, QString> out;
    const QVariantMap m = v->toMap();
    for (auto it = m.cbegin(); it != m.cend(); ++it) {
        if (it.value().typeId() != QMetaType::QString)
            return std::nullopt;
        out.insert(it.key(), it.value().toString());
    }
    return out;
}

Status KeyValueStore::setStringList(const QString& key, const QStringList& v)
{
    QVariantList list;
    for (const QString& s : v)
        list.append(s);
    return set(key, QVariant(list));
}

Status KeyValueStore::setStringMap(const QString& key, const QMap<QString, QString>& v)
{
    QVariantMap map;
    for (auto it = v.cbegin(); it != v.cend(); ++it)
        map.insert(it.key(), it.value());
    return set(key, QVariant(map));
}

Status KeyValueStore::set(const QString& key, const QVariant& v)
{
    QVariant stored = v;
    // Keep one in-memory kind per JSON kind, as a reload would give.
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        stored = QVariant(v.toLongLong());
        break;
    case QMetaType::Float:
        stored = QVariant(v.toDouble());
        break;
    case QMetaType::QStringList: {
        QVariantList list;
        for (const QString& s : v.toStringList())
            list.append(s);
        stored = QVariant(list);
        break;
    }
    default:
        break;
    }
    m_values.insert(key, stored);
    m_undecodable.remove(key);
    return save();
}

Status KeyValueStore::remove(const QString& key)
{
    if (!m_values.contains(key) && !m_undecodable.contains(key))
        return {};
    m_values.remove(key);
    m_undecodable.remove(key);
    return save();
}

Status KeyValueStore::save()
{
    if (m_path.isEmpty())
        return {};
    const QFileInfo info(m_path);
    if (!QDir().mkpath(info.absolutePath()))
        return makeError<ForeignError>(QStringLiteral("file"), 0,
            QStringLiteral("Could not create the folder %1.").arg(info.absolutePath()));
    if (m_loadFailed) {
        // Keep what we could not read; never overwrite an earlier copy either.
        QString aside = m_path + QStringLiteral(".unreadable");
        for (int n = 1; QFile::exists(aside); ++n)
            aside = m_path + QStringLiteral(".unreadable.%1").arg(n);
        if (QFile::exists(m_path) && !QFile::rename(m_path, aside))
            return makeError<ForeignError>(QStringLiteral("file"), 0,
                QStringLiteral("Could not move the unreadable file %1 aside.").arg(m_path));
        m_loadFailed = false;
    }
    QJsonObject root = m_undecodable;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
        root.insert(it.key(), encode(it.value()));
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return makeError<ForeignError>(
            QStringLiteral("file"), static_cast<int>(file.error()), file.errorString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    if (!file.commit())
        return makeError<ForeignError>(
            QStringLiteral("file"), static_cast<int>(file.error()), file.errorString());
    return {};
}

} // namespace tolvaro
