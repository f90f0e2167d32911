#include "catalogue/UIText.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using namespace tolvaro;

namespace {

// The specifiers of a format text in order of appearance ("%@", "%d", "%2$d"...). Any other use of
// "%" (a typo such as "%1@", or a direction mark slipped between "%" and its digit) is returned as
// "<bad>" so that it never passes as plain text.
QStringList specifiers(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("%(%|[1-9]\\$[@d]|[@d])?"));
    QStringList found;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        if (m.captured(1) == QLatin1String("%"))
            continue;
        found << (m.captured(1).isEmpty() ? QStringLiteral("<bad>") : m.captured(0));
    }
    return found;
}

QString describe(const UIText& entry, Language l)
{
    return entry.key + QLatin1Char('/') + rawValue(l);
}

} // namespace

TEST(Catalogue, SpecifierExtraction)
{
    EXPECT_EQ(specifiers(QStringLiteral("Waiting for %1$@ — %2$ds")), (QStringList { "%1$@", "%2$d" }));
    EXPECT_EQ(specifiers(QStringLiteral("%@ at 100%% and %d")), (QStringList { "%@", "%d" }));
    EXPECT_EQ(specifiers(QStringLiteral("%1@ broken")), QStringList { "<bad>" });
    EXPECT_EQ(specifiers(QString::fromUtf8("%\u200F1$@")), (QStringList { "<bad>" }));
}

TEST(Catalogue, KeysAreUniqueAndInOrder)
{
    const auto& all = UIText::all();
    ASSERT_EQ(all.size(), 176);
    QSet<QString> keys;
    for (const UIText* e : all) {
        EXPECT_FALSE(e->key.isEmpty());
        EXPECT_FALSE(e->english.isEmpty()) << e->key.toStdString();
        EXPECT_TRUE(!keys.contains(e->key)) << "duplicate " << e->key.toStdString();
        keys.insert(e->key);
    }
    EXPECT_EQ(all.front(), &UIText::startButton());
    EXPECT_EQ(all.back(), &UIText::materialIndexedAtStat());
    EXPECT_EQ(UIText::errorNoDisplayAvailable().key, QStringLiteral("errorNoDisplayAvailable"));
}

// Every translation carries exactly the English text's specifiers, in the same order; this also
// holds in the right-to-left languages, where an editor may reorder or split them.
TEST(Catalogue, TranslationsKeepTheSpecifiers)
{
    for (const UIText* e : UIText::all()) {
        const QStringList expected = specifiers(e->english);
        EXPECT_FALSE(expected.contains(QStringLiteral("<bad>"))) << e->key.toStdString();
        for (auto it = e->translations.cbegin(); it != e->translations.cend(); ++it)
            EXPECT_EQ(specifiers(*it), expected) << describe(*e, it.key()).toStdString();
    }
}

TEST(Catalogue, GivenTranslations)
{
    EXPECT_EQ(UIText::startButton().text(Language::english), QStringLiteral("Start"));
    EXPECT_EQ(UIText::startButton().text(Language::chinese), QString::fromUtf8("开始"));
    EXPECT_EQ(UIText::startButton().text(Language::hebrew), QString::fromUtf8("התחל"));

    const UIText& rejected = UIText::errorAPIKeyRejected();
    EXPECT_EQ(rejected.text(Language::russian), QString::fromUtf8("%1$@ отклонил ключ API (%2$d)."));
    EXPECT_EQ(rejected.text(Language::arabic), QString::fromUtf8("رفض %1$@ مفتاح API (%2$d)."));
    EXPECT_EQ(rejected.text(Language::chinese), QString::fromUtf8("%1$@ 拒绝了该 API 密钥（%2$d）。"));

    const UIText& wait = UIText::providerWaitSecondsCaption();
    EXPECT_EQ(wait.english, QString::fromUtf8("Waiting for %1$@ — %2$ds"));
    EXPECT_EQ(wait.text(Language::russian), QString::fromUtf8("Ожидание %1$@ — %2$d с"));
    EXPECT_EQ(wait.text(Language::hebrew), QString::fromUtf8("ממתין ל־%1$@ — %2$d שנ׳"));

    EXPECT_EQ(UIText::keyValidStatus().text(Language::german),
        QString::fromUtf8("API-Schlüssel gültig. Verfügbare Modelle: %d"));
}

// Texts that must carry a particular piece in every language.
TEST(Catalogue, RequiredPiecesInEveryLanguage)
{
    struct Rule {
        const UIText& entry;
        QStringList pieces;
    };
    const Rule rules[] = {
        { UIText::errorScreenRecordingStaleGrant(),
            { QStringLiteral("\n\n1. "), QStringLiteral(" " TOLVARO_APP_ID "\n2. "), QStringLiteral("\n3. "),
                QStringLiteral("\n\n") } },
        { UIText::whisperModelsSourceNote(), { QStringLiteral("Hugging Face"), QStringLiteral("openai") } },
        { UIText::providersFooterNote(), { QStringLiteral("\n\n") } },
        { UIText::modelsFooterNote(), { QStringLiteral("\n\n") } },
    };
    for (const Rule& r : rules) {
        for (Language l : allLanguages()) {
            const QString text = r.entry.text(l);
            if (&r.entry == &UIText::errorScreenRecordingStaleGrant()) {
                EXPECT_TRUE(text.endsWith(QStringLiteral("%@"))) << describe(r.entry, l).toStdString();
            }
            for (const QString& piece : r.pieces)
                EXPECT_TRUE(text.contains(piece))
                    << describe(r.entry, l).toStdString() << " lacks " << piece.toStdString();
        }
    }
    for (Language l : allLanguages()) {
        if (l == Language::english)
            continue;
        if (!UIText::sessionRecognitionServiceFailing().translations.contains(l))
            continue;
        EXPECT_NE(UIText::sessionRecognitionServiceFailing().text(l),
            UIText::errorRecognitionServiceFailing().text(l))
            << rawValue(l).toStdString();
    }
}
