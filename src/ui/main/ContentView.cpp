#include "ContentView.h"

#include "AnswerPanel.h"
#include "Bars.h"
#include "ConsentCard.h"
#include "TranscriptView.h"
#include "catalogue/UIText.h"
#include "model/AppSettings.h"
#include "platform/speech/SpeechModels.h"
#include "providers/ModelCatalog.h"
#include "session/SessionController.h"
#include "ui/settings/SettingsSheet.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/Retranslate.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>

namespace tolvaro::ui {

namespace {

using Kind = SessionController::State::Kind;

} // namespace

ErrorBanner::ErrorBanner(QWidget* parent)
    : QWidget(parent)
    , m_message(new QLabel(this))
    , m_dismiss(new LinkButton(this))
{
    auto* row = new QHBoxLayout(this);
    const int pad = scaled(12);
    row->setContentsMargins(pad, pad, pad, pad);
    row->setSpacing(scaled(10));
    auto* sign = new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), this);
    sign->setTextStyle(TextStyle::callout);
    applyColor(sign, SemanticColor::orange);
    row->addWidget(sign, 0, Qt::AlignTop);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_message->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    applyTextStyle(m_message, TextStyle::callout);
    row->addWidget(m_message, 1);
    row->addWidget(m_dismiss, 0, Qt::AlignTop);
    connect(m_dismiss, &QPushButton::clicked, this, &ErrorBanner::dismissed);
}

void ErrorBanner::setMessage(const QString& message, const QString& dismissTitle)
{
    m_message->setText(message);
    m_message->setAccessibleDescription(message);
    m_dismiss->setText(dismissTitle);
    // The answer panel has a Dismiss button too: the name says which is which.
    m_dismiss->setAccessibleName(dismissTitle + QStringLiteral(" — ") + message);
}

QString ErrorBanner::message() const
{
    return m_message->text();
}

void ErrorBanner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QColor window = palette().color(QPalette::Window);
    p.fillRect(rect(), isDarkPalette(palette()) ? window.lighter(115) : window.darker(104));
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(rect().topLeft(), rect().topRight());
}

