#pragma once

// The transcript pane: one row per turn of either side, oldest first, each with its speaker,
// the time it began, what was said in the language it was said in and, under it, the
// translation (or a caption while it is awaited or after it failed). A new turn scrolls into
// view; text growing in a row does not move the list. With no turns, a hint on how to begin.
// Rows follow the session's fine-grained signals: a change touches one row.
//
// The pane places its rows itself, keeping each row's height for the current width: a new or
// changed row measures only itself and moves the rows below it, so a long call costs no more per
// turn than a short one. A new width measures the rows in view at once and the rest a slice at a
// time while the program is idle, keeping the row at the top of the view where it was.

#include "model/Conversation.h"

#include <QPointer>
#include <QScrollArea>
#include <QUuid>

class QLabel;
class QTimer;

namespace tolvaro {
class AppSettings;
class SessionController;
} // namespace tolvaro

namespace tolvaro::ui {

class BottomFollower;
class SymbolLabel;
class WrappedLabel;

// One turn.
class UtteranceRow final : public QWidget {
    Q_OBJECT
public:
    UtteranceRow(const AppSettings& settings, QWidget* parent = nullptr);

    // Shows the turn; provider is the name the captions put in.
    void show(const Utterance& utterance, const QString& provider);
    const QUuid& id() const { return m_utterance.id; }
    // The captions of a turn that waits or failed name the provider; others need no update.
    bool namesProvider() const;

    QString headerText() const;
    QString mainText() const;
    // Empty when the row has no second line.
    QString secondText() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const AppSettings& m_settings;
    Utterance m_utterance;
    SymbolLabel* m_symbol;
    QLabel* m_speaker;
    QLabel* m_time;
    QLabel* m_listening;
    WrappedLabel* m_main;
    WrappedLabel* m_second;
    QWidget* m_header;
};

class TranscriptView final : public QScrollArea {
    Q_OBJECT
public:
    TranscriptView(AppSettings& settings, SessionController& session, QWidget* parent = nullptr);

    int rowCount() const;
    UtteranceRow* row(int index) const;
    bool isShowingHint() const;
    // The provider the row captions name: the translation slot's, or a generic name.
    QString rowProvider() const;
    // True while the list scrolls to a new turn.
    bool isScrolling() const;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void insertRow(int index);
    void updateRow(int index);
    void rebuildRows();
    void updateProviderNames();
    void followNewest();

    // Placing the rows.
    int rowWidth() const;
    void measure(int index);
    void placeFrom(int index);
    bool place(int index);
    void placeNearView();
    void remeasureAll();
    void measureSlice();
    int rowAt(int y) const;
    void keepInView(int anchor, int offset, bool atBottom);

    AppSettings& m_settings;
    SessionController& m_session;
    QWidget* m_content;
    QWidget* m_hint;
    QLabel* m_hintTitle;
    QLabel* m_hintBody;
    QList<UtteranceRow*> m_rows;
    // Per row, at m_width: its height, its top in the content, and whether the height is only
    // an estimate still to be measured. Rows far from the view may wait in idle time to be
    // moved to their tops.
    QList<int> m_heights;
    QList<int> m_tops;
    QList<bool> m_stale;
    int m_staleCount = 0;
    int m_width = -1;
    QTimer* m_measureLater;
    QUuid m_lastId;
    bool m_shown = false;
    BottomFollower* m_follower;
};

} // namespace tolvaro::ui
