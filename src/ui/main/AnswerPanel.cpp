#include "AnswerPanel.h"

#include "ProviderViews.h"
#include "catalogue/UIText.h"
#include "model/AppSettings.h"
#include "providers/ModelSlotStatus.h"
#include "session/SessionController.h"
#include "ui/widgets/BottomFollower.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/Retranslate.h"
#include "ui/widgets/TextLayout.h"
#include "ui/widgets/WrappedLabel.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tolvaro::ui {

namespace {

constexpr double kSlowAfter = 6.0;

// A complete request that brought no text and no failure: said as a failure, not as a wait
// that never ends.
const char* const kNoAnswerText = "The provider returned an empty answer.";

QLabel* plainLabel(QWidget* parent, TextStyle style)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    applyTextStyle(label, style);
    return label;
}

WrappedLabel* selectableText(QWidget* parent, TextStyle style)
{
    auto* label = new WrappedLabel(parent);
    applyTextStyle(label, style);
    label->setSelectable(true);
    return label;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

} // namespace

SectionLabel::SectionLabel(QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    applyTextStyle(this, TextStyle::caption2, QFont::DemiBold);
    applyColor(this, SemanticColor::tertiary);
}

void SectionLabel::setSectionText(const QString& text)
{
    setText(text.toUpper());
}

SuggestionCard::SuggestionCard(const AppSettings& settings, Now now, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_now(std::move(now))
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    const int pad = scaled(16);
    column->setContentsMargins(pad, pad, pad, pad);
    column->setSpacing(scaled(18));

    auto section = [&]() {
        auto* box = new QVBoxLayout;
        box->setSpacing(scaled(6));
        box->setContentsMargins(0, 0, 0, 0);
        column->addLayout(box);
        return box;
    };
    auto* prompt = section();
    m_promptLabel = new SectionLabel(this);
    m_prompt = selectableText(this, TextStyle::callout);
    applyColor(m_prompt, SemanticColor::secondary);
    prompt->addWidget(m_promptLabel);
    prompt->addWidget(m_prompt);

    m_answerBlock = section();
    m_answerLabel = new SectionLabel(this);
    m_answer = selectableText(this, TextStyle::body);
    m_answerBlock->addWidget(m_answerLabel);
    m_answerBlock->addWidget(m_answer);

    m_glossSection = new QWidget(this);
    auto* gloss = new QVBoxLayout(m_glossSection);
    gloss->setContentsMargins(0, 0, 0, 0);
    gloss->setSpacing(scaled(6));
    m_glossLabel = new SectionLabel(m_glossSection);
    m_gloss = selectableText(m_glossSection, TextStyle::body);
    applyColor(m_gloss, SemanticColor::secondary);
    gloss->addWidget(m_glossLabel);
    gloss->addWidget(m_gloss);
    column->addWidget(m_glossSection);

    m_progress = new QWidget(this);
    auto* progress = new QHBoxLayout(m_progress);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(scaled(6));
    m_spinner = new Spinner(m_progress);
    m_progressText = plainLabel(m_progress, TextStyle::caption);
    m_progressText->setWordWrap(false);
    applyColor(m_progressText, SemanticColor::secondary);
    progress->addWidget(m_spinner);
    progress->addWidget(m_progressText);
    progress->addStretch(1);
    column->addWidget(m_progress);
}

