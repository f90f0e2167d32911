#pragma once

// Ranking the passages of the attached documents against the turn being answered (BM25 with
// k1 = 1.5 and b = 0.75, over the content words of the queries), and the reply context that
// carries the cards and the best passages into a reply request.

#include "Material.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

namespace tolvaro {

// The folded words of a material's passages, in the form retrieval counts them.
struct PassageTerms {
    // The passages these terms were made from.
    QStringList chunks;
    // Number of words of each passage.
    std::vector<int> lengths;
    // For each word: the passages holding it and how often, in passage order.
    QHash<QString, std::vector<std::pair<int, int>>> postings;

    static std::shared_ptr<const PassageTerms> make(const QStringList& chunks);
};

// The terms of m: its cached ones while they belong to its current passages, else made now.
std::shared_ptr<const PassageTerms> passageTermsOf(const Material& m);

// The best passages of the indexed materials for the queries: score strictly above minScore,
// highest first (equal scores in material order, then passage order), at most limit of them.
QList<RetrievedPassage> retrievePassages(
    const QStringList& queries, const QList<Material>& materials, int limit, double minScore);

// The folded content words of a query, in order: function words (articles, prepositions,
// pronouns, conjunctions, particles, interjections) are left out. A query of nothing but
// function words gives all of its words.
QStringList tokenizeForRetrieval(const QString& query);

// "From <name>:\n<text>" for each passage, separated by blank lines.
QString formatPassages(const QList<RetrievedPassage>& passages);

// The reference material that goes with one reply request.
struct ReplyContext {
    QStringList cards;
    QList<RetrievedPassage> passages;
    bool operator==(const ReplyContext&) const = default;
};

// No cards and no passages: the context of a reply that does not consult the materials.
const ReplyContext& noMaterialContext();

} // namespace tolvaro
