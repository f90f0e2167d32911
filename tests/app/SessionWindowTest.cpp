// The window driven through a real session controller with scripted engines, captures, provider
// and clock: the toolbar across the states, the consent card's answers, transcript rows and
// scrolling, suggestion cards while they stream, copy, redraft and the wait caption.

#include "FakeClock.h"
#include "FakeSecretStore.h"
#include "ScriptedCapture.h"
#include "ScriptedEngine.h"
#include "ScriptedProvider.h"
#include "TestSupport.h"
#include "materials/MaterialStore.h"
#include "model/AppSettings.h"
#include "model/KeyValueStore.h"
#include "providers/LLMStream.h"
#include "providers/ModelCatalog.h"
#include "session/SessionController.h"
#include "transcription/WhisperModelManager.h"
#include "ui/main/AnswerPanel.h"
#include "ui/main/Bars.h"
#include "ui/main/ConsentCard.h"
#include "ui/main/ContentView.h"
#include "ui/main/TranscriptView.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Pickers.h"

#include <QAccessible>
#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tolvaro;
using namespace tolvaro::ui;
using namespace tolvaro::test;
using Kind = SessionController::State::Kind;

namespace {

struct Window : ::testing::Test {
    QTemporaryDir dir;
    KeyValueStore defaults { dir.filePath("settings.json") };
    AppSettings settings { defaults, std::make_shared<test::FakeSecretStore>(), false };
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>(LLMProviderID::anthropic);
    ModelCatalog catalog { settings, ModelCatalog::Clients { { LLMProviderID::anthropic, provider } },
        false };
    WhisperModelManager whisper { defaults };
    MaterialStore materials { &settings, dir.filePath("materials") };
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    ScriptedEngineFactory engines;
    std::shared_ptr<ScriptedCapture> systemAudio = std::make_shared<ScriptedCapture>();
    std::shared_ptr<ScriptedCapture> microphone = std::make_shared<ScriptedCapture>();
    std::unique_ptr<SessionController> session;
    std::unique_ptr<ContentView> window;

    void SetUp() override
    {
        settings.setAPIKey("sk-test", LLMProviderID::anthropic);
        settings.setTranslationModelKey("anthropic/translator");
        settings.setAnswerModelKey("anthropic/replier");
        settings.setMyLanguage(Language::english);
        settings.setTheirLanguage(Language::german);
        settings.setRequireConsent(false);
        settings.setSuggestionTriggers(SuggestionTriggers());
        SessionController::Dependencies deps;
        deps.systemAudio = systemAudio;
        deps.microphone = microphone;
        deps.makeSystemEngine = engines.maker();
        deps.clock = clock;
        session = std::make_unique<SessionController>(settings, catalog, &whisper, &materials, deps);
        ContentView::Options options;
        options.now = [this] { return clock->now(); };
        options.hasOnDeviceRecognizer = [](const QString&) { return true; };
        window = std::make_unique<ContentView>(
            ContentView::Stores { settings, catalog, whisper, *session, materials }, options);
        window->resize(1100, 700);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        window.reset();
        session.reset();
    }
    Kind state() const { return session->state().kind(); }
    bool listen()
    {
        window->startStopAction()->trigger();
        return waitUntil([this] { return state() == Kind::listening; });
    }
    ScriptedEngine& them() const { return *engines.made()[engines.made().size() - 2]; }
    ScriptedEngine& me() const { return *engines.made().last(); }
    TranscriptView* transcript() const { return window->transcript(); }
    AnswerPanel* answers() const { return window->answerPanel(); }
};

} // namespace

