#include "TranscriptView.h"

#include "catalogue/Format.h"
#include "catalogue/UIText.h"
#include "model/AppSettings.h"
#include "providers/ModelSlotStatus.h"
#include "session/SessionController.h"
#include "ui/widgets/BottomFollower.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/Retranslate.h"
#include "ui/widgets/TextLayout.h"
#include "ui/widgets/WrappedLabel.h"

#include <QEasingCurve>
#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tolvaro::ui {

namespace {

QLabel* textLabel(QWidget* parent, TextStyle style, QFont::Weight weight = QFont::Normal)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    applyTextStyle(label, style, weight);
    return label;
}

WrappedLabel* wrappedLabel(QWidget* parent, TextStyle style)
{
    auto* label = new WrappedLabel(parent);
    applyTextStyle(label, style);
    return label;
}

} // namespace

UtteranceRow::UtteranceRow(const AppSettings& settings, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_header(new QWidget(this))
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(scaled(12), scaled(8), scaled(12), scaled(8));
    column->setSpacing(scaled(4));

    auto* header = new QHBoxLayout(m_header);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(scaled(6));
    m_symbol = new SymbolLabel(QStringLiteral("person.wave.2.fill"), m_header);
    m_symbol->setTextStyle(TextStyle::caption2);
    m_speaker = textLabel(m_header, TextStyle::caption, QFont::DemiBold);
    m_time = textLabel(m_header, TextStyle::caption2);
    QFont digits = m_time->font();
    digits.setFamily(QStringLiteral("monospace"));
    digits.setStyleHint(QFont::Monospace);
    m_time->setFont(digits);
    applyColor(m_time, SemanticColor::tertiary);
    m_listening = textLabel(m_header, TextStyle::caption2);
    applyColor(m_listening, SemanticColor::tertiary);
    header->addWidget(m_symbol);
    header->addWidget(m_speaker);
    header->addWidget(m_time);
    header->addWidget(m_listening);
    header->addStretch(1);
    column->addWidget(m_header);

    m_main = wrappedLabel(this, TextStyle::title3);
    m_main->setSelectable(true);
    column->addWidget(m_main);
    m_second = wrappedLabel(this, TextStyle::callout);
    column->addWidget(m_second);
}

void UtteranceRow::show(const Utterance& utterance, const QString& provider)
{
    const bool speakerChanged = m_utterance.id.isNull() || m_utterance.speaker != utterance.speaker;
    m_utterance = utterance;
    const Language ui = m_settings.myLanguage();
    const bool them = utterance.speaker == Speaker::them;
    if (speakerChanged) {
        m_symbol->setSymbol(them ? QStringLiteral("person.wave.2.fill") : QStringLiteral("mic.fill"));
        applyColor(m_header, them ? SemanticColor::accent : SemanticColor::secondary);
    }
    m_speaker->setText((them ? UIText::speakerThemLabel() : UIText::speakerMeLabel()).text(ui));
    m_time->setText(timeOfDayFormatter().string(utterance.startedAt));
    m_listening->setVisible(!utterance.isFinal);
    if (!utterance.isFinal)
        m_listening->setText(UIText::utteranceListeningCaption().text(ui));
    m_header->setAccessibleName(headerText());

    const UtterancePresentation p(utterance, m_settings.myLanguage(), m_settings.theirLanguage());
    m_main->setText(p.primaryText);
    languageAligned(m_main, p.primaryLanguage);

    const bool hasSecond = !p.secondaryText.isEmpty() || p.secondaryIsPending || p.secondaryFailed;
    m_second->setVisible(hasSecond);
    if (p.secondaryFailed) {
        m_second->setText(formatText(UIText::translationFailedCaption().text(ui), { provider }));
        applyColor(m_second, SemanticColor::orange);
        m_second->setSelectable(false);
        // A caption of the interface, laid out like the interface around it.
        m_second->unsetLayoutDirection();
        m_second->setAlignment(Qt::AlignLeading);
    } else if (p.secondaryIsPending) {
        m_second->setText(formatText(UIText::translationPendingCaption().text(ui), { provider }));
        applyColor(m_second, SemanticColor::tertiary);
        m_second->setSelectable(true);
        languageAligned(m_second, p.secondaryLanguage);
    } else if (hasSecond) {
        m_second->setText(p.secondaryText);
        applyColor(m_second, SemanticColor::secondary);
        m_second->setSelectable(true);
        languageAligned(m_second, p.secondaryLanguage);
    }
    update();
}

