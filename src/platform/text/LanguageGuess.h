#pragma once

// Guessing the language of a short text: the script of its letters first (Hebrew, Arabic and
// Han letters name their language outright), then CLD2's three best guesses. CLD2's percent
// is the share of the text in that language, not a calibrated probability: it separates mixed
// text well and close languages (Russian and Ukrainian, Spanish and Portuguese) poorly.

#include "model/Language.h"

#include <QList>
#include <QString>

#include <optional>

namespace tolvaro {

// The writing system most of the letters of a text belong to.
enum class Script { none, latin, cyrillic, arabic, hebrew, han, other };

Script dominantScript(const QString& text);

struct LanguageHypothesis {
    // Absent: a language outside the ten.
    std::optional<Language> language;
    // 0...1
    double probability = 0;
    bool operator==(const LanguageHypothesis&) const = default;
};

// At most three hypotheses, most likely first; empty when nothing can be said (no letters).
QList<LanguageHypothesis> languageHypotheses(const QString& text);

// The one language of text when the script or a reliable CLD2 guess names it, else nothing.
std::optional<Language> confidentLanguage(const QString& text);

} // namespace tolvaro
