#pragma once

// A typed key-value store kept in one JSON file (settings.json), written atomically on every
// change. It keeps kinds apart: string, integer, Boolean, floating point, list, dictionary and
// data, so a reader can tell an absent key from a value of another kind. Used on the GUI
// thread only.
//
// File form: a JSON object from key to a tagged value, {"string": "..."}, {"integer": 7},
// {"bool": true}, {"double": 1.5}, {"data": "<base64>"}, {"list": [<tagged>...]},
// {"dict": {"k": <tagged>...}}.
//
// An entry of an unknown form reads as absent and is written back unchanged.
// A file that exists but cannot be read or parsed gives an empty store, and is moved aside to
// "<name>.unreadable" before the first write, so nothing the user had is silently overwritten.

#include "Error.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace tolvaro {

class KeyValueStore {
public:
    // Reads the file at path (absent file: empty store).
    explicit KeyValueStore(QString path);
    // An in-memory store that never touches the disk (tests, fallbacks).
    static KeyValueStore inMemory();

    // <AppConfigLocation>/settings.json
    static QString defaultPath();

    const QString& path() const { return m_path; }
    // True when the file existed but could not be read; it is moved aside on the first write.
    bool loadFailed() const { return m_loadFailed; }

    bool contains(const QString& key) const { return m_values.contains(key); }
    // Each getter gives nothing when the key is absent or holds another kind.
    std::optional<QString> string(const QString& key) const;
    std::optional<qint64> integer(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;
    std::optional<double> number(const QString& key) const; // an integer or a double
    std::optional<QByteArray> data(const QString& key) const;
    // A list whose elements are all strings.
    std::optional<QStringList> stringList(const QString& key) const;
    // A dictionary whose values are all strings.
    std::optional<QMap<QString, QString>> stringMap(const QString& key) const;
    // The raw value: QString, qint64, bool, double, QByteArray, QVariantList or QVariantMap.
    std::optional<QVariant> value(const QString& key) const;

    // Each setter saves the whole file at once; the returned status says whether that worked.
    Status setString(const QString& key, const QString& v) { return set(key, QVariant(v)); }
    Status setInteger(const QString& key, qint64 v) { return set(key, QVariant(v)); }
    Status setBoolean(const QString& key, bool v) { return set(key, QVariant(v)); }
    Status setNumber(const QString& key, double v) { return set(key, QVariant(v)); }
    Status setData(const QString& key, const QByteArray& v) { return set(key, QVariant(v)); }
    Status setStringList(const QString& key, const QStringList& v);
    Status setStringMap(const QString& key, const QMap<QString, QString>& v);
    Status setValue(const QString& key, const QVariant& v) { return set(key, v); }
    Status remove(const QString& key);

private:
    KeyValueStore() = default;
    Status set(const QString& key, const QVariant& v);
    Status save();

    QString m_path; // empty: in memory only
    QVariantMap m_values;
    // Entries of the file that are not of a known kind: not readable here, but kept in the file.
    QJsonObject m_undecodable;
    bool m_loadFailed = false;
};

} // namespace tolvaro
