// The window as the application builds it: start-up order, size, the Draft-a-Reply command,
// the bars, the consent card's wording, and the live switch of the interface language.

#include "FakeSecretStore.h"
#include "TestSupport.h"
#include "app/TolvaroApp.h"
#include "catalogue/UIText.h"
#include "model/AppSettings.h"
#include "model/Consent.h"
#include "providers/ModelCatalog.h"
#include "session/SessionController.h"
#include "ui/main/Bars.h"
#include "ui/main/ConsentCard.h"
#include "ui/main/ContentView.h"
#include "ui/settings/SettingsSheet.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Pickers.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tolvaro;
using namespace tolvaro::ui;

namespace {

struct App : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<TolvaroApp> app;

    void SetUp() override
    {
        TolvaroApp::Options options;
        options.settingsPath = home.filePath("settings.json");
        options.materialsDirectory = home.filePath("materials");
        options.secretStore = std::make_shared<test::FakeSecretStore>();
        options.canPersistSecrets = false;
        app = std::make_unique<TolvaroApp>(options);
        app->settings().setMyLanguage(Language::english);
        app->settings().setTheirLanguage(Language::russian);
    }
    void TearDown() override
    {
        app.reset();
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }
};

} // namespace

TEST_F(App, TheSessionIsBuiltOnceWhenTheWindowAsksAndTheWindowHasItsSizes)
{
    EXPECT_FALSE(app->hasSession());
    ContentView& window = app->window();
    EXPECT_TRUE(app->hasSession());
    EXPECT_EQ(&app->window(), &window);
    SessionController* session = &app->session();
    EXPECT_EQ(&app->session(), session);
    EXPECT_EQ(window.windowTitle(), "Tolvaro");
    EXPECT_EQ(window.size(), QSize(1100, 700));
    EXPECT_EQ(window.minimumSize(), QSize(940, 560));
    window.show();
    EXPECT_EQ(window.startUpRuns(), 1);
}

TEST_F(App, IdleWindowEnablesStartAndSettingsOnly)
{
    ContentView& window = app->window();
    window.show();
    EXPECT_EQ(window.statusText(), "Not listening");
    EXPECT_EQ(window.statusDot()->colorRole(), SemanticColor::secondary);
    EXPECT_EQ(window.startStopAction()->text(), "Start");
    EXPECT_TRUE(window.startStopAction()->isEnabled());
    EXPECT_FALSE(window.draftReplyAction()->isEnabled());
    EXPECT_FALSE(window.clearAction()->isEnabled());
    EXPECT_TRUE(window.settingsAction()->isEnabled());
    EXPECT_FALSE(app->draftReplyCommand()->isEnabled());
    EXPECT_EQ(app->draftReplyCommand()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_D));
    EXPECT_EQ(window.settingsAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(window.settingsAction()->toolTip(), "Settings (Ctrl+,)");
    EXPECT_TRUE(window.errorBanner()->isHidden());
}

