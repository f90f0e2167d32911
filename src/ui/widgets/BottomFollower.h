#pragma once

// Brings one widget of a scroll area's content to the bottom of the visible area. Rows that are
// still settling their heights when the scroll starts (a new row is laid out in several passes,
// and wrapped text learns its height from its width) move the goal until the scroll ends, so the
// widget ends up whole at the bottom; after that nothing moves the list.

#include <QEasingCurve>
#include <QObject>
#include <QPointer>

class QPropertyAnimation;
class QScrollArea;
class QWidget;

namespace tolvaro::ui {

class BottomFollower final : public QObject {
    Q_OBJECT
public:
    BottomFollower(QScrollArea* area, int durationMs, QEasingCurve curve);

    // Scrolls on the next turn of the event loop, once the widget has its place.
    void follow(QWidget* target, bool animated);
    bool isScrolling() const;
    // The room kept below the widget; by default the bottom margin of the content's layout.
    void setBottomMargin(int margin) { m_margin = margin; }

private:
    void later(bool animated);
    void start(bool animated);
    void land();
    int goal() const;

    QScrollArea* m_area;
    QPropertyAnimation* m_animation;
    QPointer<QWidget> m_target;
    bool m_settling = false;
    int m_waits = 0;
    int m_margin = -1;
};

} // namespace tolvaro::ui
