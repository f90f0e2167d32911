#include "providers/ModelSlotStatus.h"
#include "catalogue/UIText.h"
#include "model/AppSettings.h"
#include "model/KeyValueStore.h"

#include <gtest/gtest.h>

using namespace tolvaro;

TEST(ModelSlotStatus, FollowsTheKeyAndTheConfiguredProviders)
{
    using P = LLMProviderID;
    const LLMModel opus { P::anthropic, "claude-opus-5", "claude-opus-5", std::nullopt };
    struct Case {
        const char* key;
        std::set<P> configured;
        ModelSlotStatus expected;
    };
    const Case cases[] = {
        { "", { P::anthropic, P::openai, P::google }, ModelSlotStatus::unset() },
        { "claude-opus-5", { P::anthropic }, ModelSlotStatus::unset() },
        { "mistral/large", { P::anthropic }, ModelSlotStatus::unset() },
        { "openai/gpt-5", { P::anthropic }, ModelSlotStatus::missingKey(P::openai) },
        { "anthropic/claude-opus-5", { P::anthropic }, ModelSlotStatus::ready(opus) },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ModelSlotStatus::status(c.key, c.configured), c.expected) << c.key;

    EXPECT_EQ(ModelSlotStatus::missingKey(P::google), ModelSlotStatus::missingKey(P::google));
    EXPECT_NE(ModelSlotStatus::missingKey(P::google), ModelSlotStatus::missingKey(P::openai));
    LLMModel renamed = opus;
    renamed.displayName = "Claude Opus 5";
    EXPECT_NE(ModelSlotStatus::ready(opus), ModelSlotStatus::ready(renamed));
}

TEST(ModelSlotStatus, SlotsTurnReadyAndBackWithTheProvidersKey)
{
    KeyValueStore store = KeyValueStore::inMemory();
    AppSettings settings(store, nullptr, false);
    settings.setAnswerModelKey("openai/gpt-5");
    EXPECT_EQ(translationSlotStatus(settings), ModelSlotStatus::missingKey(LLMProviderID::anthropic));

    settings.setAPIKey(" \n ", LLMProviderID::openai);
    EXPECT_EQ(answerSlotStatus(settings), ModelSlotStatus::missingKey(LLMProviderID::openai));

    settings.setAnswerModelKey("anthropic/claude-sonnet-5");
    settings.setAPIKey("sk-ant", LLMProviderID::anthropic);
    EXPECT_TRUE(translationSlotStatus(settings).isReady());
    EXPECT_EQ(answerSlotStatus(settings).model(),
        (LLMModel { LLMProviderID::anthropic, "claude-sonnet-5", "claude-sonnet-5", std::nullopt }));

    settings.setAPIKey("", LLMProviderID::anthropic);
    EXPECT_EQ(translationSlotStatus(settings), ModelSlotStatus::missingKey(LLMProviderID::anthropic));
    EXPECT_EQ(answerSlotStatus(settings), ModelSlotStatus::missingKey(LLMProviderID::anthropic));
}

TEST(ModelSlotStatus, ProblemTextsComeFromTheCatalogue)
{
    EXPECT_FALSE(ModelSlotStatus::ready({}).problemText(Language::english));
    EXPECT_EQ(
        ModelSlotStatus::missingKey(LLMProviderID::openai).problemText(Language::english), "No OpenAI key");
    EXPECT_EQ(ModelSlotStatus::unset().problemText(Language::english), "No model selected");
    EXPECT_EQ(ModelSlotStatus::unset().problemText(Language::german),
        UIText::slotUnsetLabel().text(Language::german));
    const QString russian
        = *ModelSlotStatus::missingKey(LLMProviderID::google).problemText(Language::russian);
    EXPECT_TRUE(russian.contains("Google"));
    EXPECT_FALSE(russian.contains("%@"));
}
