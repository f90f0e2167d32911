#pragma once

// Closed-class words of the ten languages: determiners, prepositions, pronouns, conjunctions,
// particles and interjections. A query word in one of these lists says nothing about which
// passage answers it ("the", "of", "и", "的"), so retrieval leaves it out. The lists hold
// folded forms (see foldWord), so they match any case and any accents.

#include "model/Language.h"

#include <QSet>
#include <QString>

#include <optional>

namespace tolvaro {

const QSet<QString>& functionWords(Language language);

// Which lists a text's words should be checked against: the language CLD2 or the script names
// with confidence, else every language written in the text's main script (so an unsure guess
// on a short Latin-script query checks English, French, German, Spanish and Portuguese).
QSet<QString> functionWordsFor(const QString& text);

} // namespace tolvaro
