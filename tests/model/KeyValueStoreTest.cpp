#include "model/KeyValueStore.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvaro;

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(KeyValueStore, KindsStayApartAcrossAReload)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    {
        KeyValueStore s(path);
        ASSERT_TRUE(s.setString("s", "7"));
        ASSERT_TRUE(s.setInteger("i", 7));
        ASSERT_TRUE(s.setBoolean("b", false));
        ASSERT_TRUE(s.setNumber("d", 1.5));
        ASSERT_TRUE(s.setData("raw", QByteArray("\0\xff", 2)));
        ASSERT_TRUE(s.setStringList("l", { "a", "" }));
        ASSERT_TRUE(s.setStringMap("m", { { "k", "v" } }));
        ASSERT_TRUE(s.setInteger("big", 9007199254740991LL));
    }
    const KeyValueStore s(path);
    EXPECT_FALSE(s.loadFailed());
    EXPECT_EQ(s.string("s"), QStringLiteral("7"));
    EXPECT_EQ(s.integer("s"), std::nullopt);
    EXPECT_EQ(s.integer("i"), 7);
    EXPECT_EQ(s.string("i"), std::nullopt);
    EXPECT_EQ(s.boolean("i"), std::nullopt);
    EXPECT_EQ(s.boolean("b"), false);
    EXPECT_EQ(s.integer("b"), std::nullopt);
    EXPECT_EQ(s.number("d"), 1.5);
    EXPECT_EQ(s.integer("d"), std::nullopt);
    EXPECT_EQ(s.number("i"), 7.0);
    EXPECT_EQ(s.data("raw"), QByteArray("\0\xff", 2));
    EXPECT_EQ(s.stringList("l"), QStringList({ "a", "" }));
    EXPECT_EQ(s.stringMap("l"), std::nullopt);
    EXPECT_EQ((s.stringMap("m")), (QMap<QString, QString> { { "k", "v" } }));
    EXPECT_EQ(s.stringList("m"), std::nullopt);
    EXPECT_EQ(s.integer("big"), 9007199254740991LL);
    EXPECT_FALSE(s.contains("absent"));
    EXPECT_EQ(QFile(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
}

TEST(KeyValueStore, MixedListsAndMapsAreNotStringCollections)
{
    KeyValueStore s = KeyValueStore::inMemory();
    ASSERT_TRUE(s.setValue("l", QVariantList { QStringLiteral("a"), 1 }));
    ASSERT_TRUE(s.setValue("m", QVariantMap { { "a", QStringLiteral("x") }, { "b", true } }));
    EXPECT_EQ(s.stringList("l"), std::nullopt);
    EXPECT_EQ(s.stringMap("m"), std::nullopt);
    EXPECT_TRUE(s.value("l").has_value());
    EXPECT_TRUE(s.path().isEmpty());
}

TEST(KeyValueStore, OneBadEntryCostsOnlyItself)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    writeFile(path,
        R"({"good": {"string": "x"}, "fraction": {"integer": 1.5}, "untagged": 3,
            "twoTags": {"string": "a", "bool": true}, "list": {"list": [{"string": "a"}, 4]}})");
    KeyValueStore s(path);
    EXPECT_FALSE(s.loadFailed());
    EXPECT_EQ(s.string("good"), QStringLiteral("x"));
    for (const char* key : { "fraction", "untagged", "twoTags", "list" })
        EXPECT_FALSE(s.contains(key)) << key;

    // The entries it cannot read survive the next save; one that is assigned is replaced.
    ASSERT_TRUE(s.setString("untagged", "now a string").ok());
    const KeyValueStore reread(path);
    EXPECT_EQ(reread.string("untagged"), QStringLiteral("now a string"));
    const QByteArray saved = readFile(path);
    EXPECT_TRUE(saved.contains("\"fraction\"")) << saved.constData();
    EXPECT_TRUE(saved.contains("\"twoTags\""));
    EXPECT_TRUE(saved.contains("\"list\""));
}

TEST(KeyValueStore, UnreadableFileIsMovedAsideBeforeTheFirstWrite)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    for (const QByteArray& bad : { QByteArray("{\"a\": {\"string\": "), QByteArray("[1, 2]") }) {
        writeFile(path, bad);
        KeyValueStore s(path);
        EXPECT_TRUE(s.loadFailed());
        EXPECT_FALSE(s.contains("a"));
        EXPECT_EQ(readFile(path), bad); // reading alone changes nothing
        ASSERT_TRUE(s.setString("a", "b"));
        EXPECT_EQ(KeyValueStore(path).string("a"), QStringLiteral("b"));
    }
    // The second unreadable file did not replace the first one set aside.
    EXPECT_EQ(readFile(path + ".unreadable"), QByteArray("{\"a\": {\"string\": "));
    EXPECT_EQ(readFile(path + ".unreadable.1"), QByteArray("[1, 2]"));
}
