#include "LanguageGuess.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <array>
#include <cstring>

namespace CLD2 {
// Declared in CLD2's internal headers, exported by the library.
const char* LanguageCode(Language lang);
} // namespace CLD2

namespace tolvaro {

namespace {

std::optional<Language> fromCld2Code(const char* code)
{
    struct Entry {
        const char* code;
        Language language;
    };
    static constexpr std::array<Entry, 12> table { {
        { "en", Language::english },
        { "ru", Language::russian },
        { "fr", Language::french },
        { "de", Language::german },
        { "es", Language::spanish },
        { "ar", Language::arabic },
        { "zh", Language::chinese },
        { "zh-Hant", Language::chinese },
        { "iw", Language::hebrew },
        { "he", Language::hebrew },
        { "pt", Language::portuguese },
        { "uk", Language::ukrainian },
    } };
    if (!code)
        return std::nullopt;
    for (const Entry& e : table) {
        if (std::strcmp(code, e.code) == 0)
            return e.language;
    }
    return std::nullopt;
}

struct Cld2Guess {
    QList<LanguageHypothesis> hypotheses;
    bool reliable = false;
};

Cld2Guess cld2Guess(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    CLD2::CLDHints hints { nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE };
    CLD2::Language languages[3];
    int percents[3] = { 0, 0, 0 };
    double scores[3] = { 0, 0, 0 };
    int textBytes = 0;
    bool reliable = false;
    int validPrefix = 0;
    CLD2::ExtDetectLanguageSummaryCheckUTF8(utf8.constData(), static_cast<int>(utf8.size()), true, &hints,
        CLD2::kCLDFlagBestEffort, languages, percents, scores, nullptr, &textBytes, &reliable, &validPrefix);
    Cld2Guess guess;
    guess.reliable = reliable;
    for (int i = 0; i < 3; ++i) {
        if (languages[i] == CLD2::UNKNOWN_LANGUAGE || percents[i] <= 0)
            continue;
        guess.hypotheses.append({ fromCld2Code(CLD2::LanguageCode(languages[i])), percents[i] / 100.0 });
    }
    return guess;
}

} // namespace

Script dominantScript(const QString& text)
{
    std::array<int, 7> counts {};
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i).unicode(), text.at(i + 1).unicode());
            ++i;
        }
        if (!u_isalpha(static_cast<UChar32>(c)))
            continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
        Script s = Script::other;
        switch (script) {
        case USCRIPT_LATIN:
            s = Script::latin;
            break;
        case USCRIPT_CYRILLIC:
            s = Script::cyrillic;
            break;
        case USCRIPT_ARABIC:
            s = Script::arabic;
            break;
        case USCRIPT_HEBREW:
            s = Script::hebrew;
            break;
        case USCRIPT_HAN:
            s = Script::han;
            break;
        default:
            break;
        }
        ++counts[static_cast<size_t>(s)];
    }
    Script best = Script::none;
    int bestCount = 0;
    for (size_t i = 1; i < counts.size(); ++i) {
        if (counts[i] > bestCount) {
            bestCount = counts[i];
            best = static_cast<Script>(i);
        }
    }
    return best;
}

namespace {

// Hebrew, Arabic and Han letters name their language outright.
std::optional<Language> languageOfScript(Script script)
{
    switch (script) {
    case Script::arabic:
        return Language::arabic;
    case Script::hebrew:
        return Language::hebrew;
    case Script::han:
        return Language::chinese;
    default:
        return std::nullopt;
    }
}

} // namespace

QList<LanguageHypothesis> languageHypotheses(const QString& text)
{
    const Script script = dominantScript(text);
    if (script == Script::none)
        return {};
    if (const auto language = languageOfScript(script))
        return { { *language, 1.0 } };
    return cld2Guess(text).hypotheses;
}

std::optional<Language> confidentLanguage(const QString& text)
{
    const Script script = dominantScript(text);
    if (script == Script::none)
        return std::nullopt;
    if (const auto language = languageOfScript(script))
        return language;
    const Cld2Guess guess = cld2Guess(text);
    if (!guess.reliable || guess.hypotheses.isEmpty())
        return std::nullopt;
    return guess.hypotheses.front().language;
}

} // namespace tolvaro
