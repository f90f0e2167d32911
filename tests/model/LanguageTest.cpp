#include "model/Language.h"

#include <gtest/gtest.h>

using namespace tolvaro;

TEST(Language, RawValuesRoundTripAndNothingElseParses)
{
    for (Language l : allLanguages())
        EXPECT_EQ(languageFromRawValue(rawValue(l)), l);
    for (const char* bad : { "English", " english", "zh", "" })
        EXPECT_FALSE(languageFromRawValue(QString::fromUtf8(bad))) << bad;
}

TEST(Language, TableFacts)
{
    EXPECT_EQ(allLanguages().front(), Language::english);
    EXPECT_EQ(englishName(Language::chinese), "Mandarin Chinese");
    EXPECT_EQ(englishName(Language::portuguese), "Brazilian Portuguese");
    EXPECT_EQ(nativeName(Language::ukrainian), QString::fromUtf8("Українська"));
    EXPECT_EQ(localeIdentifier(Language::hebrew), "he-IL");
    for (Language l : allLanguages())
        EXPECT_EQ(isRightToLeft(l), l == Language::arabic || l == Language::hebrew);
    EXPECT_EQ(questionWords(Language::russian).size(), 20);
    EXPECT_EQ(questionWords(Language::russian).last(), QString::fromUtf8("ли"));
    EXPECT_EQ(questionWords(Language::german).size(), 33);
    EXPECT_EQ(requestVerbs(Language::english).size(), 5);
    EXPECT_EQ(questionParticles(Language::ukrainian), QStringList { QString::fromUtf8("чи") });
    EXPECT_TRUE(questionParticles(Language::english).isEmpty());
}