bool UtteranceRow::namesProvider() const
{
    return m_utterance.translatedText.isEmpty();
}

QString UtteranceRow::headerText() const
{
    QStringList parts { m_speaker->text(), m_time->text() };
    if (!m_utterance.isFinal)
        parts << m_listening->text();
    return parts.join(QLatin1Char(' '));
}

QString UtteranceRow::mainText() const
{
    return m_main->text();
}

QString UtteranceRow::secondText() const
{
    return m_second->isVisibleTo(this) ? m_second->text() : QString();
}

int UtteranceRow::heightForWidth(int width) const
{
    return layout()->totalHeightForWidth(width);
}

QSize UtteranceRow::minimumSizeHint() const
{
    // The height comes from the width (wrapped text); a wrapped label's own minimum assumes
    // one word per line and would make the list far taller than its rows.
    return { QWidget::minimumSizeHint().width(), 0 };
}

void UtteranceRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool them = m_utterance.speaker == Speaker::them;
    QColor fill = semanticColor(them ? SemanticColor::accent : SemanticColor::secondary, palette());
    fill.setAlphaF(them ? 0.07 : 0.06);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), scaled(10), scaled(10));
    p.fillPath(path, fill);
}

namespace {

int columnPad()
{
    return scaled(20);
}

int rowGap()
{
    return scaled(14);
}

} // namespace

TranscriptView::TranscriptView(AppSettings& settings, SessionController& session, QWidget* parent)
    : QScrollArea(parent)
    , m_settings(settings)
    , m_session(session)
    , m_content(new QWidget)
    , m_hint(new QWidget(m_content))
    , m_measureLater(new QTimer(this))
    , m_follower(new BottomFollower(this, 200, QEasingCurve::OutCubic))
{
    setAccessibleName(QStringLiteral("transcript"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_content->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    m_follower->setBottomMargin(columnPad());
    m_measureLater->setSingleShot(true);
    m_measureLater->setInterval(0);
    connect(m_measureLater, &QTimer::timeout, this, &TranscriptView::measureSlice);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TranscriptView::placeNearView);

    auto* hint = new QVBoxLayout(m_hint);
    hint->setContentsMargins(0, scaled(60), 0, 0);
    hint->setSpacing(scaled(10));
    auto* wave = new SymbolLabel(QStringLiteral("waveform"), m_hint);
    wave->setPointSize(34);
    applyColor(wave, SemanticColor::tertiary);
    hint->addWidget(wave, 0, Qt::AlignHCenter);
    m_hintTitle = textLabel(m_hint, TextStyle::title3);
    m_hintTitle->setAlignment(Qt::AlignCenter);
    m_hintTitle->setWordWrap(true);
    hint->addWidget(m_hintTitle);
    m_hintBody = textLabel(m_hint, TextStyle::callout);
    m_hintBody->setAlignment(Qt::AlignCenter);
    m_hintBody->setWordWrap(true);
    m_hintBody->setMaximumWidth(scaled(380));
    applyColor(m_hintBody, SemanticColor::secondary);
    // Centred at most 380 wide; a wrapped label needs a row of its own to get its height.
    auto* bodyRow = new QHBoxLayout;
    bodyRow->addStretch(1);
    bodyRow->addWidget(m_hintBody, 100);
    bodyRow->addStretch(1);
    hint->addLayout(bodyRow);
    setWidget(m_content);
    m_width = rowWidth();

    connect(&m_session, &SessionController::utteranceAppended, this, [this](int index) {
        insertRow(index);
        followNewest();
    });
    connect(&m_session, &SessionController::utteranceChanged, this, &TranscriptView::updateRow);
    connect(&m_session, &SessionController::utterancesReset, this, [this] {
        rebuildRows();
        followNewest();
    });
    connect(&m_settings, &AppSettings::theirLanguageChanged, this, &TranscriptView::rebuildRows);
    connect(
        &m_settings, &AppSettings::translationModelKeyChanged, this, &TranscriptView::updateProviderNames);
    connect(&m_settings, &AppSettings::apiKeysChanged, this, &TranscriptView::updateProviderNames);
    onInterfaceLanguage(this, m_settings, [this](Language language) {
        m_hintTitle->setText(UIText::emptyTranscriptTitle().text(language));
        m_hintBody->setText(UIText::emptyTranscriptBody().text(language));
        rebuildRows();
    });
    const auto& list = m_session.utterances();
    m_lastId = list.isEmpty() ? QUuid() : list.last().id;
}

int TranscriptView::rowCount() const
{
    return m_rows.size();
}

UtteranceRow* TranscriptView::row(int index) const
{
    return m_rows.value(index);
}

bool TranscriptView::isShowingHint() const
{
    return !m_hint->isHidden();
}

bool TranscriptView::isScrolling() const
{
    return m_follower->isScrolling();
}

QString TranscriptView::rowProvider() const
{
    const ModelSlotStatus status = translationSlotStatus(m_settings);
    return status.isReady() ? displayName(status.provider())
                            : UIText::unknownProviderName().text(m_settings.myLanguage());
}

void TranscriptView::showEvent(QShowEvent* event)
{
    QScrollArea::showEvent(event);
    m_shown = true;
}

void TranscriptView::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    if (rowWidth() != m_width) {
        m_width = rowWidth();
        remeasureAll();
    } else if (m_content->width() != viewport()->width()) {
        m_content->resize(viewport()->width(), m_content->height());
    }
}

