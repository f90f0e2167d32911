#include "model/LLMTypes.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace tolvaro;

TEST(LLMTypes, RawValuesAreExact)
{
    for (LLMProviderID p : kAllProviders)
        EXPECT_EQ(providerFromRawValue(rawValue(p)), p);
    for (ReasoningEffort e : kAllEfforts)
        EXPECT_EQ(effortFromRawValue(rawValue(e)), e);
    EXPECT_FALSE(providerFromRawValue(QStringLiteral("Google")));
    EXPECT_FALSE(providerFromRawValue(QString()));
    EXPECT_FALSE(effortFromRawValue(QStringLiteral("High")));
    EXPECT_FALSE(effortFromRawValue(QString()));
    for (LLMProviderID p : kAllProviders)
        EXPECT_EQ(keyPageURL(p).scheme(), "https");
}

TEST(LLMModel, KeyAndEquality)
{
    const LLMModel a { LLMProviderID::anthropic, QStringLiteral("claude-opus-5"), QStringLiteral("Claude"),
        {} };
    EXPECT_EQ(a.key(), "anthropic/claude-opus-5");
    LLMModel b = a;
    b.displayName = QStringLiteral("Other");
    EXPECT_NE(a, b);
    const LLMModel slashed { LLMProviderID::openai, QStringLiteral("ft/x"), QStringLiteral("ft/x"), {} };
    EXPECT_EQ(slashed.key(), "openai/ft/x");
}

TEST(LLMModel, JsonForm)
{
    LLMModel m { LLMProviderID::google, QStringLiteral("gemini-x"), QStringLiteral("Gemini X"), {} };
    QJsonObject o = toJson(m);
    EXPECT_EQ(o.size(), 3);
    EXPECT_EQ(o.value("provider").toString(), "google");
    EXPECT_EQ(llmModelFromJson(o), m);

    // Dates are seconds since 2001-01-01 UTC.
    m.createdAt = QDateTime(QDate(2001, 1, 2), QTime(0, 0, 1), Qt::UTC);
    o = toJson(m);
    EXPECT_DOUBLE_EQ(o.value("createdAt").toDouble(), 86401.0);
    EXPECT_EQ(llmModelFromJson(o), m);

    const auto parse = [](const char* json) {
        return llmModelFromJson(QJsonDocument::fromJson(QByteArray(json)).object());
    };
    const auto nullDate = parse(R"({"provider":"openai","id":"a","displayName":"A","createdAt":null})");
    ASSERT_TRUE(nullDate);
    EXPECT_FALSE(nullDate->createdAt);
    for (const char* bad : {
             R"({"provider":"mistral","id":"a","displayName":"A"})",
             R"({"provider":"OpenAI","id":"a","displayName":"A"})",
             R"({"provider":"openai","displayName":"A"})",
             R"({"provider":"openai","id":7,"displayName":"A"})",
             R"({"provider":"openai","id":"a","displayName":"A","createdAt":"2024-01-01"})",
             R"({"provider":"openai","id":"a","displayName":"A","createdAt":1e300})",
         })
        EXPECT_FALSE(parse(bad)) << bad;
    EXPECT_FALSE(llmModelFromJson(QJsonValue(QStringLiteral("openai/a"))));
}

TEST(LLMError, EnglishTexts)
{
    const QString thousand = QString(1000, u'x');
    struct Case {
        LLMError error;
        QString expected;
    };
    const Case cases[] = {
        { LLMError::missingAPIKey(LLMProviderID::openai), "No OpenAI API key set. Add one in Settings." },
        { LLMError::noModelSelected(LLMProviderID::google),
            "No Google model selected. Fetch the model list in Settings and pick one." },
        { LLMError::badRequest(QString()), "The provider rejected the request: " },
        { LLMError::http(LLMProviderID::google, 403, "secret body"), "Google rejected the API key (403)." },
        { LLMError::http(LLMProviderID::openai, 401, "x"), "OpenAI rejected the API key (401)." },
        { LLMError::http(LLMProviderID::anthropic, 402, "x"),
            "Anthropic reports the account is out of credit (402)." },
        { LLMError::http(LLMProviderID::openai, 404, "x"),
            "OpenAI does not recognise that model (404). Re-fetch the model list in Settings." },
        { LLMError::http(LLMProviderID::google, 429, "x"), "Rate limited by Google (429)." },
        { LLMError::http(LLMProviderID::openai, 500, thousand), "OpenAI error 500: " + QString(300, u'x') },
        { LLMError::http(LLMProviderID::anthropic, -1, "Overloaded"), "Anthropic error -1: Overloaded" },
        { LLMError::refused(std::nullopt), "The model declined to answer this turn." },
        { LLMError::refused(QString()), "The model declined to answer this turn ()." },
        { LLMError::refused(QStringLiteral("safety")), "The model declined to answer this turn (safety)." },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error.description(), c.expected) << c.expected.toStdString();
}

TEST(LLMError, BodiesAreCutAtUserPerceivedCharacters)
{
    // 301 family emoji, each several code units: the cut never splits one.
    const QString family
        = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    QString body;
    for (int i = 0; i < 301; ++i)
        body += family;
    const QString text = LLMError::badRequest(body).description();
    EXPECT_EQ(text, "The provider rejected the request: " + body.left(300 * family.size()));
    EXPECT_EQ(firstGraphemes(QStringLiteral("short"), 300), "short");
}