TEST_F(Window, StartAndStopAcrossTheStates)
{
    systemAudio->holdStart();
    window->startStopAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return state() == Kind::preparing; }));
    // Preparing: Start disabled, the session's own status, an orange dot, languages locked.
    EXPECT_FALSE(window->startStopAction()->isEnabled());
    EXPECT_EQ(window->startStopAction()->text(), "Start");
    EXPECT_EQ(window->statusText(), session->state().statusText());
    EXPECT_EQ(window->statusDot()->colorRole(), SemanticColor::orange);
    EXPECT_FALSE(window->languageBar()->theirPicker()->isEnabled());
    EXPECT_TRUE(window->languageBar()->showsStopToChange());
    EXPECT_FALSE(window->draftReplyAction()->isEnabled());
    systemAudio->releaseStart();
    ASSERT_TRUE(waitUntil([&] { return state() == Kind::listening; }));

    EXPECT_EQ(window->startStopAction()->text(), "Stop");
    EXPECT_TRUE(window->startStopAction()->isEnabled());
    EXPECT_TRUE(window->draftReplyAction()->isEnabled());
    EXPECT_EQ(window->statusText(), "Deutsch → English");
    EXPECT_EQ(window->statusDot()->colorRole(), SemanticColor::green);
    EXPECT_FALSE(window->languageBar()->swapButton()->isEnabled());
    EXPECT_EQ(window->modelBar()->modelPicker(0)->toolTip(),
        "Changing this takes effect on the next sentence — the turn already in flight finishes on the model "
        "that "
        "started it.");
    EXPECT_TRUE(window->modelBar()->modelPicker(0)->isEnabled());

    window->startStopAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return state() == Kind::idle; }));
    EXPECT_EQ(window->startStopAction()->text(), "Start");
    EXPECT_FALSE(window->draftReplyAction()->isEnabled());
    EXPECT_TRUE(window->languageBar()->theirPicker()->isEnabled());
    EXPECT_EQ(window->modelBar()->modelPicker(0)->toolTip(), "Model used for translation");
}

TEST_F(Window, ConsentCardAnswers)
{
    settings.setRequireConsent(true);
    struct Case {
        const char* name;
        std::function<void(ConsentCard&)> answer;
        Kind after;
        bool declinedMessage;
    };
    const Case cases[] = {
        { "not yet", [](ConsentCard& c) { c.notYetButton()->click(); }, Kind::idle, false },
        { "escape", [](ConsentCard& c) { QTest::keyClick(&c, Qt::Key_Escape); }, Kind::idle, false },
        { "no", [](ConsentCard& c) { c.noButton()->click(); }, Kind::idle, true },
        { "yes", [](ConsentCard& c) { c.yesButton()->click(); }, Kind::listening, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session->setErrorMessage(std::nullopt);
        window->startStopAction()->trigger();
        ASSERT_TRUE(waitUntil([&] { return state() == Kind::awaitingConsent; }));
        EXPECT_EQ(window->statusText(), "Waiting for consent");
        ASSERT_NE(window->consentCard(), nullptr);
        QPointer<ConsentCard> card = window->consentCard();
        EXPECT_TRUE(card->isVisible());
        c.answer(*card);
        ASSERT_TRUE(waitUntil([&] { return state() == c.after; }));
        EXPECT_TRUE(waitUntil([&] { return !card || !card->isVisible(); }));
        EXPECT_EQ(window->errorBanner()->isVisible(), c.declinedMessage);
        if (c.declinedMessage) {
            EXPECT_TRUE(window->errorBanner()->message().startsWith("Recorded as declined"));
        }
        // A second answer after the first does nothing.
        if (card) {
            card->notYetButton()->click();
            EXPECT_EQ(state(), c.after);
        }
        if (state() == Kind::listening) {
            window->startStopAction()->trigger();
            ASSERT_TRUE(waitUntil([&] { return state() == Kind::idle; }));
        }
        session->clearTranscript(); // forgets the answer while idle
    }
}

TEST_F(Window, TranscriptRowsFollowTheTurnsAndScrollOnlyToANewTurn)
{
    provider->answerByHand();
    ASSERT_TRUE(listen());
    EXPECT_TRUE(transcript()->isShowingHint());
    EXPECT_FALSE(window->clearAction()->isEnabled());
    // Enough turns to scroll.
    for (int i = 1; i <= 14; ++i)
        them().emitUpdate(i, QString("Satz Nummer %1 der Gegenseite").arg(i), true);
    ASSERT_TRUE(waitUntil([&] { return transcript()->rowCount() == 14; }));
    EXPECT_FALSE(transcript()->isShowingHint());
    EXPECT_TRUE(window->clearAction()->isEnabled());
    QScrollBar* bar = transcript()->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }))
        << bar->value() << " of " << bar->maximum();

    // The user scrolls up; text growing in the last row leaves the list where it is.
    bar->setValue(0);
    them().emitUpdate(15, "Ein neuer", false);
    ASSERT_TRUE(waitUntil([&] { return transcript()->rowCount() == 15 && bar->value() == bar->maximum(); }));
    bar->setValue(0);
    them().emitUpdate(15, "Ein neuer Satz, der wächst und wächst", false);
    QTest::qWait(400);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(transcript()->row(14)->mainText(), "Ein neuer Satz, der wächst und wächst");
    EXPECT_TRUE(transcript()->row(14)->headerText().endsWith("listening…"));
    EXPECT_EQ(transcript()->row(14)->secondText(), "waiting for Anthropic…");

    // The translation streams into its row only.
    UtteranceRow* first = transcript()->row(0);
    ASSERT_NE(provider->streamAt(0), nullptr);
    emit provider->streamAt(0)->piece("Sentence number 1");
    EXPECT_EQ(transcript()->row(0), first);
    EXPECT_TRUE(waitUntil([&] { return first->secondText() == "Sentence number 1"; }));

    // Clearing empties the list without scrolling anywhere, and the hint returns.
    window->clearAction()->trigger();
    EXPECT_EQ(transcript()->rowCount(), 0);
    EXPECT_TRUE(transcript()->isShowingHint());
    EXPECT_FALSE(transcript()->isScrolling());
    EXPECT_FALSE(window->clearAction()->isEnabled());
}