void SuggestionCard::show(const SuggestedAnswer& s, bool isLatest, const CardNames& names)
{
    const bool restyle = m_suggestion.id.isNull() || m_latest != isLatest;
    m_suggestion = s;
    m_latest = isLatest;
    const Language ui = m_settings.myLanguage();
    const bool phrasing = s.kind == SuggestedAnswer::Kind::phrasing;

    m_promptLabel->setSectionText(
        (phrasing ? UIText::phrasingPromptLabel() : UIText::replyPromptLabel()).text(ui));
    m_prompt->setText(s.prompt);
    languageAligned(m_prompt, phrasing ? m_settings.myLanguage() : m_settings.theirLanguage());
    m_answerLabel->setSectionText(
        (phrasing ? UIText::phrasingAnswerCaption() : UIText::replyAnswerCaption()).text(ui));

    // The answer block shows one of: the failure, the wait, the text.
    const bool failed = s.failure && s.answer.isEmpty();
    const bool emptyEnd = !failed && s.answer.isEmpty() && isLatest && s.isComplete;
    const bool waiting = !failed && !emptyEnd && s.answer.isEmpty() && isLatest;
    if (failed || emptyEnd) {
        const QString message = failed ? *s.failure : QString::fromLatin1(kNoAnswerText);
        if (m_failure && m_failure->property("message").toString() != message)
            delete m_failure;
        if (!m_failure) {
            m_failure = new ProviderFailure(m_settings, names.provider, message, this);
            m_failure->setProperty("message", message);
            m_answerBlock->addWidget(m_failure);
        } else {
            m_failure->setProvider(names.provider);
        }
    } else {
        delete m_failure;
    }
    if (waiting) {
        if (!m_wait) {
            m_wait = new ProviderWait(
                m_settings, names.provider, names.model, s.createdAt, kSlowAfter, m_now, this);
            m_answerBlock->addWidget(m_wait);
        } else {
            m_wait->setNames(names.provider, names.model);
        }
    } else {
        delete m_wait;
    }
    m_answer->setVisible(!failed && !emptyEnd && !waiting);
    m_answer->setText(s.answer);
    if (restyle) {
        m_answer->setFont(systemFont(isLatest ? 22 : 16, QFont::Medium));
        // Older cards step back: their text fades a little.
        QPalette p = palette();
        QColor text = QApplication::palette(this).color(QPalette::WindowText);
        text.setAlphaF(isLatest ? 1.0 : 0.85);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Text, text);
        setPalette(p);
    }
    languageAligned(m_answer, m_settings.theirLanguage());

    m_glossSection->setVisible(!phrasing);
    if (!phrasing) {
        m_glossLabel->setSectionText(UIText::glossLabel().text(ui));
        m_gloss->setText(s.gloss.isEmpty() ? QStringLiteral("\u2026") : s.gloss);
    }

    const bool streaming = isLatest && !s.isComplete && !s.failure && !s.answer.isEmpty();
    m_progress->setVisible(streaming);
    if (streaming)
        m_progressText->setText(
            (phrasing ? UIText::phrasingInProgress() : UIText::replyInProgress()).text(ui));
    if (restyle)
        update();
}

QString SuggestionCard::promptText() const
{
    return m_prompt->text();
}

QString SuggestionCard::answerText() const
{
    return m_answer->isVisibleTo(this) ? m_answer->text() : QString();
}

QString SuggestionCard::glossText() const
{
    return m_glossSection->isVisibleTo(this) ? m_gloss->text() : QString();
}

bool SuggestionCard::showsProgress() const
{
    return m_progress->isVisibleTo(this);
}

int SuggestionCard::answerPixelSize() const
{
    return m_answer->font().pixelSize();
}

QSize SuggestionCard::minimumSizeHint() const
{
    // The height comes from the width (wrapped text); a wrapped label's own minimum assumes
    // one word per line and would make the list far taller than its rows.
    return { QWidget::minimumSizeHint().width(), 0 };
}

void SuggestionCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = semanticColor(m_latest ? SemanticColor::accent : SemanticColor::primary, palette());
    fill.setAlphaF(m_latest ? 0.06 : 0.03);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), scaled(10), scaled(10));
    p.fillPath(path, fill);
}

