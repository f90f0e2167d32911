#include "model/Conversation.h"

#include <gtest/gtest.h>

using namespace tolvaro;

TEST(Utterance, OpensEmpty)
{
    const Utterance a = Utterance::open(Speaker::me);
    const Utterance b = Utterance::open(Speaker::me);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.speaker, Speaker::me);
    EXPECT_TRUE(a.sourceText.isEmpty() && a.translatedText.isEmpty());
    EXPECT_FALSE(a.isFinal || a.isTranslationComplete || a.translationFailed);
    EXPECT_EQ(backendFromRawValue(QStringLiteral("whisper")), TranscriptionBackend::whisper);
    EXPECT_FALSE(backendFromRawValue(QStringLiteral("Whisper")));
    EXPECT_EQ(speakerFromRawValue(QStringLiteral("them")), Speaker::them);
}

TEST(UtterancePresentation, Rules)
{
    struct Case {
        const char* name;
        Speaker speaker;
        const char* source;
        const char* translated;
        bool failed;
        const char* secondary;
        bool pending;
        bool secondaryFailed;
    };
    const Case cases[] = {
        { "no translation yet", Speaker::them, "Hola", "", false, "", true, false },
        { "failed, nothing streamed", Speaker::them, "Hola", "", true, "", false, true },
        { "translated", Speaker::them, "Hola", " Hello\n", false, " Hello\n", false, false },
        { "failed after some text", Speaker::them, "Hola", "Hel", true, "Hel", false, false },
        { "same text once", Speaker::me, "Hello there", "  Hello there \n", false, "", false, false },
        { "case differs", Speaker::me, "hello", "Hello", false, "Hello", false, false },
    };
    for (const Case& c : cases) {
        Utterance u = Utterance::open(c.speaker);
        u.sourceText = QString::fromUtf8(c.source);
        u.translatedText = QString::fromUtf8(c.translated);
        u.translationFailed = c.failed;
        u.isTranslationComplete = true; // plays no part
        const UtterancePresentation p(u, Language::english, Language::spanish);
        EXPECT_EQ(p.primaryText, u.sourceText) << c.name;
        EXPECT_EQ(p.primaryLanguage, c.speaker == Speaker::them ? Language::spanish : Language::english)
            << c.name;
        EXPECT_EQ(p.secondaryLanguage, Language::english) << c.name;
        EXPECT_EQ(p.secondaryText, QString::fromUtf8(c.secondary)) << c.name;
        EXPECT_EQ(p.secondaryIsPending, c.pending) << c.name;
        EXPECT_EQ(p.secondaryFailed, c.secondaryFailed) << c.name;
    }
}
