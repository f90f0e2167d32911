#pragma once

// Which model to put into a model slot that is not ready: a recently chosen model first,
// otherwise the best model of the first provider with a key, by a fixed ranking built from
// the words of the model identifiers. Pure functions.

#include "model/LLMTypes.h"

#include <QList>
#include <QSet>
#include <QStringList>

#include <optional>
#include <set>

namespace tolvaro {

// "mini", "nano", "lite", "small", "instant", "tiny".
const QSet<QString>& smallModelTokens();

// Lowercase word tokens of an identifier, split at every character that is not a letter, a
// mark or a number: Gemini-2.5-Flash-Lite gives gemini, 2, 5, flash, lite.
QStringList modelTokens(const QString& id);
// Index in words of the first word that is one of the identifier's tokens; words.size() if none.
int tokenIndex(const QString& id, const QStringList& words);
bool isSmallModel(const QString& id);
// True when no word of the list is in the set.
bool containsNone(const QStringList& words, const QSet<QString>& tokens);
// A date or snapshot stamp: a numeric token of three or more digits, or two final two-digit
// numeric tokens (gemini-2.0-flash-exp-01-21).
bool hasDateStamp(const QString& id);

// Whether a ranks before b: family, size, secondary word, stability, date, "-latest" alias,
// no stamp, then identifier; the first step that tells them apart decides.
bool ranksBefore(
    const LLMModel& a, const LLMModel& b, const QStringList& families, const QStringList& secondary);

// The best of the provider's models in the list; the earliest wins a tie.
std::optional<LLMModel> bestModel(const QList<LLMModel>& models, LLMProviderID provider);

// The model for a slot: the first preferred key that parses and whose provider is ready (the
// listed model with that key, or one made from the key), else the best model of the first
// ready provider that has any.
std::optional<LLMModel> pickDefaultModel(
    const QStringList& preferredKeys, const std::set<LLMProviderID>& ready, const QList<LLMModel>& models);

} // namespace tolvaro
