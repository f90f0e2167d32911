#include "providers/DefaultModel.h"

#include <gtest/gtest.h>

using namespace tolvaro;

namespace {

LLMModel model(LLMProviderID p, const char* id, std::optional<QDateTime> date = std::nullopt)
{
    return { p, QString::fromUtf8(id), QString::fromUtf8(id), date };
}

QDateTime day(int d)
{
    return QDateTime(QDate(2025, 1, d), QTime(0, 0), Qt::UTC);
}

} // namespace

TEST(DefaultModel, TokensAndStamps)
{
    EXPECT_EQ(modelTokens("Gemini-2.5-Flash-Lite"), (QStringList { "gemini", "2", "5", "flash", "lite" }));
    EXPECT_EQ(modelTokens("a_b/c:d e..f"), (QStringList { "a", "b", "c", "d", "e", "f" }));
    EXPECT_FALSE(modelTokens("chatgpt-4o-latest").contains("gpt"));
    EXPECT_TRUE(isSmallModel("gpt-4o-MINI"));
    EXPECT_FALSE(isSmallModel("gemini-minimal"));
    EXPECT_TRUE(containsNone({}, { "a" }));
    EXPECT_FALSE(containsNone({ "a" }, { "a" }));

    struct Case {
        const char* id;
        bool stamp;
    };
    const Case cases[] = { { "a-1", false }, { "x-24-05", true }, { "x-2405", true }, { "x-05", false },
        { "gemini-1.5-pro-002", true }, { "gemini-2.0-flash-exp-01-21", true }, { "claude-opus-4-1", false },
        { "claude-sonnet-4-5-20250929", true }, { "05", false } };
    for (const Case& c : cases)
        EXPECT_EQ(hasDateStamp(c.id), c.stamp) << c.id;
}

TEST(DefaultModel, RanksByFamilySizeSecondaryStabilityDateAliasStampThenName)
{
    using P = LLMProviderID;
    struct Case {
        LLMModel winner;
        LLMModel loser;
    };
    const Case cases[] = {
        { model(P::anthropic, "claude-opus-4-1", day(1)), model(P::anthropic, "claude-sonnet-4-5", day(20)) },
        { model(P::openai, "gpt-4o"), model(P::openai, "gpt-4o-mini") },
        { model(P::openai, "gpt-3.5-turbo"), model(P::openai, "o3") },
        { model(P::google, "gemini-2.5-pro"), model(P::google, "gemini-2.5-flash") },
        { model(P::google, "gemini-2.5-flash"), model(P::google, "gemini-2.5-flash-lite") },
        { model(P::google, "gemini-2.5-pro"), model(P::google, "gemini-2.5-flash-lite") },
        { model(P::google, "gemini-2.5-pro"), model(P::google, "gemini-2.5-pro-preview-05-06") },
        { model(P::openai, "gpt-4.1", day(9)), model(P::openai, "gpt-5", day(2)) },
        { model(P::openai, "gpt-z", day(1)), model(P::openai, "gpt-a") },
        { model(P::openai, "gpt-x-latest"), model(P::openai, "gpt-x") },
        { model(P::anthropic, "claude-sonnet-4-5"), model(P::anthropic, "claude-sonnet-4-5-20250929") },
        { model(P::google, "gemini-1.5-pro"), model(P::google, "gemini-2.5-pro") },
    };
    for (const Case& c : cases) {
        for (const QList<LLMModel>& list : { QList { c.winner, c.loser }, QList { c.loser, c.winner } })
            EXPECT_EQ(bestModel(list, c.winner.provider), c.winner) << c.winner.id.toStdString();
    }
    // Models no step tells apart: the earlier one stays.
    const LLMModel a { P::openai, "gpt-5", "first", std::nullopt };
    const LLMModel b { P::openai, "gpt-5", "second", std::nullopt };
    EXPECT_EQ(bestModel({ a, b }, P::openai)->displayName, "first");
    EXPECT_FALSE(bestModel({ a }, P::google));
}

TEST(DefaultModel, PrefersTheFirstUsableRecentKey)
{
    using P = LLMProviderID;
    const QList<LLMModel> models { model(P::anthropic, "claude-haiku-4-5"),
        model(P::anthropic, "claude-opus-4-1"), model(P::google, "gemini-2.5-pro") };
    const LLMModel listed { P::google, "gemini-2.5-pro", "Gemini 2.5 Pro", day(3) };
    struct Case {
        const char* name;
        QStringList recent;
        std::set<P> ready;
        QList<LLMModel> models;
        std::optional<LLMModel> expected;
    };
    const Case cases[] = {
        { "nothing ready", { "anthropic/claude-opus-4-1" }, {}, models, std::nullopt },
        { "recent key not listed", { "openai/gpt-x" }, { P::openai, P::anthropic }, models,
            model(P::openai, "gpt-x") },
        { "recent listed model", { "google/gemini-2.5-pro" }, { P::google }, { listed }, listed },
        { "unusable recent keys skipped",
            { "openai/gpt-x", "gpt-x", "google/", "/", "Google/gemini", "mistral/large", "google/gemini-9" },
            { P::google }, models, model(P::google, "gemini-9") },
        { "best of the first ready provider", { "openai/gpt-x" }, { P::anthropic, P::google }, models,
            model(P::anthropic, "claude-opus-4-1") },
        { "ready provider without models", {}, { P::google }, { models[0] }, std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(pickDefaultModel(c.recent, c.ready, c.models), c.expected) << c.name;
}
