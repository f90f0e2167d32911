#include "BottomFollower.h"

#include <QApplication>
#include <QLayout>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

namespace tolvaro::ui {

BottomFollower::BottomFollower(QScrollArea* area, int durationMs, QEasingCurve curve)
    : QObject(area)
    , m_area(area)
    , m_animation(new QPropertyAnimation(area->verticalScrollBar(), "value", this))
{
    m_animation->setDuration(durationMs);
    m_animation->setEasingCurve(curve);
    QScrollBar* bar = m_area->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar] {
        if (!m_target)
            return;
        if (m_animation->state() == QAbstractAnimation::Running)
            m_animation->setEndValue(goal());
        else if (m_settling)
            bar->setValue(goal());
    });
    connect(m_animation, &QPropertyAnimation::finished, this, &BottomFollower::land);
}

void BottomFollower::land()
{
    if (!m_target)
        return;
    m_area->verticalScrollBar()->setValue(goal());
    // Layout passes already queued still belong to this scroll.
    m_settling = true;
    QTimer::singleShot(0, this, [this] {
        m_settling = false;
        m_target = nullptr;
    });
}

void BottomFollower::follow(QWidget* target, bool animated)
{
    m_animation->stop();
    m_settling = false;
    m_target = target;
    m_waits = 0;
    later(animated);
}

void BottomFollower::later(bool animated)
{
    // Posted, not timed: it runs after the queued show of a widget just put into a layout,
    // which a zero timer may overtake.
    QMetaObject::invokeMethod(
        this,
        [this, target = QPointer<QWidget>(m_target), animated] {
            if (!target || target != m_target)
                return;
            // A row not shown yet has no place in its column.
            if (!target->isVisible() && !target->isHidden() && ++m_waits < 20) {
                later(animated);
                return;
            }
            start(animated);
        },
        Qt::QueuedConnection);
}

bool BottomFollower::isScrolling() const
{
    return m_animation->state() == QAbstractAnimation::Running;
}

void BottomFollower::start(bool animated)
{
    // The content and then the scroll area settle their sizes first: a row, its column and the
    // scroll area each take a layout pass.
    for (int pass = 0; pass < 4; ++pass)
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (!animated) {
        land();
        return;
    }
    m_animation->setStartValue(m_area->verticalScrollBar()->value());
    m_animation->setEndValue(goal());
    m_animation->start();
}

int BottomFollower::goal() const
{
    const QScrollBar* bar = m_area->verticalScrollBar();
    QWidget* content = m_area->widget();
    if (!m_target || !content)
        return bar->value();
    const int margin = m_margin >= 0 ? m_margin
        : content->layout()          ? content->layout()->contentsMargins().bottom()
                                     : 0;
    const int bottom = m_target->mapTo(content, QPoint(0, m_target->height())).y() + margin;
    return qBound(bar->minimum(), bottom - m_area->viewport()->height(), bar->maximum());
}

} // namespace tolvaro::ui
