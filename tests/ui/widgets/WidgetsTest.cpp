#include "TestSupport.h"
#include "catalogue/UIText.h"
#include "model/AppSettings.h"
#include "model/KeyValueStore.h"
#include "providers/ModelCatalog.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/Pickers.h"
#include "ui/widgets/Retranslate.h"
#include "ui/widgets/TextLayout.h"
#include "ui/widgets/WrappedLabel.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tolvaro;
using namespace tolvaro::ui;

namespace {

using P = LLMProviderID;

// A client whose model list is given by the test and answered at once (on the next turn of
// the event loop).
class ListClient final : public LLMProviding {
public:
    ListClient(P provider, QList<LLMModel> models)
        : m_provider(provider)
        , m_models(std::move(models))
    {
    }
    P providerID() const override { return m_provider; }
    LLMStream* stream(const LLMRequest&, QObject* parent) override
    {
        return new LLMStream(m_provider, parent);
    }
    void listModels(QObject* context, ModelListCallback done) override
    {
        QMetaObject::invokeMethod(
            context, [models = m_models, done = std::move(done)] { done(models); }, Qt::QueuedConnection);
    }

private:
    P m_provider;
    QList<LLMModel> m_models;
};

LLMModel model(P p, const char* id, const char* name)
{
    return { p, QString::fromUtf8(id), QString::fromUtf8(name), std::nullopt };
}

struct Stores : ::testing::Test {
    KeyValueStore store = KeyValueStore::inMemory();
    AppSettings settings { store, nullptr, false };
    std::unique_ptr<ModelCatalog> catalog;

    void SetUp() override
    {
        settings.setMyLanguage(Language::english);
        ModelCatalog::Clients clients {
            { P::anthropic,
                std::make_shared<ListClient>(P::anthropic,
                    QList { model(P::anthropic, "claude-opus-5", "Claude Opus 5"),
                        model(P::anthropic, "claude-haiku-5", "Claude Haiku 5") }) },
            { P::openai,
                std::make_shared<ListClient>(P::openai, QList { model(P::openai, "gpt-5", "gpt-5") }) },
        };
        catalog = std::make_unique<ModelCatalog>(settings, clients, false);
    }

    // Gives the providers keys and fetches their lists, then restores the slot keys the
    // catalogue may have filled.
    void withKeys(std::initializer_list<P> providers)
    {
        const QString translation = settings.translationModelKey();
        const QString answer = settings.answerModelKey();
        for (P p : providers)
            settings.setAPIKey(QStringLiteral("sk-") + rawValue(p), p);
        bool done = false;
        catalog->refreshAll([&] { done = true; });
        ASSERT_TRUE(test::waitUntil([&] { return done; }));
        settings.setTranslationModelKey(translation);
        settings.setAnswerModelKey(answer);
    }

    static QStringList rows(const QComboBox& box)
    {
        QStringList out;
        for (int i = 0; i < box.count(); ++i)
            out << box.itemText(i);
        return out;
    }
};

} // namespace

TEST(Symbols, EveryNamedSymbolIsDrawnInTheAskedColour)
{
    const QStringList names { "text.bubble", "trash", "gearshape", "exclamationmark.triangle.fill",
        "person.wave.2.fill", "mic.fill", "waveform", "character.bubble", "quote.bubble", "doc.on.doc",
        "arrow.clockwise", "arrow.left.arrow.right", "waveform.badge.exclamationmark", "key",
        "checkmark.circle.fill", "cpu", "books.vertical", "slider.horizontal.3", "clock.arrow.circlepath",
        "info.circle", "questionmark.circle", "hare", "largecircle.fill.circle", "circle",
        "arrow.down.circle", "clock", "doc.text", "eye.slash" };
    const QColor orange = semanticColor(SemanticColor::orange);
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(freedesktopIconName(name).isEmpty());
        const QImage image = symbolPixmap(name, 32, orange).toImage();
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                inked += c.alpha() > 0;
                if (c.alpha() == 255) {
                    EXPECT_EQ(c.rgb(), orange.rgb());
                }
            }
        EXPECT_GT(inked, 20);
    }
}

TEST(Symbols, AnUnknownNameStillShowsSomething)
{
    const QImage image = symbolPixmap(QStringLiteral("no.such.symbol"), 24, Qt::black).toImage();
    bool any = false;
    for (int y = 0; y < image.height() && !any; ++y)
        for (int x = 0; x < image.width() && !any; ++x)
            any = image.pixelColor(x, y).alpha() > 0;
    EXPECT_TRUE(any);
    EXPECT_FALSE(symbolIcon(QStringLiteral("no.such.symbol")).pixmap(24).isNull());
}

