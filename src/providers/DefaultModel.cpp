#include "DefaultModel.h"

#include "model/AppSettings.h"

namespace tolvaro {

namespace {

bool isWordChar(char32_t c)
{
    return QChar::isLetterOrNumber(c) || QChar::isMark(c);
}

bool isNumeric(char32_t c)
{
    const QChar::Category cat = QChar::category(c);
    return cat == QChar::Number_DecimalDigit || cat == QChar::Number_Letter || cat == QChar::Number_Other;
}

bool allNumeric(const QString& token)
{
    const QList<uint> points = token.toUcs4();
    return !points.isEmpty()
        && std::all_of(points.begin(), points.end(), [](uint c) { return isNumeric(c); });
}

qsizetype length(const QString& token)
{
    return token.toUcs4().size();
}

const QStringList& unstableWords()
{
    static const QStringList words { QStringLiteral("preview"), QStringLiteral("exp"),
        QStringLiteral("experimental"), QStringLiteral("beta"), QStringLiteral("alpha"),
        QStringLiteral("rc") };
    return words;
}

struct Words {
    QStringList families;
    QStringList secondary;
};

Words wordsOf(LLMProviderID p)
{
    switch (p) {
    case LLMProviderID::anthropic:
        return { { QStringLiteral("opus"), QStringLiteral("sonnet"), QStringLiteral("haiku") }, {} };
    case LLMProviderID::openai:
        return { { QStringLiteral("gpt") }, {} };
    case LLMProviderID::google:
        return { { QStringLiteral("gemini") }, { QStringLiteral("pro"), QStringLiteral("flash") } };
    }
    return {};
}

} // namespace

const QSet<QString>& smallModelTokens()
{
    static const QSet<QString> tokens { QStringLiteral("mini"), QStringLiteral("nano"),
        QStringLiteral("lite"), QStringLiteral("small"), QStringLiteral("instant"), QStringLiteral("tiny") };
    return tokens;
}

QStringList modelTokens(const QString& id)
{
    QStringList tokens;
    QList<uint> current;
    auto flush = [&] {
        if (!current.isEmpty())
            tokens.append(
                QString::fromUcs4(reinterpret_cast<const char32_t*>(current.constData()), current.size()));
        current.clear();
    };
    for (uint c : id.toLower().toUcs4()) {
        if (isWordChar(c))
            current.append(c);
        else
            flush();
    }
    flush();
    return tokens;
}

int tokenIndex(const QString& id, const QStringList& words)
{
    const QStringList tokens = modelTokens(id);
    for (int i = 0; i < words.size(); ++i) {
        if (tokens.contains(words[i]))
            return i;
    }
    return int(words.size());
}

bool isSmallModel(const QString& id)
{
    const QStringList tokens = modelTokens(id);
    return std::any_of(
        tokens.begin(), tokens.end(), [](const QString& t) { return smallModelTokens().contains(t); });
}

bool containsNone(const QStringList& words, const QSet<QString>& tokens)
{
    return std::none_of(words.begin(), words.end(), [&](const QString& w) { return tokens.contains(w); });
}

bool hasDateStamp(const QString& id)
{
    const QStringList tokens = modelTokens(id);
    if (std::any_of(
            tokens.begin(), tokens.end(), [](const QString& t) { return length(t) >= 3 && allNumeric(t); }))
        return true;
    if (tokens.size() < 2)
        return false;
    auto twoDigits = [](const QString& t) { return length(t) == 2 && allNumeric(t); };
    return twoDigits(tokens[tokens.size() - 1]) && twoDigits(tokens[tokens.size() - 2]);
}

bool ranksBefore(
    const LLMModel& a, const LLMModel& b, const QStringList& families, const QStringList& secondary)
{
    const int familyA = tokenIndex(a.id, families);
    const int familyB = tokenIndex(b.id, families);
    if (familyA != familyB)
        return familyA < familyB;

    const bool smallA = isSmallModel(a.id);
    const bool smallB = isSmallModel(b.id);
    if (smallA != smallB)
        return !smallA;

    const int secondA = tokenIndex(a.id, secondary);
    const int secondB = tokenIndex(b.id, secondary);
    if (secondA != secondB)
        return secondA < secondB;

    const QStringList tokensA = modelTokens(a.id);
    const QStringList tokensB = modelTokens(b.id);
    const bool stableA = containsNone(unstableWords(), QSet<QString>(tokensA.begin(), tokensA.end()));
    const bool stableB = containsNone(unstableWords(), QSet<QString>(tokensB.begin(), tokensB.end()));
    if (stableA != stableB)
        return stableA;

    if (a.createdAt && b.createdAt) {
        if (*a.createdAt != *b.createdAt)
            return *a.createdAt > *b.createdAt;
    } else if (a.createdAt.has_value() != b.createdAt.has_value()) {
        return a.createdAt.has_value();
    }

    const bool aliasA = a.id.toLower().endsWith(QLatin1String("-latest"));
    const bool aliasB = b.id.toLower().endsWith(QLatin1String("-latest"));
    if (aliasA != aliasB)
        return aliasA;

    const bool stampA = hasDateStamp(a.id);
    const bool stampB = hasDateStamp(b.id);
    if (stampA != stampB)
        return !stampA;

    return a.id < b.id;
}

std::optional<LLMModel> bestModel(const QList<LLMModel>& models, LLMProviderID provider)
{
    const Words words = wordsOf(provider);
    std::optional<LLMModel> best;
    for (const LLMModel& m : models) {
        if (m.provider != provider)
            continue;
        if (!best || ranksBefore(m, *best, words.families, words.secondary))
            best = m;
    }
    return best;
}

std::optional<LLMModel> pickDefaultModel(
    const QStringList& preferredKeys, const std::set<LLMProviderID>& ready, const QList<LLMModel>& models)
{
    for (const QString& key : preferredKeys) {
        const std::optional<LLMModel> parsed = AppSettings::modelForKey(key);
        if (!parsed || !ready.count(parsed->provider))
            continue;
        for (const LLMModel& m : models) {
            if (m.key() == key)
                return m;
        }
        return parsed;
    }
    for (LLMProviderID p : kAllProviders) {
        if (!ready.count(p))
            continue;
        if (std::optional<LLMModel> best = bestModel(models, p))
            return best;
    }
    return std::nullopt;
}

} // namespace tolvaro