namespace {

// Each row as tall as its text needs at its width, one under the other in order, none overlapping.
bool rowsStacked(const TranscriptView& view)
{
    for (int i = 0; i < view.rowCount(); ++i) {
        const UtteranceRow* row = view.row(i);
        if (!row->isVisible() || row->height() != row->heightForWidth(row->width()))
            return false;
        if (i > 0
            && (row->y() <= view.row(i - 1)->geometry().bottom() || row->width() != view.row(i - 1)->width()))
            return false;
    }
    return view.rowCount() == 0
        || view.widget()->height() > view.row(view.rowCount() - 1)->geometry().bottom();
}

} // namespace

TEST_F(Window, TranscriptRowsStayStackedWhenARowGrowsAndWhenTheWidthChanges)
{
    provider->answerByHand();
    ASSERT_TRUE(listen());
    for (int i = 1; i <= 40; ++i)
        them().emitUpdate(i, QString("Satz %1 ").arg(i).repeated(1 + i % 7), true);
    ASSERT_TRUE(waitUntil([&] { return transcript()->rowCount() == 40; }));
    QScrollBar* bar = transcript()->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] { return !transcript()->isScrolling() && bar->value() == bar->maximum(); }));
    EXPECT_TRUE(rowsStacked(*transcript()));

    // A long translation arriving in an older row pushes the rows below it down.
    ASSERT_NE(provider->streamAt(10), nullptr);
    const int below = transcript()->row(11)->y();
    emit provider->streamAt(10)->piece(QString("A translation that takes several lines. ").repeated(12));
    EXPECT_TRUE(waitUntil([&] { return transcript()->row(11)->y() > below; }));
    EXPECT_TRUE(rowsStacked(*transcript()));

    // A narrower pane: the row at the top of the view stays there while every row is measured anew.
    bar->setValue(transcript()->row(20)->y());
    window->resize(940, 700);
    EXPECT_TRUE(waitUntil([&] { return rowsStacked(*transcript()); }));
    EXPECT_EQ(bar->value(), transcript()->row(20)->y());

    // Read to the end, a wider pane keeps the newest turn in view.
    bar->setValue(bar->maximum());
    window->resize(1400, 800);
    EXPECT_TRUE(waitUntil([&] { return rowsStacked(*transcript()); }));
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(Window, SuggestionCardsStreamCopyAndRedraft)
{
    provider->answerByHand();
    ASSERT_TRUE(listen());
    EXPECT_TRUE(answers()->isShowingEmptyState());
    them().emitUpdate(1, "Wie spät ist es?", true);
    ASSERT_TRUE(waitUntil([&] { return session->utterances().size() == 1; }));
    window->draftReplyAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return answers()->cardCount() == 1; }));
    SuggestionCard* card = answers()->card(0);
    EXPECT_FALSE(answers()->isShowingEmptyState());
    EXPECT_EQ(card->promptText(), "Wie spät ist es?");
    ASSERT_NE(card->waitView(), nullptr);
    EXPECT_FALSE(answers()->copyButton()->isEnabled());

    // The wait caption's three forms, counted from the request on the session's clock.
    EXPECT_EQ(card->waitView()->caption(), "Waiting for Anthropic…");
    clock->advance(3.2);
    EXPECT_TRUE(waitUntil([&] { return card->waitView()->caption() == "Waiting for Anthropic — 3s"; }, 2500));
    clock->advance(3.0);
    EXPECT_TRUE(waitUntil([&] { return card->waitView()->isSlow(); }, 2500));
    EXPECT_TRUE(card->waitView()->caption().startsWith("Anthropic has not answered in 6s"));

    // Text streams into the same card.
    LLMStream* reply = provider->lastStream();
    ASSERT_NE(reply, nullptr);
    emit reply->piece("Es ist drei Uhr.\n§§GLOSS§§\nIt is three o'clock.");
    ASSERT_TRUE(waitUntil([&] { return card->answerText() == "Es ist drei Uhr."; }));
    EXPECT_EQ(answers()->card(0), card);
    EXPECT_EQ(card->waitView(), nullptr);
    EXPECT_TRUE(answers()->copyButton()->isEnabled());

    // Copy puts the answer alone on the clipboard, twice the same.
    QGuiApplication::clipboard()->setText("earlier");
    answers()->copyButton()->click();
    answers()->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Es ist drei Uhr.");

    // Redraft while streaming: a new card for the same prompt; the old one keeps its text.
    answers()->redraftButton()->click();
    ASSERT_TRUE(waitUntil([&] { return answers()->cardCount() == 2; }));
    EXPECT_FALSE(answers()->card(0)->isLatest());
    EXPECT_TRUE(answers()->card(1)->isLatest());
    EXPECT_EQ(answers()->card(1)->promptText(), "Wie spät ist es?");
    EXPECT_EQ(answers()->card(0)->answerText(), "Es ist drei Uhr.");

    // Dismiss, named apart from the error banner's, empties the history.
    EXPECT_EQ(answers()->dismissButton()->accessibleName(), "Dismiss — Suggested reply");
    answers()->dismissButton()->click();
    EXPECT_TRUE(waitUntil([&] { return answers()->isShowingEmptyState(); }));
    EXPECT_EQ(answers()->cardCount(), 0);
}