TEST_F(App, ErrorBannerShowsTheMessageAsPlainTextAndDismissClearsIt)
{
    ContentView& window = app->window();
    window.show();
    app->session().setErrorMessage(QStringLiteral("<b>quota</b> exceeded"));
    ASSERT_TRUE(test::waitUntil([&] { return window.errorBanner()->isVisible(); }));
    EXPECT_EQ(window.errorBanner()->message(), "<b>quota</b> exceeded");
    EXPECT_EQ(window.errorBanner()->dismissButton()->text(), "Dismiss");
    EXPECT_EQ(window.errorBanner()->dismissButton()->accessibleName(), "Dismiss — <b>quota</b> exceeded");
    QTest::mouseClick(window.errorBanner()->dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(app->session().errorMessage().has_value());
    EXPECT_TRUE(window.errorBanner()->isHidden());
}

TEST_F(App, LiveLanguageSwitchToArabicAndBack)
{
    ContentView& window = app->window();
    window.show();
    app->settings().setMyLanguage(Language::arabic);
    EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(window.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(window.startStopAction()->text(), UIText::startButton().text(Language::arabic));
    EXPECT_EQ(window.statusText(), UIText::statusIdle().text(Language::arabic));
    EXPECT_EQ(app->draftReplyCommand()->text(), UIText::draftReplyButton().text(Language::arabic));
    EXPECT_EQ(window.modelBar()->modelPicker(0)->accessibleName(),
        UIText::translationSlotLabel().text(Language::arabic));
    // Arabic is not offered as a spoken language: the picker shows no row, the setting stays.
    EXPECT_EQ(window.languageBar()->myPicker()->currentIndex(), -1);
    EXPECT_EQ(app->settings().myLanguage(), Language::arabic);

    app->settings().setMyLanguage(Language::russian);
    EXPECT_EQ(QApplication::layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(window.startStopAction()->text(), "Начать");
    EXPECT_EQ(window.languageBar()->myPicker()->currentText(), "Русский");
}

TEST_F(App, SettingsOpenOnTheProvidersTabFromTheModelBarAndCloseWithDone)
{
    ContentView& window = app->window();
    window.show();
    LinkButton* link = window.modelBar()->problemLink(0);
    ASSERT_TRUE(link->isVisible()); // no key for the default Anthropic model
    EXPECT_EQ(link->text(), "No Anthropic key");
    QTest::mouseClick(link, Qt::LeftButton);
    ASSERT_NE(window.settingsSheet(), nullptr);
    EXPECT_TRUE(window.settingsSheet()->isVisible());
    EXPECT_EQ(window.settingsSheet()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(window.settingsSheet()->currentTab(), SettingsTab::providers);
    window.settingsSheet()->doneButton()->click();
    EXPECT_TRUE(test::waitUntil([&] { return !window.settingsSheet()->isVisible(); }));
    // Ctrl+, opens it again on the tab shown last.
    window.settingsSheet()->setCurrentTab(SettingsTab::behaviour);
    window.settingsAction()->trigger();
    EXPECT_TRUE(window.settingsSheet()->isVisible());
    EXPECT_EQ(window.settingsSheet()->currentTab(), SettingsTab::behaviour);
}

TEST_F(App, KeyPillFollowsKeysAndVerification)
{
    ContentView& window = app->window();
    ModelBar* bar = window.modelBar();
    EXPECT_EQ(bar->keyPillText(), "No API key yet");
    EXPECT_EQ(bar->keyButton()->text(), "Add an API key");
    app->settings().setAPIKey("sk-1", LLMProviderID::openai);
    EXPECT_EQ(bar->keyPillText(), "OpenAI key not checked");
    EXPECT_EQ(bar->keyPillSymbol(), "key");
    EXPECT_EQ(bar->keyButton()->text(), "Check key");
    app->settings().setAPIKey("   ", LLMProviderID::openai); // blanks are no key
    EXPECT_EQ(bar->keyPillText(), "No API key yet");
}

TEST_F(App, LanguageBarSwapsWarnsAndChecksTheOnDeviceRecognizer)
{
    QStringList asked;
    ContentView::Options options;
    options.hasOnDeviceRecognizer = [&](const QString& locale) {
        asked << locale;
        return locale == "en-US";
    };
    ContentView window(
        { app->settings(), app->catalog(), app->whisperModels(), app->session(), app->materials() }, options);
    LanguageBar* bar = window.languageBar();
    app->settings().setBackend(TranscriptionBackend::systemSpeech);
    EXPECT_EQ(bar->missingOnDevice(), QList { Language::russian });
    EXPECT_TRUE(bar->onDeviceWarning().contains("Русский"));

    bar->swapButton()->click();
    EXPECT_EQ(app->settings().myLanguage(), Language::russian);
    EXPECT_EQ(app->settings().theirLanguage(), Language::english);
    EXPECT_EQ(bar->theirPicker()->currentText(), "English");

    // Both sides the same unsupported language: listed once, with the same-language warning.
    app->settings().setTheirLanguage(Language::russian);
    EXPECT_TRUE(bar->showsSameLanguageWarning());
    EXPECT_EQ(bar->missingOnDevice(), QList { Language::russian });
    app->settings().setTheirLanguage(Language::german);
    EXPECT_EQ(bar->missingOnDevice(), (QList { Language::german, Language::russian }));
    EXPECT_TRUE(bar->onDeviceWarning().contains("Deutsch, Русский"));

    app->settings().setBackend(TranscriptionBackend::whisper);
    EXPECT_TRUE(bar->missingOnDevice().isEmpty());
    EXPECT_TRUE(bar->onDeviceWarning().isEmpty());
    EXPECT_FALSE(bar->showsStopToChange());
    EXPECT_TRUE(bar->theirPicker()->isEnabled());
}

TEST_F(App, ConsentCardWording)
{
    AppSettings& settings = app->settings();
    settings.setMyLanguage(Language::russian);
    settings.setTheirLanguage(Language::chinese);
    ConsentCard card(settings, app->session());
    EXPECT_EQ(card.scriptText(), defaultConsentScript(Language::chinese));
    EXPECT_EQ(card.pinyinText(), ConsentCard::pinyinLine());
    EXPECT_EQ(card.glossText(), defaultConsentScript(Language::russian));
    EXPECT_EQ(ConsentCard::pinyinLine().toUtf8().size(), 288);

    // Editing and saving a wording with blanks around it stores it trimmed; Pinyin goes.
    card.editButton()->click();
    EXPECT_TRUE(card.isEditing());
    card.editor()->setPlainText("  \n我自己的话\n\n");
    card.saveButton()->click();
    EXPECT_FALSE(card.isEditing());
    EXPECT_EQ(card.scriptText(), "我自己的话");
    EXPECT_TRUE(card.pinyinText().isEmpty());
    EXPECT_EQ(card.glossText(), defaultConsentScript(Language::russian));

    // Cancel drops the edits; the next edit starts from the stored wording.
    card.editButton()->click();
    EXPECT_TRUE(card.resetButton()->isVisibleTo(&card));
    card.editor()->setPlainText("abandoned");
    card.cancelButton()->click();
    card.editButton()->click();
    EXPECT_EQ(card.editor()->toPlainText(), "我自己的话");

    // Reset returns to the default, and Reset is offered no more.
    card.resetButton()->click();
    EXPECT_EQ(card.scriptText(), defaultConsentScript(Language::chinese));
    card.editButton()->click();
    EXPECT_FALSE(card.resetButton()->isVisibleTo(&card));
    card.cancelButton()->click();

    // The same language on both sides: neither Pinyin nor gloss.
    settings.setMyLanguage(Language::chinese);
    card.cancelButton()->click();
    EXPECT_TRUE(card.pinyinText().isEmpty());
    EXPECT_TRUE(card.glossText().isEmpty());
    EXPECT_TRUE(card.yesButton()->isDefault());
    EXPECT_FALSE(card.noButton()->isDefault());
}