TEST(Symbols, IconsAndTextFollowADarkPalette)
{
    const QPalette saved = QApplication::palette();
    QPalette dark = saved;
    dark.setColor(QPalette::Window, QColor(0x24, 0x24, 0x24));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Highlight, QColor(0x1c, 0x40, 0x80));

    QLabel label;
    applyColor(&label, SemanticColor::orange);
    const QColor lightOrange = label.palette().color(QPalette::WindowText);

    QApplication::setPalette(dark);
    EXPECT_TRUE(isDarkPalette(QApplication::palette()));
    // On the dark window every role is lighter than the window behind it.
    for (SemanticColor role : { SemanticColor::primary, SemanticColor::secondary, SemanticColor::accent,
             SemanticColor::orange, SemanticColor::green })
        EXPECT_GT(semanticColor(role).lightness(), 110) << int(role);
    const QImage icon = symbolIcon(QStringLiteral("trash")).pixmap(32).toImage();
    int maxLightness = 0;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x)
            if (icon.pixelColor(x, y).alpha() == 255)
                maxLightness = qMax(maxLightness, icon.pixelColor(x, y).lightness());
    EXPECT_GT(maxLightness, 200);
    // A label coloured before the switch takes the dark variant of its role.
    QCoreApplication::processEvents();
    EXPECT_NE(label.palette().color(QPalette::WindowText), lightOrange);
    EXPECT_EQ(label.palette().color(QPalette::WindowText), semanticColor(SemanticColor::orange));
    QApplication::setPalette(saved);
}

TEST(TextLayout, TextIsLaidOutInItsOwnLanguagesDirection)
{
    QLabel label;
    label.setLayoutDirection(Qt::RightToLeft);
    languageAligned(&label, Language::english);
    EXPECT_EQ(label.layoutDirection(), Qt::LeftToRight);
    EXPECT_TRUE(label.alignment() & Qt::AlignLeading);
    for (Language l : { Language::arabic, Language::hebrew }) {
        languageAligned(&label, l);
        EXPECT_EQ(label.layoutDirection(), Qt::RightToLeft);
        EXPECT_TRUE(label.alignment() & Qt::AlignLeading);
    }
}

TEST(TextLayout, TimesOfDayHaveTwoDigitsAnd24Hours)
{
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDate day(2025, 3, 14);
    EXPECT_EQ(timeOfDayFormatter().string(QDateTime(day, QTime(9, 5, 3), zone)), "09:05:03");
    EXPECT_EQ(timeOfDayFormatter().string(QDateTime(day, QTime(21, 0, 0), zone)), "21:00:00");
    // A time given in another zone is shown in the local one.
    const QDateTime utc = QDateTime(day, QTime(12, 0, 0), QTimeZone::utc());
    EXPECT_EQ(timeOfDayFormatter().string(utc), utc.toTimeZone(zone).toString("HH:mm:ss"));
    EXPECT_EQ(&timeOfDayFormatter(), &timeOfDayFormatter());
}

TEST_F(Stores, RetranslationRunsAtOnceAndOnEveryLanguageChangeWhileTheViewLives)
{
    QList<Language> seen;
    auto* view = new QObject;
    onInterfaceLanguage(view, settings, [&](Language l) { seen << l; });
    settings.setMyLanguage(Language::arabic);
    delete view;
    settings.setMyLanguage(Language::german);
    EXPECT_EQ(seen, (QList { Language::english, Language::arabic }));
}