TEST_F(Window, EmptyStateHintFollowsTheSwitches)
{
    settings.setSuggestionTriggers(SuggestionTriggers { SuggestionTriggers::replyToQuestions() });
    EXPECT_TRUE(answers()->emptyHint().contains("whenever the other side asks"));
    settings.setSuggestionTriggers(SuggestionTriggers {
        SuggestionTriggers::replyToQuestions(), SuggestionTriggers::replyToEverythingElse() });
    EXPECT_TRUE(answers()->emptyHint().contains("after every turn"));
    settings.setSuggestionTriggers(SuggestionTriggers { SuggestionTriggers::phraseMyTurns() });
    EXPECT_TRUE(answers()->emptyHint().contains("Automatic suggestions are off"));
    EXPECT_EQ(answers()->headerSymbol(), "quote.bubble");
    EXPECT_EQ(answers()->headerTitle(), "Suggested reply");
}

TEST_F(Window, TheNewestCardLiesWholeInViewAndItsWaitCaptionCountsForAssistiveTechnology)
{
    provider->answerByHand();
    ASSERT_TRUE(listen());
    them().emitUpdate(1, "Um wie viel Uhr beginnt das Treffen morgen?", true);
    ASSERT_TRUE(waitUntil([&] { return session->utterances().size() == 1; }));
    // Answered drafts, more than the panel can show at once.
    for (int i = 1; i <= 6; ++i) {
        window->draftReplyAction()->trigger();
        ASSERT_TRUE(waitUntil([&] { return answers()->cardCount() == i; }));
        emit provider->lastStream()->piece(
            "Ja, Donnerstag um zehn passt mir.\n§§GLOSS§§\nYes, Thursday at ten "
            "works for me.");
        emit provider->lastStream()->finished();
    }
    auto* scroll = answers()->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QScrollBar* bar = scroll->verticalScrollBar();
    auto wholeInView = [&](QWidget* card) {
        const QRect r(card->mapTo(scroll->viewport(), QPoint()), card->size());
        return card->isVisible() && scroll->viewport()->rect().contains(r);
    };
    ASSERT_TRUE(waitUntil([&] { return wholeInView(answers()->card(5)); }))
        << bar->value() << " of " << bar->maximum();

    // The provider stalls: the new card waits, and lies whole at the bottom of the view.
    window->draftReplyAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return answers()->cardCount() == 7; }));
    SuggestionCard* card = answers()->card(6);
    ASSERT_NE(card->waitView(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return wholeInView(card) && bar->value() == bar->maximum(); }))
        << bar->value() << " of " << bar->maximum();

    // The caption counts under its accessible name, shown.
    auto* caption = card->waitView()->findChild<QLabel*>();
    ASSERT_NE(caption, nullptr);
    clock->advance(3.2);
    EXPECT_TRUE(waitUntil([&] { return card->waitView()->caption() == "Waiting for Anthropic — 3s"; }, 2500));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(caption);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(QAccessible::Name), "Waiting for Anthropic — 3s");
    EXPECT_FALSE(face->state().invisible);
}
