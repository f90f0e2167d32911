#pragma once

// The ten languages the program knows: spoken by either side of the call, recognised,
// prompted in, and used for the interface. Every fact about a language is a fixed property.

#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace tolvaro {

// The order is part of the contract: it is the order of allLanguages() and of every table.
enum class Language { english, russian, french, german, spanish, arabic, chinese, hebrew, portuguese, ukrainian };

inline constexpr std::array<Language, 10> kAllLanguages = { Language::english, Language::russian,
    Language::french, Language::german, Language::spanish, Language::arabic, Language::chinese,
    Language::hebrew, Language::portuguese, Language::ukrainian };

inline const std::array<Language, 10>& allLanguages() { return kAllLanguages; }
inline int languageIndex(Language l) { return static_cast<int>(l); }

// "english", "russian", ...
QString rawValue(Language l);
// Exact, case-sensitive match against the ten raw values.
std::optional<Language> languageFromRawValue(const QString& raw);

// The English name used in prompts ("Mandarin Chinese", "Brazilian Portuguese", ...).
QString englishName(Language l);
// The name in the language itself ("Русский", "中文", ...).
QString nativeName(Language l);
// Locale identifier for the speech recogniser ("en-US", "ru-RU", ...).
QString localeIdentifier(Language l);
// Two-letter code ("en", "ru", ...).
QString languageCode(Language l);
bool isRightToLeft(Language l);

// Word lists of the question detector; all lower case.
const QStringList& questionWords(Language l);
const QStringList& requestVerbs(Language l);
// Question particles: Russian "ли", Ukrainian "чи"; empty for every other language.
const QStringList& questionParticles(Language l);

} // namespace tolvaro