void TranscriptView::changeEvent(QEvent* event)
{
    QScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        remeasureAll();
}

void TranscriptView::insertRow(int index)
{
    const auto& list = m_session.utterances();
    if (index < 0 || index >= list.size() || m_rows.size() >= list.size()) {
        rebuildRows();
        return;
    }
    auto* row = new UtteranceRow(m_settings, m_content);
    row->show(list.at(index), rowProvider());
    row->ensurePolished();
    m_rows.insert(index, row);
    m_heights.insert(index, 0);
    m_tops.insert(index, 0);
    m_stale.insert(index, false);
    measure(index);
    m_hint->setVisible(false);
    placeFrom(index);
    row->setVisible(true);
}

void TranscriptView::updateRow(int index)
{
    const auto& list = m_session.utterances();
    if (index < 0 || index >= list.size() || index >= m_rows.size()
        || m_rows[index]->id() != list[index].id) {
        rebuildRows();
        return;
    }
    m_rows[index]->show(list.at(index), rowProvider());
    const int before = m_heights[index];
    measure(index);
    if (m_heights[index] != before)
        placeFrom(index);
}

void TranscriptView::rebuildRows()
{
    const auto& list = m_session.utterances();
    const QString provider = rowProvider();
    while (m_rows.size() > list.size()) {
        delete m_rows.takeLast();
        m_heights.removeLast();
        m_tops.removeLast();
        m_stale.removeLast();
    }
    m_staleCount = int(m_stale.count(true));
    for (int i = 0; i < list.size(); ++i) {
        if (i < m_rows.size())
            m_rows[i]->show(list.at(i), provider);
        else
            insertRow(i);
    }
    m_hint->setVisible(list.isEmpty());
    remeasureAll();
}

void TranscriptView::updateProviderNames()
{
    const auto& list = m_session.utterances();
    const QString provider = rowProvider();
    int first = -1;
    for (int i = 0; i < m_rows.size() && i < list.size(); ++i) {
        if (!m_rows[i]->namesProvider())
            continue;
        m_rows[i]->show(list.at(i), provider);
        const int before = m_heights[i];
        measure(i);
        if (first < 0 && m_heights[i] != before)
            first = i;
    }
    if (first >= 0)
        placeFrom(first);
}

void TranscriptView::followNewest()
{
    const auto& list = m_session.utterances();
    const QUuid last = list.isEmpty() ? QUuid() : list.last().id;
    if (last == m_lastId)
        return;
    m_lastId = last;
    if (last.isNull() || !m_shown || m_rows.isEmpty())
        return;
    m_follower->follow(m_rows.last(), true);
}

int TranscriptView::rowWidth() const
{
    return qMax(0, viewport()->width() - 2 * columnPad());
}

void TranscriptView::measure(int index)
{
    m_heights[index] = m_rows[index]->heightForWidth(m_width);
    if (m_stale[index]) {
        m_stale[index] = false;
        --m_staleCount;
    }
}

