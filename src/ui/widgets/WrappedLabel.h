#pragma once

// A label for plain text from outside (what was said, a translation, a drafted reply): wrapped
// at word boundaries, and anywhere inside a word too long for a line (a link, a run without
// spaces), so nothing is cut at the edge. Optionally selectable with the mouse and copied with
// the usual keys or its context menu. It keeps its laid-out text for the width it was last
// given and measures a new width without disturbing it, so long lists of them stay cheap.
// Screen readers see it as a label whose name is its text.

#include <QTextLayout>
#include <QWidget>

namespace tolvaro::ui {

class WrappedLabel final : public QWidget {
    Q_OBJECT
public:
    explicit WrappedLabel(QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return m_text; }
    // Horizontally Qt::AlignLeading (the default), AlignTrailing or AlignHCenter; the text's
    // own direction is the widget's layout direction.
    void setAlignment(Qt::Alignment alignment);
    void setSelectable(bool selectable);
    bool isSelectable() const { return m_selectable; }
    // Selects length characters from start (clamped to the text).
    void setSelection(int start, int length);
    QString selectedText() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // Lays the text out into layout at width; returns the height it takes.
    int layOut(QTextLayout& layout, int width) const;
    const QTextLayout& laidOut() const;
    int positionAt(const QPoint& point) const;
    void textChanged();
    void copy() const;

    QString m_text;
    Qt::Alignment m_alignment = Qt::AlignLeading;
    bool m_selectable = false;
    int m_anchor = 0;
    int m_cursor = 0;
    mutable QTextLayout m_layout;
    mutable int m_layoutWidth = -1;
    mutable int m_hfwWidth = -1;
    mutable int m_hfwHeight = 0;
};

} // namespace tolvaro::ui
