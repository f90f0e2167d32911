#include "Retrieval.h"

#include "Passages.h"
#include "platform/text/FunctionWords.h"
#include "platform/text/WordSegmentation.h"

#include <algorithm>
#include <cmath>

namespace tolvaro {

std::shared_ptr<const PassageTerms> PassageTerms::make(const QStringList& chunks)
{
    auto terms = std::make_shared<PassageTerms>();
    terms->chunks = chunks;
    terms->lengths.reserve(static_cast<size_t>(chunks.size()));
    QHash<QString, int> counts;
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        counts.clear();
        const QStringList words = foldedWords(chunks[i]);
        terms->lengths.push_back(static_cast<int>(words.size()));
        for (const QString& w : words)
            ++counts[w];
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            terms->postings[it.key()].emplace_back(static_cast<int>(i), it.value());
    }
    return terms;
}

std::shared_ptr<const PassageTerms> passageTermsOf(const Material& m)
{
    // Shared lists compare in constant time, so this check costs nothing when the cache fits.
    if (m.passageTerms && m.passageTerms->chunks == m.chunks)
        return m.passageTerms;
    return PassageTerms::make(m.chunks);
}

QList<RetrievedPassage> retrievePassages(
    const QStringList& queries, const QList<Material>& materials, int limit, double minScore)
{
    struct Source {
        const Material* material;
        std::shared_ptr<const PassageTerms> terms;
        qsizetype firstDocument;
    };
    std::vector<Source> sources;
    for (const Material& m : materials) {
        if (m.state.kind() == Material::State::Kind::indexed)
            sources.push_back({ &m, nullptr, 0 });
    }
    if (sources.empty() || limit <= 0)
        return {};

    QStringList terms; // a set, in the order the words first appear
    for (const QString& q : queries) {
        for (const QString& t : tokenizeForRetrieval(q)) {
            if (!terms.contains(t))
                terms.append(t);
        }
    }
    if (terms.isEmpty())
        return {};

    qsizetype documents = 0;
    double totalLength = 0;
    for (Source& s : sources) {
        s.terms = passageTermsOf(*s.material);
        s.firstDocument = documents;
        documents += s.terms->chunks.size();
        for (int length : s.terms->lengths)
            totalLength += length;
    }
    if (documents == 0)
        return {};
    const double n = static_cast<double>(documents);
    const double averageLength = totalLength / n;

    constexpr double k1 = 1.5;
    constexpr double b = 0.75;
    std::vector<double> scores(static_cast<size_t>(documents), 0.0);
    for (const QString& term : terms) {
        qsizetype df = 0;
        for (const Source& s : sources) {
            auto it = s.terms->postings.constFind(term);
            if (it != s.terms->postings.cend())
                df += static_cast<qsizetype>(it->size());
        }
        if (df == 0)
            continue;
        const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
        for (const Source& s : sources) {
            auto it = s.terms->postings.constFind(term);
            if (it == s.terms->postings.cend())
                continue;
            for (const auto& [passage, count] : *it) {
                const double tf = count;
                const double dl = s.terms->lengths[static_cast<size_t>(passage)];
                scores[static_cast<size_t>(s.firstDocument + passage)]
                    += tf * (k1 + 1) * idf / (tf + k1 * ((1 - b) + b * dl / averageLength));
            }
        }
    }

    std::vector<qsizetype> ranked;
    for (qsizetype d = 0; d < documents; ++d) {
        if (scores[static_cast<size_t>(d)] > minScore)
            ranked.push_back(d);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [&](qsizetype x, qsizetype y) {
        return scores[static_cast<size_t>(x)] > scores[static_cast<size_t>(y)];
    });
    if (ranked.size() > static_cast<size_t>(limit))
        ranked.resize(static_cast<size_t>(limit));

    QList<RetrievedPassage> result;
    for (qsizetype d : ranked) {
        auto source = std::upper_bound(sources.begin(), sources.end(), d, [](qsizetype doc, const Source& s) {
            return doc < s.firstDocument;
        }) - 1;
        result.append({ source->material->name, source->terms->chunks[d - source->firstDocument],
            scores[static_cast<size_t>(d)] });
    }
    return result;
}

QStringList tokenizeForRetrieval(const QString& query)
{
    const QSet<QString> skipped = functionWordsFor(query);
    QStringList tokens;
    forEachWord(query, [&](qsizetype start, qsizetype length) {
        QString folded = foldWord(query.mid(start, length));
        if (!folded.isEmpty() && !skipped.contains(folded))
            tokens.append(std::move(folded));
    });
    if (tokens.isEmpty())
        return foldedWords(query);
    return tokens;
}

QString formatPassages(const QList<RetrievedPassage>& passages)
{
    QStringList blocks;
    for (const RetrievedPassage& p : passages)
        blocks.append(QStringLiteral("From ") + p.materialName + QStringLiteral(":\n") + p.text);
    return blocks.join(QStringLiteral("\n\n"));
}

const ReplyContext& noMaterialContext()
{
    static const ReplyContext empty;
    return empty;
}

} // namespace tolvaro
