#pragma once

// The language the interface is shown in. Views keep a pointer to it, look their texts up in
// language() and redraw on languageChanged(). The application keeps it equal to the user's own
// language.

#include "model/Language.h"

#include <QObject>

namespace tolvaro {

class InterfaceLanguage final : public QObject {
    Q_OBJECT
public:
    explicit InterfaceLanguage(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

    Language language() const { return m_language; }
    // Right to left for Arabic and Hebrew.
    Qt::LayoutDirection layoutDirection() const;
    // Emits languageChanged() when the language differs from the current one.
    void setLanguage(Language language);

signals:
    void languageChanged(tolvaro::Language language);

private:
    Language m_language = Language::english;
};

} // namespace tolvaro
