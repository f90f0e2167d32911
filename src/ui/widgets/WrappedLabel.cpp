#include "WrappedLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QTextLine>

#include <cmath>

namespace tolvaro::ui {

namespace {

class AccessibleWrappedLabel final : public QAccessibleWidget {
public:
    explicit AccessibleWrappedLabel(WrappedLabel* label)
        : QAccessibleWidget(label, QAccessible::StaticText)
    {
    }
    QString text(QAccessible::Text t) const override
    {
        const QString own = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && own.isEmpty())
            return static_cast<const WrappedLabel*>(widget())->text();
        return own;
    }
};

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("tolvaro::ui::WrappedLabel") && object && object->isWidgetType())
        return new AccessibleWrappedLabel(static_cast<WrappedLabel*>(object));
    return nullptr;
}

} // namespace

WrappedLabel::WrappedLabel(QWidget* parent)
    : QWidget(parent)
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setForegroundRole(QPalette::WindowText);
}

void WrappedLabel::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_anchor = m_cursor = 0;
    textChanged();
    if (QAccessible::isActive() && accessibleName().isEmpty()) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void WrappedLabel::setAlignment(Qt::Alignment alignment)
{
    alignment &= Qt::AlignHorizontal_Mask;
    if (alignment == m_alignment)
        return;
    m_alignment = alignment;
    m_layoutWidth = -1;
    update();
}

void WrappedLabel::setSelectable(bool selectable)
{
    if (selectable == m_selectable)
        return;
    m_selectable = selectable;
    m_anchor = m_cursor = 0;
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
    update();
}

void WrappedLabel::setSelection(int start, int length)
{
    m_anchor = qBound(0, start, int(m_text.size()));
    m_cursor = qBound(0, start + length, int(m_text.size()));
    update();
}

QString WrappedLabel::selectedText() const
{
    const int from = qMin(m_anchor, m_cursor);
    return m_text.mid(from, qMax(m_anchor, m_cursor) - from);
}

void WrappedLabel::textChanged()
{
    m_layoutWidth = -1;
    m_hfwWidth = -1;
    updateGeometry();
    update();
}

int WrappedLabel::layOut(QTextLayout& layout, int width) const
{
    layout.setText(m_text);
    layout.setFont(font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    // A text layout takes leading and trailing as left and right: resolve them here.
    option.setAlignment(QStyle::visualAlignment(layoutDirection(), m_alignment));
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(qMax(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return int(std::ceil(y));
}

const QTextLayout& WrappedLabel::laidOut() const
{
    if (m_layoutWidth != width()) {
        m_layoutWidth = width();
        layOut(m_layout, m_layoutWidth);
    }
    return m_layout;
}

int WrappedLabel::heightForWidth(int width) const
{
    if (m_text.isEmpty())
        return 0;
    if (width != m_hfwWidth) {
        QTextLayout layout;
        m_hfwHeight = layOut(layout, width);
        m_hfwWidth = width;
    }
    return m_hfwHeight;
}

QSize WrappedLabel::sizeHint() const
{
    // As wide as the text on one line, up to a comfortable reading width.
    const QFontMetrics metrics(font());
    const int width = qMin(metrics.horizontalAdvance(m_text) + 1, metrics.averageCharWidth() * 60);
    return { width, heightForWidth(width) };
}

QSize WrappedLabel::minimumSizeHint() const
{
    // Anything can wrap, so a few characters wide will do; the height comes from the width.
    const QFontMetrics metrics(font());
    return { metrics.averageCharWidth() * 4, m_text.isEmpty() ? 0 : metrics.height() };
}

void WrappedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    QList<QTextLayout::FormatRange> selections;
    if (m_anchor != m_cursor) {
        QTextLayout::FormatRange range;
        range.start = qMin(m_anchor, m_cursor);
        range.length = qAbs(m_cursor - m_anchor);
        range.format.setBackground(palette().brush(QPalette::Highlight));
        range.format.setForeground(palette().brush(QPalette::HighlightedText));
        selections.append(range);
    }
    laidOut().draw(&painter, QPointF(0, 0), selections);
}

void WrappedLabel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange)
        textChanged();
}

int WrappedLabel::positionAt(const QPoint& point) const
{
    const QTextLayout& layout = laidOut();
    if (layout.lineCount() == 0)
        return 0;
    QTextLine line = layout.lineAt(layout.lineCount() - 1);
    for (int i = 0; i < layout.lineCount(); ++i) {
        if (point.y() < layout.lineAt(i).rect().bottom()) {
            line = layout.lineAt(i);
            break;
        }
    }
    return line.xToCursor(point.x());
}

void WrappedLabel::mousePressEvent(QMouseEvent* event)
{
    if (!m_selectable || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_anchor = m_cursor = positionAt(event->position().toPoint());
    update();
}

void WrappedLabel::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_selectable || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    m_cursor = positionAt(event->position().toPoint());
    update();
}

void WrappedLabel::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_selectable || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // As elsewhere on the desktop, a selection is also offered for middle-click pasting.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (m_anchor != m_cursor && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void WrappedLabel::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!m_selectable || event->button() != Qt::LeftButton || m_text.isEmpty()) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // The word under the pointer.
    const int at = positionAt(event->position().toPoint());
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, m_text);
    words.setPosition(at);
    const int start = words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
        ? at
        : qMax(0, int(words.toPreviousBoundary()));
    words.setPosition(start);
    const int end = int(words.toNextBoundary());
    setSelection(start, (end < 0 ? int(m_text.size()) : end) - start);
}

void WrappedLabel::keyPressEvent(QKeyEvent* event)
{
    if (m_selectable && event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (m_selectable && event == QKeySequence::SelectAll) {
        setSelection(0, int(m_text.size()));
        return;
    }
    QWidget::keyPressEvent(event);
}

void WrappedLabel::copy() const
{
    if (m_anchor != m_cursor)
        QGuiApplication::clipboard()->setText(selectedText());
}

void WrappedLabel::contextMenuEvent(QContextMenuEvent* event)
{
    if (!m_selectable) {
        QWidget::contextMenuEvent(event);
        return;
    }
    // The texts and shortcuts of Qt's own text menus.
    QMenu menu(this);
    QAction* copyAction = menu.addAction(
        QCoreApplication::translate("QWidgetTextControl", "&Copy"), this, [this] { copy(); });
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(m_anchor != m_cursor);
    QAction* all = menu.addAction(QCoreApplication::translate("QWidgetTextControl", "Select All"), this,
        [this] { setSelection(0, int(m_text.size())); });
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(!m_text.isEmpty());
    menu.exec(event->globalPos());
}

} // namespace tolvaro::ui