ContentView::ContentView(Stores stores, Options options, QWidget* parent)
    : QMainWindow(parent)
    , m_stores(stores)
{
    AppSettings& settings = m_stores.settings;
    SessionController& session = m_stores.session;

    auto* toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setIconSize(QSize(scaled(16), scaled(16)));
    toolbar->toggleViewAction()->setEnabled(false);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    auto* status = new QWidget(toolbar);
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(scaled(8), 0, scaled(8), 0);
    statusRow->setSpacing(scaled(8));
    m_dot = new StatusDot(status);
    m_status = new QLabel(status);
    m_status->setTextFormat(Qt::PlainText);
    applyTextStyle(m_status, TextStyle::callout);
    applyColor(m_status, SemanticColor::secondary);
    statusRow->addWidget(m_dot);
    statusRow->addWidget(m_status);
    toolbar->addWidget(status);
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    m_startStop = toolbar->addAction(QString());
    m_draftReply = toolbar->addAction(symbolIcon(QStringLiteral("text.bubble")), QString());
    m_clear = toolbar->addAction(symbolIcon(QStringLiteral("trash")), QString());
    m_settingsAction = toolbar->addAction(symbolIcon(QStringLiteral("gearshape")), QString());
    m_settingsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_settingsAction->setShortcutContext(Qt::WindowShortcut);
    addToolBar(Qt::TopToolBarArea, toolbar);

    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_languageBar = new LanguageBar(settings, session,
        options.hasOnDeviceRecognizer ? options.hasOnDeviceRecognizer
                                      : std::function<bool(const QString&)>(hasOnDeviceRecognizer),
        content);
    m_modelBar = new ModelBar(
        settings, m_stores.catalog, session, [this] { openProviderSettings(); }, content);
    column->addWidget(m_languageBar);
    column->addWidget(m_modelBar);
    m_splitter = new QSplitter(Qt::Horizontal, content);
    m_splitter->setChildrenCollapsible(false);
    m_transcript = new TranscriptView(settings, session, m_splitter);
    m_transcript->setMinimumWidth(scaled(460));
    m_answers = new AnswerPanel(settings, session, options.now, m_splitter);
    m_answers->setMinimumWidth(scaled(380));
    m_splitter->addWidget(m_transcript);
    m_splitter->addWidget(m_answers);
    m_splitter->setStretchFactor(0, 1);
    m_splitter->setStretchFactor(1, 0);
    m_splitter->setSizes({ scaled(640), scaled(440) });
    column->addWidget(m_splitter, 1);
    m_banner = new ErrorBanner(content);
    column->addWidget(m_banner);
    setCentralWidget(content);

    connect(m_startStop, &QAction::triggered, this, [this] {
        // Reads the state again: it may have moved since the button was drawn.
        if (m_stores.session.state().kind() == Kind::listening)
            m_stores.session.stop();
        else
            m_stores.session.start();
    });
    connect(m_draftReply, &QAction::triggered, this, [this] { m_stores.session.draftReply(); });
    connect(m_clear, &QAction::triggered, &session, &SessionController::clearTranscript);
    connect(m_settingsAction, &QAction::triggered, this, &ContentView::openSettings);
    connect(
        m_banner, &ErrorBanner::dismissed, this, [this] { m_stores.session.setErrorMessage(std::nullopt); });
    connect(&session, &SessionController::stateChanged, this, &ContentView::syncState);
    connect(&session, &SessionController::errorMessageChanged, this, &ContentView::syncBanner);
    for (auto signal : { &SessionController::utteranceAppended, &SessionController::utteranceChanged })
        connect(&session, signal, this, &ContentView::syncState);
    connect(&session, &SessionController::utterancesReset, this, &ContentView::syncState);
    connect(&settings, &AppSettings::theirLanguageChanged, this, &ContentView::syncState);
    onInterfaceLanguage(this, settings, [this](Language language) {
        // The whole interface, open sheets included, turns with the user's language.
        QApplication::setLayoutDirection(
            tolvaro::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
        retranslate();
    });
    syncBanner();
}

ContentView::~ContentView() = default;

void ContentView::retranslate()
{
    const Language ui = m_stores.settings.myLanguage();
    m_draftReply->setText(UIText::draftReplyButton().text(ui));
    m_draftReply->setToolTip(UIText::draftReplyHelp().text(ui));
    m_clear->setText(UIText::clearButton().text(ui));
    m_settingsAction->setText(UIText::settingsButton().text(ui));
    m_settingsAction->setToolTip(UIText::settingsButtonHelp().text(ui));
    syncState();
    syncBanner();
}

void ContentView::syncState()
{
    const Language ui = m_stores.settings.myLanguage();
    const auto& state = m_stores.session.state();
    switch (state.kind()) {
    case Kind::idle:
        m_dot->setColorRole(SemanticColor::secondary);
        setLiveText(m_status, UIText::statusIdle().text(ui));
        break;
    case Kind::awaitingConsent:
        m_dot->setColorRole(SemanticColor::orange);
        setLiveText(m_status, UIText::statusAwaitingConsent().text(ui));
        break;
    case Kind::preparing:
        m_dot->setColorRole(SemanticColor::orange);
        setLiveText(m_status, state.statusText());
        break;
    case Kind::listening:
        m_dot->setColorRole(SemanticColor::green);
        setLiveText(m_status,
            nativeName(m_stores.settings.theirLanguage()) + QStringLiteral(" \u2192 ")
                + nativeName(m_stores.settings.myLanguage()));
        break;
    }
    m_status->setAccessibleName(m_status->text());
    const bool listening = state.kind() == Kind::listening;
    m_startStop->setText((listening ? UIText::stopButton() : UIText::startButton()).text(ui));
    m_startStop->setEnabled(state.kind() != Kind::preparing);
    m_draftReply->setEnabled(listening);
    m_clear->setEnabled(!m_stores.session.utterances().isEmpty());
    syncConsentSheet();
}

void ContentView::syncBanner()
{
    const auto& message = m_stores.session.errorMessage();
    m_banner->setVisible(message.has_value());
    if (message)
        m_banner->setMessage(*message, UIText::dismissButton().text(m_stores.settings.myLanguage()));
}

void ContentView::syncConsentSheet()
{
    const bool awaiting = m_stores.session.state().kind() == Kind::awaitingConsent;
    if (awaiting && !m_consent) {
        m_consent = new ConsentCard(m_stores.settings, m_stores.session, this);
        connect(m_consent, &QDialog::finished, m_consent, &QObject::deleteLater);
        m_consent->open();
    } else if (!awaiting && m_consent) {
        m_consent->dismiss();
        m_consent = nullptr;
    }
}

void ContentView::openProviderSettings()
{
    m_settingsTab = SettingsTab::providers;
    openSettings();
}

void ContentView::openSettings()
{
    if (!m_settingsSheet) {
        m_settingsSheet = new SettingsSheet(
            m_stores.settings, m_stores.catalog, m_stores.whisperModels, m_stores.materials, this);
        // The tab last shown is the one the next opening shows.
        connect(m_settingsSheet, &SettingsSheet::currentTabChanged, this,
            [this](SettingsTab tab) { m_settingsTab = tab; });
    }
    if (m_settingsSheet->isVisible())
        return;
    m_settingsSheet->setCurrentTab(m_settingsTab);
    m_settingsSheet->open();
}

QString ContentView::statusText() const
{
    return m_status->text();
}

void ContentView::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (!event->spontaneous())
        runStartUpTask();
}

void ContentView::runStartUpTask()
{
    ++m_startUpRuns;
    // The remembered keys first (read off the GUI thread), then every list of a provider that
    // has a key at that moment; the refresh is not tied to this window.
    QPointer<ModelCatalog> catalog = &m_stores.catalog;
    m_stores.settings.loadRememberedKeys([catalog] {
        QMetaObject::invokeMethod(
            catalog,
            [catalog] {
                if (catalog)
                    catalog->refreshAll();
            },
            Qt::QueuedConnection);
    });
}

} // namespace tolvaro::ui
