#include "model/Consent.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace tolvaro;

TEST(Consent, OutcomeRawValues)
{
    for (auto o : { ConsentRecord::Outcome::agreed, ConsentRecord::Outcome::declined })
        EXPECT_EQ(consentOutcomeFromRawValue(rawValue(o)), o);
    EXPECT_EQ(rawValue(ConsentRecord::Outcome::agreed), "agreed");
    for (const char* bad : { "Agreed", "DECLINED", "yes", "" })
        EXPECT_FALSE(consentOutcomeFromRawValue(QString::fromLatin1(bad))) << bad;
}

TEST(Consent, RecordsDifferingOnlyInTimeAreNotEqual)
{
    const QDateTime t = QDateTime::currentDateTimeUtc();
    const ConsentRecord a { ConsentRecord::Outcome::agreed, t, QStringLiteral("script") };
    ConsentRecord b = a;
    EXPECT_EQ(a, b);
    b.decidedAt = t.addSecs(1);
    EXPECT_NE(a, b);
    b = a;
    b.outcome = ConsentRecord::Outcome::declined;
    EXPECT_NE(a, b);
    const ConsentRecord now = ConsentRecord::decidedNow(ConsentRecord::Outcome::agreed, QStringLiteral("s"));
    EXPECT_LE(qAbs(now.decidedAt.secsTo(QDateTime::currentDateTimeUtc())), 5);
}

TEST(Consent, DefaultScriptsAreDistinctAndWellFormed)
{
    const QString dash = QStringLiteral(" \u2014 ");
    QSet<QString> seen;
    for (Language l : allLanguages()) {
        const QString script = defaultConsentScript(l);
        EXPECT_FALSE(script.isEmpty()) << rawValue(l).toStdString();
        EXPECT_TRUE(script.contains(dash)) << rawValue(l).toStdString();
        EXPECT_EQ(script, script.trimmed());
        seen.insert(script);
    }
    EXPECT_EQ(seen.size(), 10);
    EXPECT_TRUE(
        defaultConsentScript(Language::english).startsWith("Before we start \u2014 I use an assistant app"));
    EXPECT_TRUE(defaultConsentScript(Language::english).endsWith("Are you comfortable with that?"));
    EXPECT_TRUE(defaultConsentScript(Language::chinese).endsWith(QStringLiteral("\uFF1F")));
    EXPECT_TRUE(defaultConsentScript(Language::chinese).contains(QStringLiteral("\uFF0C")));
    EXPECT_TRUE(defaultConsentScript(Language::arabic).endsWith(QStringLiteral("\u061F")));
    EXPECT_TRUE(defaultConsentScript(Language::french).endsWith(QStringLiteral(" ?")));
    EXPECT_TRUE(defaultConsentScript(Language::spanish).contains(QStringLiteral("\u00BFLe parece bien?")));
    // Feminine first person.
    EXPECT_TRUE(defaultConsentScript(Language::russian).contains(QStringLiteral("понимала")));
    EXPECT_TRUE(defaultConsentScript(Language::hebrew).contains(QStringLiteral("משתמשת")));
}