TEST_F(Stores, ModelPickerRows)
{
    struct Case {
        const char* name;
        std::initializer_list<P> keys;
        QString slotKey;
        QStringList rows;
        int current;
    };
    const QStringList anthropicRows { "Anthropic · Claude Opus 5", "Anthropic · Claude Haiku 5" };
    const QList<Case> cases {
        { "empty key, no provider with a key", {}, "", { "None selected" }, 0 },
        { "empty key while models are listed", { P::anthropic }, "",
            QStringList { "None selected" } + anthropicRows, 0 },
        { "a listed key", { P::anthropic }, "anthropic/claude-haiku-5", anthropicRows, 1 },
        { "a listed provider's model the list lacks", { P::anthropic }, "anthropic/claude-sonnet-9",
            QStringList { "claude-sonnet-9 (not in list)" } + anthropicRows, 0 },
        { "a model of a provider without a key, named from its cached list", { P::openai },
            "anthropic/claude-opus-5", { "Claude Opus 5 (not in list)", "OpenAI · gpt-5" }, 0 },
        { "an unknown provider", { P::openai }, "mistral/large",
            { "mistral/large (not in list)", "OpenAI · gpt-5" }, 0 },
        { "no slash", { P::openai }, "gpt5", { "gpt5 (not in list)", "OpenAI · gpt-5" }, 0 },
        { "a key while nothing is listed", {}, "anthropic/claude-opus-5", { "Claude Opus 5" }, 0 },
        { "a key of blanks is not empty", {}, "  ", { "  " }, 0 },
        { "letter case counts", { P::openai }, "openai/GPT-5", { "GPT-5 (not in list)", "OpenAI · gpt-5" },
            0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (P p : kAllProviders)
            settings.setAPIKey({}, p);
        withKeys(c.keys);
        settings.setTranslationModelKey(c.slotKey);
        QSignalSpy writes(&settings, &AppSettings::translationModelKeyChanged);
        ModelPicker picker(settings, *catalog, ModelSlot::translation, UIText::translationSlotLabel());
        EXPECT_EQ(rows(picker), c.rows);
        EXPECT_EQ(picker.currentIndex(), c.current);
        EXPECT_EQ(picker.accessibleName(), "Translating");
        EXPECT_EQ(writes.count(), 0);
    }
}

TEST_F(Stores, ModelPickerWritesOnlyWhatTheUserPicks)
{
    withKeys({ P::anthropic });
    settings.setAnswerModelKey(QStringLiteral("openai/gpt-5"));
    ModelPicker picker(settings, *catalog, ModelSlot::reply, UIText::replySlotLabel());
    ModelPicker twin(settings, *catalog, ModelSlot::reply, UIText::modelPickerLabel());
    QSignalSpy writes(&settings, &AppSettings::answerModelKeyChanged);

    // Lists arriving and keys changing rebuild the rows but never touch the key.
    settings.setAPIKey(QStringLiteral("sk-openai"), P::openai);
    bool done = false;
    catalog->refresh(P::openai, [&] { done = true; });
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    settings.setAnswerModelKey(QStringLiteral("openai/gpt-5")); // the catalogue may fill unready slots
    writes.clear();
    settings.setMyLanguage(Language::german);
    settings.setAPIKey({}, P::anthropic);
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(settings.answerModelKey(), "openai/gpt-5");
    EXPECT_EQ(picker.currentText(), "OpenAI · gpt-5");

    // The extra row writes back the key that is there.
    settings.setAnswerModelKey(QStringLiteral("anthropic/claude-opus-5"));
    writes.clear();
    ASSERT_EQ(picker.itemText(0), "Claude Opus 5 (nicht in der Liste)");
    emit picker.activated(0);
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(settings.answerModelKey(), "anthropic/claude-opus-5");

    // Picking a model writes its key, and the other picker of the slot follows.
    emit picker.activated(picker.findData(QStringLiteral("openai/gpt-5")));
    EXPECT_EQ(settings.answerModelKey(), "openai/gpt-5");
    EXPECT_EQ(settings.recentModelKeys().value(0), "openai/gpt-5");
    EXPECT_EQ(twin.currentText(), "OpenAI · gpt-5");
    EXPECT_EQ(twin.count(), 1);
}

TEST_F(Stores, EffortPickerRowsAndBinding)
{
    QStringList titles;
    for (ReasoningEffort e : kAllEfforts)
        titles << effortPickerRow(e).title;
    EXPECT_EQ(titles, (QStringList { "Minimal", "Low", "Medium", "High" }));

    settings.setMyLanguage(Language::chinese);
    settings.setAnswerEffort(ReasoningEffort::medium);
    EffortPicker picker(settings, ModelSlot::reply);
    EXPECT_EQ(rows(picker), titles);
    EXPECT_EQ(picker.currentText(), "Medium");
    EXPECT_EQ(picker.accessibleName(), UIText::effortLabel().text(Language::chinese));
    EXPECT_EQ(picker.toolTip(), UIText::effortHelp().text(Language::chinese));

    QSignalSpy translationWrites(&settings, &AppSettings::translationEffortChanged);
    emit picker.activated(3);
    EXPECT_EQ(settings.answerEffort(), ReasoningEffort::high);
    settings.setAnswerEffort(ReasoningEffort::minimal);
    EXPECT_EQ(picker.currentText(), "Minimal");
    EXPECT_EQ(translationWrites.count(), 0);
}

TEST(Controls, ElidedLabelCutsInTheMiddleAndKeepsTheWholeTextAsTooltip)
{
    ElidedLabel label;
    label.setFullText(QStringLiteral("Anthropic · claude-3-7-sonnet-20250219-extended"));
    label.resize(label.sizeHint());
    label.show();
    EXPECT_EQ(label.text(), label.fullText());
    EXPECT_TRUE(label.toolTip().isEmpty());
    label.resize(label.sizeHint().width() / 2, label.height());
    EXPECT_TRUE(label.text().contains(QChar(0x2026)));
    EXPECT_TRUE(label.text().startsWith("Anth"));
    EXPECT_TRUE(label.text().endsWith("nded"));
    EXPECT_EQ(label.toolTip(), label.fullText());
    EXPECT_EQ(label.accessibleName(), label.fullText());
}

TEST(Controls, SpinnerTurnsOnlyWhileShownAndLinksAreNeverDefault)
{
    QWidget window;
    auto* spinner = new Spinner(&window);
    EXPECT_FALSE(spinner->isSpinning());
    window.show();
    EXPECT_TRUE(spinner->isSpinning());
    window.hide();
    EXPECT_FALSE(spinner->isSpinning());

    LinkButton link(QStringLiteral("Dismiss"));
    EXPECT_FALSE(link.autoDefault());
    EXPECT_FALSE(link.isDefault());
    EXPECT_EQ(link.palette().color(QPalette::ButtonText), semanticColor(SemanticColor::accent));
}

TEST(WrappedText, TextTooLongForALineWrapsAnywhereInsteadOfBeingCut)
{
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        { "link", "https://example.org/contracts/" + QString(120, 'a') + "?signed=yes" },
        { "digits", QString(150, '7') },
        { "ideographs", QString(80, QChar(0x5408)) },
        { "words and a long one", "Please open " + QString(100, 'x') + " before we continue" },
    };
    WrappedLabel label;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        label.setText(c.text);
        const QFontMetrics metrics(label.font());
        const int width = 200;
        // As many lines as the text needs at that width, not one line running past the edge.
        const int line = label.heightForWidth(100000);
        EXPECT_LT(line, 2 * metrics.lineSpacing());
        const int lines = (metrics.horizontalAdvance(c.text) + width - 1) / width;
        EXPECT_GE(label.heightForWidth(width), lines * line - lines);
    }
}