void TranscriptView::placeFrom(int index)
{
    const int pad = columnPad();
    const int gap = rowGap();
    const int n = int(m_rows.size());
    int y = index <= 0 ? pad : m_tops[index - 1] + m_heights[index - 1] + gap;
    for (int i = qMax(index, 0); i < n; ++i) {
        m_tops[i] = y;
        y += m_heights[i] + gap;
    }
    int height = y - gap + pad;
    if (n == 0) {
        const int hint = qMax(0, m_hint->heightForWidth(m_width));
        m_hint->setGeometry(pad, pad, m_width, hint);
        height = pad + hint + pad;
    }
    m_content->resize(viewport()->width(), height);
    // The changed row and the rows near the view move now; moving thousands of widgets out of
    // sight waits for the idle slices.
    if (index >= 0 && index < n)
        place(index);
    placeNearView();
    if (index < n)
        m_measureLater->start();
}

bool TranscriptView::place(int index)
{
    const QRect place(columnPad(), m_tops[index], m_width, m_heights[index]);
    if (m_rows[index]->geometry() == place)
        return false;
    m_rows[index]->setGeometry(place);
    return true;
}

void TranscriptView::placeNearView()
{
    const int n = int(m_rows.size());
    if (n == 0)
        return;
    // A viewport's height above and below the view; a row still standing there at an old place
    // leaves it too, so nothing overlaps in sight.
    const int height = viewport()->height();
    const QRect near(0, verticalScrollBar()->value() - height, m_content->width(), 3 * height);
    for (int i = 0; i < n; ++i) {
        const QRect place(columnPad(), m_tops[i], m_width, m_heights[i]);
        const QRect now = m_rows[i]->geometry();
        if (now != place && (place.intersects(near) || now.intersects(near)))
            m_rows[i]->setGeometry(place);
    }
}

int TranscriptView::rowAt(int y) const
{
    const auto after = std::upper_bound(m_tops.cbegin(), m_tops.cend(), y);
    return qMax(0, int(after - m_tops.cbegin()) - 1);
}

void TranscriptView::keepInView(int anchor, int offset, bool atBottom)
{
    // A scroll to a new turn finds its own goal as the heights change.
    if (m_follower->isScrolling() || m_rows.isEmpty())
        return;
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(atBottom ? bar->maximum() : m_tops.value(anchor) + offset);
}

void TranscriptView::remeasureAll()
{
    const int n = int(m_rows.size());
    if (n == 0) {
        placeFrom(0);
        return;
    }
    QScrollBar* bar = verticalScrollBar();
    const bool atBottom = bar->maximum() > 0 && bar->value() >= bar->maximum();
    const int anchor = rowAt(bar->value());
    const int offset = bar->value() - m_tops[anchor];
    m_stale.fill(true);
    m_staleCount = n;
    // The rows in view now; the old heights stand in for the others until they are measured.
    const int gap = rowGap();
    int covered = 0;
    if (atBottom) {
        for (int i = n - 1; i >= 0 && covered < viewport()->height(); --i) {
            measure(i);
            covered += m_heights[i] + gap;
        }
    } else {
        covered = -offset;
        for (int i = anchor; i < n && covered < viewport()->height(); ++i) {
            measure(i);
            covered += m_heights[i] + gap;
        }
    }
    placeFrom(0);
    keepInView(anchor, offset, atBottom);
    if (m_staleCount > 0)
        m_measureLater->start();
}

void TranscriptView::measureSlice()
{
    const int n = int(m_rows.size());
    if (n == 0)
        return;
    QScrollBar* bar = verticalScrollBar();
    const bool atBottom = bar->maximum() > 0 && bar->value() >= bar->maximum();
    const int anchor = rowAt(bar->value());
    const int offset = bar->value() - m_tops[anchor];
    // A slice short enough not to be felt, then back to the event loop.
    QElapsedTimer slice;
    slice.start();
    int first = -1;
    for (int i = 0; i < n && m_staleCount > 0 && slice.elapsed() < 8; ++i) {
        if (!m_stale[i])
            continue;
        const int before = m_heights[i];
        measure(i);
        if (first < 0 && m_heights[i] != before)
            first = i;
    }
    if (first >= 0) {
        placeFrom(first);
        keepInView(anchor, offset, atBottom);
    }
    // Then the rows out of sight go to their places.
    int i = 0;
    while (i < n && slice.elapsed() < 8)
        place(i++);
    if (m_staleCount > 0 || i < n)
        m_measureLater->start();
}

} // namespace tolvaro::ui
