#pragma once

// The suggestion pane: replies drafted for the other side's turns and phrasings of the user's
// own, as a history of cards, newest at the bottom. The newest card carries the live state of
// its request (waiting, failed, streaming); the header and the actions under the list follow
// it. With no suggestions, an empty state whose hint follows the automatic-suggestion switches.
// A streamed piece changes one card; a new suggestion appends one card.

#include "model/Conversation.h"

#include "ProviderViews.h"
#include <QPointer>
#include <QWidget>

#include <functional>

#include <QLabel>
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tolvaro {
class AppSettings;
class SessionController;
} // namespace tolvaro

namespace tolvaro::ui {

class BottomFollower;
class LinkButton;

class Spinner;
class SymbolLabel;
class WrappedLabel;

// The section title of a card: upper case, small, faint.
class SectionLabel final : public QLabel {
    Q_OBJECT
public:
    explicit SectionLabel(QWidget* parent = nullptr);
    void setSectionText(const QString& text);
};

struct CardNames {
    QString provider;
    QString model;
};

class SuggestionCard final : public QWidget {
    Q_OBJECT
public:
    using Now = std::function<QDateTime()>;

    SuggestionCard(const AppSettings& settings, Now now, QWidget* parent = nullptr);
    void show(const SuggestedAnswer& suggestion, bool isLatest, const CardNames& names);

    const QUuid& id() const { return m_suggestion.id; }
    bool isLatest() const { return m_latest; }
    ProviderWait* waitView() const { return m_wait; }
    ProviderFailure* failureView() const { return m_failure; }
    QString promptText() const;
    QString answerText() const;
    QString glossText() const;
    bool showsProgress() const;
    int answerPixelSize() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const AppSettings& m_settings;
    Now m_now;
    SuggestedAnswer m_suggestion;
    bool m_latest = false;
    SectionLabel* m_promptLabel;
    WrappedLabel* m_prompt;
    SectionLabel* m_answerLabel;
    QVBoxLayout* m_answerBlock;
    WrappedLabel* m_answer;
    QPointer<ProviderWait> m_wait;
    QPointer<ProviderFailure> m_failure;
    QWidget* m_glossSection;
    SectionLabel* m_glossLabel;
    WrappedLabel* m_gloss;
    QWidget* m_progress;
    Spinner* m_spinner;
    QLabel* m_progressText;
};

class AnswerPanel final : public QWidget {
    Q_OBJECT
public:
    AnswerPanel(AppSettings& settings, SessionController& session, SuggestionCard::Now now = {},
        QWidget* parent = nullptr);

    int cardCount() const;
    SuggestionCard* card(int index) const;
    bool isShowingEmptyState() const;
    QString headerTitle() const;
    QString headerSymbol() const;
    QString emptyHint() const;
    QPushButton* copyButton() const { return m_copy; }
    QPushButton* redraftButton() const { return m_redraft; }
    LinkButton* dismissButton() const { return m_dismiss; }

    // The names of the slot the newest suggestion's kind uses.
    CardNames latestNames() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    CardNames namesFor(SuggestedAnswer::Kind kind) const;
    void appendCard(int index);
    void updateCard(int index);
    void rebuildCards();
    void refresh();
    void copyLatest();
    void redraftLatest();

    AppSettings& m_settings;
    SessionController& m_session;
    SuggestionCard::Now m_now;
    SymbolLabel* m_headerSymbol;
    QLabel* m_headerTitle;
    LinkButton* m_dismiss;
    QWidget* m_history;
    QScrollArea* m_scroll;
    BottomFollower* m_follower;
    QWidget* m_cardsHost;
    QVBoxLayout* m_cardsColumn;
    QList<SuggestionCard*> m_cards;
    QPushButton* m_copy;
    QPushButton* m_redraft;
    QWidget* m_empty;
    QLabel* m_emptyTitle;
    QLabel* m_emptyHint;
    QUuid m_latestId;
    bool m_scrolledOnce = false;
};

} // namespace tolvaro::ui