TEST(WrappedText, EachTextStartsAtItsOwnLanguagesLeadingEdge)
{
    const struct {
        Language language;
        QString text;
        bool atRight;
    } cases[] = {
        { Language::german, "Guten Tag", false },
        { Language::arabic, QString::fromUtf8("مرحبا بكم"), true },
        { Language::hebrew, QString::fromUtf8("שלום לכם"), true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        WrappedLabel label;
        label.setText(c.text);
        languageAligned(&label, c.language);
        label.resize(400, label.heightForWidth(400));
        const QImage image = label.grab().toImage();
        int left = image.width(), right = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > 0
                    && image.pixelColor(x, y) != label.palette().color(QPalette::Window)) {
                    left = qMin(left, x);
                    right = qMax(right, x);
                }
        ASSERT_GE(right, 0);
        EXPECT_EQ(c.atRight, left > 200) << left << ".." << right;
    }
}

TEST(WrappedText, AWordIsSelectedAndCopiedAndTheLabelReadsAsItsText)
{
    WrappedLabel label;
    label.setText("Hallo Welt, wie geht es?");
    label.setSelectable(true);
    label.resize(400, label.heightForWidth(400));
    label.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
    const QFontMetrics metrics(label.font());
    QTest::mouseDClick(
        &label, Qt::LeftButton, {}, QPoint(metrics.horizontalAdvance("Hallo W"), metrics.height() / 2));
    EXPECT_EQ(label.selectedText(), "Welt");
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&label, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Welt");

    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(&label);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->role(), QAccessible::StaticText);
    EXPECT_EQ(access->text(QAccessible::Name), "Hallo Welt, wie geht es?");

    // Text that cannot be selected copies nothing.
    label.setSelectable(false);
    QTest::mouseDClick(
        &label, Qt::LeftButton, {}, QPoint(metrics.horizontalAdvance("Hallo W"), metrics.height() / 2));
    EXPECT_TRUE(label.selectedText().isEmpty());
}
