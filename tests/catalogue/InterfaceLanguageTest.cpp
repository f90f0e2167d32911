#include "catalogue/InterfaceLanguage.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tolvaro;

TEST(InterfaceLanguage, ChangesAreSignalledOnceWithDirection)
{
    InterfaceLanguage ui;
    EXPECT_EQ(ui.language(), Language::english);
    EXPECT_EQ(ui.layoutDirection(), Qt::LeftToRight);
    QSignalSpy spy(&ui, &InterfaceLanguage::languageChanged);
    ui.setLanguage(Language::arabic);
    EXPECT_EQ(ui.layoutDirection(), Qt::RightToLeft);
    ui.setLanguage(Language::arabic);
    EXPECT_EQ(spy.count(), 1);
    ui.setLanguage(Language::hebrew);
    EXPECT_EQ(ui.layoutDirection(), Qt::RightToLeft);
    ui.setLanguage(Language::english);
    EXPECT_EQ(ui.layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.last().first().value<Language>(), Language::english);
}