AnswerPanel::AnswerPanel(
    AppSettings& settings, SessionController& session, SuggestionCard::Now now, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_session(session)
    , m_now(std::move(now))
{
    setAccessibleName(QStringLiteral("suggestions"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(scaled(20), scaled(12), scaled(20), scaled(12));
    header->setSpacing(scaled(8));
    m_headerSymbol = new SymbolLabel(QStringLiteral("quote.bubble"), this);
    m_headerSymbol->setTextStyle(TextStyle::headline);
    m_headerTitle = plainLabel(this, TextStyle::headline);
    m_dismiss = new LinkButton(this);
    header->addWidget(m_headerSymbol);
    header->addWidget(m_headerTitle, 1);
    header->addWidget(m_dismiss);
    column->addLayout(header);
    column->addWidget(divider(this));

    m_history = new QWidget(this);
    auto* history = new QVBoxLayout(m_history);
    history->setContentsMargins(0, 0, 0, 0);
    history->setSpacing(0);
    m_scroll = new QScrollArea(m_history);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_cardsHost = new QWidget;
    m_cardsColumn = new QVBoxLayout(m_cardsHost);
    const int pad = scaled(14);
    m_cardsColumn->setContentsMargins(pad, pad, pad, pad);
    m_cardsColumn->setSpacing(scaled(14));
    m_cardsColumn->addStretch(1);
    m_scroll->setWidget(m_cardsHost);
    m_follower = new BottomFollower(m_scroll, 250, QEasingCurve::InOutQuad);
    history->addWidget(m_scroll, 1);
    history->addWidget(divider(m_history));
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(scaled(20), scaled(12), scaled(20), scaled(12));
    m_copy = new QPushButton(m_history);
    m_copy->setIcon(symbolIcon(QStringLiteral("doc.on.doc")));
    m_copy->setAutoDefault(false);
    m_redraft = new QPushButton(m_history);
    m_redraft->setIcon(symbolIcon(QStringLiteral("arrow.clockwise")));
    m_redraft->setAutoDefault(false);
    actions->addWidget(m_copy);
    actions->addStretch(1);
    actions->addWidget(m_redraft);
    history->addLayout(actions);
    column->addWidget(m_history, 1);

    m_empty = new QWidget(this);
    auto* empty = new QVBoxLayout(m_empty);
    empty->setSpacing(scaled(10));
    empty->addStretch(1);
    auto* quote = new SymbolLabel(QStringLiteral("quote.bubble"), m_empty);
    quote->setPointSize(30);
    applyColor(quote, SemanticColor::tertiary);
    empty->addWidget(quote, 0, Qt::AlignHCenter);
    m_emptyTitle = plainLabel(m_empty, TextStyle::headline);
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    empty->addWidget(m_emptyTitle);
    m_emptyHint = plainLabel(m_empty, TextStyle::callout);
    m_emptyHint->setAlignment(Qt::AlignCenter);
    m_emptyHint->setContentsMargins(scaled(30), 0, scaled(30), 0);
    applyColor(m_emptyHint, SemanticColor::secondary);
    empty->addWidget(m_emptyHint);
    empty->addStretch(1);
    column->addWidget(m_empty, 1);

    connect(m_dismiss, &QPushButton::clicked, &m_session, &SessionController::clearSuggestions);
    connect(m_copy, &QPushButton::clicked, this, &AnswerPanel::copyLatest);
    connect(m_redraft, &QPushButton::clicked, this, &AnswerPanel::redraftLatest);
    connect(&m_session, &SessionController::suggestionAppended, this, &AnswerPanel::appendCard);
    connect(&m_session, &SessionController::suggestionChanged, this, &AnswerPanel::updateCard);
    connect(&m_session, &SessionController::suggestionsReset, this, &AnswerPanel::rebuildCards);
    for (auto signal : { &AppSettings::theirLanguageChanged, &AppSettings::translationModelKeyChanged,
             &AppSettings::answerModelKeyChanged, &AppSettings::apiKeysChanged,
             &AppSettings::suggestionTriggersChanged })
        connect(&m_settings, signal, this, &AnswerPanel::rebuildCards);
    onInterfaceLanguage(this, m_settings, [this](Language) { rebuildCards(); });
}

int AnswerPanel::cardCount() const
{
    return m_cards.size();
}

SuggestionCard* AnswerPanel::card(int index) const
{
    return m_cards.value(index);
}

bool AnswerPanel::isShowingEmptyState() const
{
    return !m_empty->isHidden();
}

QString AnswerPanel::headerTitle() const
{
    return m_headerTitle->text();
}

QString AnswerPanel::headerSymbol() const
{
    return m_headerSymbol->symbol();
}

QString AnswerPanel::emptyHint() const
{
    return m_emptyHint->text();
}

CardNames AnswerPanel::namesFor(SuggestedAnswer::Kind kind) const
{
    const ModelSlotStatus status = kind == SuggestedAnswer::Kind::reply ? answerSlotStatus(m_settings)
                                                                        : translationSlotStatus(m_settings);
    const Language ui = m_settings.myLanguage();
    if (!status.isReady())
        return { UIText::unknownProviderName().text(ui), UIText::unknownModelName().text(ui) };
    return { displayName(status.provider()), status.model().displayName };
}

CardNames AnswerPanel::latestNames() const
{
    const SuggestedAnswer* latest = m_session.latestSuggestion();
    return namesFor(latest ? latest->kind : SuggestedAnswer::Kind::phrasing);
}

void AnswerPanel::appendCard(int index)
{
    const auto& list = m_session.suggestions();
    if (index != m_cards.size() || index >= list.size()) {
        rebuildCards();
        return;
    }
    auto* card = new SuggestionCard(m_settings, m_now, m_cardsHost);
    m_cards.append(card);
    m_cardsColumn->insertWidget(m_cards.size() - 1, card);
    card->show(list.at(index), true, namesFor(list.at(index).kind));
    if (index > 0) {
        const SuggestedAnswer& previous = list.at(index - 1);
        m_cards[index - 1]->show(previous, false, namesFor(previous.kind));
    }
    refresh();
}

void AnswerPanel::updateCard(int index)
{
    const auto& list = m_session.suggestions();
    if (index < 0 || index >= list.size() || index >= m_cards.size()
        || m_cards[index]->id() != list[index].id) {
        rebuildCards();
        return;
    }
    const bool latest = index == list.size() - 1;
    m_cards[index]->show(list.at(index), latest, namesFor(list.at(index).kind));
    if (latest)
        m_copy->setEnabled(!list.at(index).answer.isEmpty());
}

void AnswerPanel::rebuildCards()
{
    const auto& list = m_session.suggestions();
    // Cards are kept where their suggestion stayed; the rest go.
    QList<SuggestionCard*> kept;
    for (int i = 0; i < list.size(); ++i) {
        SuggestionCard* card = nullptr;
        for (SuggestionCard* c : m_cards)
            if (c->id() == list[i].id)
                card = c;
        if (!card) {
            card = new SuggestionCard(m_settings, m_now, m_cardsHost);
        }
        kept.append(card);
    }
    for (SuggestionCard* c : m_cards)
        if (!kept.contains(c))
            delete c;
    m_cards = kept;
    for (int i = 0; i < m_cards.size(); ++i) {
        m_cardsColumn->removeWidget(m_cards[i]);
        m_cardsColumn->insertWidget(i, m_cards[i]);
        m_cards[i]->show(list.at(i), i == list.size() - 1, namesFor(list.at(i).kind));
    }
    refresh();
}

void AnswerPanel::refresh()
{
    const Language ui = m_settings.myLanguage();
    const SuggestedAnswer* latest = m_session.latestSuggestion();
    const bool phrasing = latest && latest->kind == SuggestedAnswer::Kind::phrasing;
    m_headerSymbol->setSymbol(phrasing ? QStringLiteral("character.bubble") : QStringLiteral("quote.bubble"));
    m_headerTitle->setText((phrasing ? UIText::phrasingHeaderTitle() : UIText::replyHeaderTitle()).text(ui));
    m_dismiss->setText(UIText::dismissButton().text(ui));
    // The error banner has a Dismiss button too: the name says which is which.
    m_dismiss->setAccessibleName(m_dismiss->text() + QStringLiteral(" — ") + m_headerTitle->text());
    m_dismiss->setVisible(latest);
    const bool historyAppears = latest && m_history->isHidden();
    m_history->setVisible(latest);
    m_empty->setVisible(!latest);

    m_copy->setText((phrasing ? UIText::copyPhrasingButton() : UIText::copyReplyButton()).text(ui));
    m_copy->setAccessibleName(m_copy->text());
    m_copy->setEnabled(latest && !latest->answer.isEmpty());
    m_redraft->setText((phrasing ? UIText::retryPhrasingButton() : UIText::redraftReplyButton()).text(ui));
    m_redraft->setAccessibleName(m_redraft->text());

    m_emptyTitle->setText(UIText::answersEmptyTitle().text(ui));
    const SuggestionTriggers triggers = m_settings.suggestionTriggers();
    const UIText& hint = triggers.contains(SuggestionTriggers::replyToEverythingElse())
        ? UIText::answersEmptyHintEveryTurn()
        : triggers.contains(SuggestionTriggers::replyToQuestions()) ? UIText::answersEmptyHintQuestions()
                                                                    : UIText::answersEmptyHintOff();
    m_emptyHint->setText(hint.text(ui));

    const QUuid latestId = latest ? latest->id : QUuid();
    if (latestId != m_latestId) {
        m_latestId = latestId;
        // The history that appears shows its newest card at once; a card added to a shown
        // history is scrolled to.
        if (!latestId.isNull() && isVisible() && !m_cards.isEmpty()) {
            m_follower->follow(m_cards.last(), m_scrolledOnce && !historyAppears);
            m_scrolledOnce = true;
        }
    }
}

void AnswerPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_scrolledOnce && !m_cards.isEmpty()) {
        m_follower->follow(m_cards.last(), false);
        m_scrolledOnce = true;
    }
}

void AnswerPanel::copyLatest()
{
    const SuggestedAnswer* latest = m_session.latestSuggestion();
    if (!latest || latest->answer.isEmpty())
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(latest->answer);
}

void AnswerPanel::redraftLatest()
{
    const SuggestedAnswer* latest = m_session.latestSuggestion();
    if (!latest)
        return;
    const QString prompt = latest->prompt;
    if (latest->kind == SuggestedAnswer::Kind::phrasing)
        m_session.requestPhrasing(prompt);
    else
        m_session.draftReply(prompt);
}

void AnswerPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
}

} // namespace tolvaro::ui
