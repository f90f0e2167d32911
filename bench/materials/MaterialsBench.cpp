// Retrieval runs on the GUI thread for every drafted reply: one reply's retrieval (the turn
// and its translation as two queries) over 10,000 passages of 1,200 characters should take
// well under 10 ms. Indexing throughput is reported as text bytes per second.

#include "materials/Passages.h"
#include "materials/Retrieval.h"

#include <benchmark/benchmark.h>

#include <QStringList>

#include <random>

using namespace tolvaro;

namespace {

// A vocabulary of made-up words whose frequencies fall off like a natural language's.
class TextMaker {
public:
    TextMaker()
        : m_random(7)
    {
        static const char* syllables[] = { "ka", "lo", "mi", "ren", "to", "sa", "vel", "dor", "ni", "pra",
            "que", "zu", "ber", "lin", "ost", "gra", "fen", "mar", "tis", "ul" };
        std::uniform_int_distribution<int> pick(0, 19);
        std::uniform_int_distribution<int> length(1, 4);
        for (int i = 0; i < 20000; ++i) {
            QString w;
            for (int n = length(m_random); n > 0; --n)
                w += QString::fromLatin1(syllables[pick(m_random)]);
            m_words.append(w);
        }
        for (int i = 1; i <= m_words.size(); ++i)
            m_weights.push_back(1.0 / i);
        m_zipf = std::discrete_distribution<int>(m_weights.begin(), m_weights.end());
    }

    QString word() { return m_words.at(m_zipf(m_random)); }
    // The word of that frequency rank (0: the most frequent).
    const QString& wordOfRank(int rank) const { return m_words.at(rank); }

    // Paragraphs of sentences until the text reaches `characters`.
    QString text(qsizetype characters)
    {
        QString out;
        while (out.size() < characters) {
            QString sentence = word();
            sentence[0] = sentence[0].toUpper();
            for (int i = 0; i < 14; ++i)
                sentence += QLatin1Char(' ') + word();
            out += sentence + QStringLiteral(". ");
            if (m_random() % 6 == 0)
                out += QStringLiteral("\n\n");
        }
        return out;
    }

    QString passage(qsizetype characters) { return text(characters).left(characters); }

private:
    std::mt19937 m_random;
    QStringList m_words;
    std::vector<double> m_weights;
    std::discrete_distribution<int> m_zipf;
};

QList<Material> corpus(int materials, int passagesEach, bool cached)
{
    TextMaker maker;
    QList<Material> list;
    for (int i = 0; i < materials; ++i) {
        Material m;
        m.id = QUuid::createUuid();
        m.name = QStringLiteral("Document %1.pdf").arg(i);
        m.state = Material::State::indexed();
        for (int p = 0; p < passagesEach; ++p)
            m.chunks.append(maker.passage(kPassageMaxLength));
        if (cached)
            m.passageTerms = PassageTerms::make(m.chunks);
        list.append(m);
    }
    return list;
}

// A turn and its translation: function words, and content words from the most frequent (in
// nearly every passage, the longest lists to walk) to rare ones.
QStringList replyQueries()
{
    const TextMaker maker;
    QStringList turn;
    QStringList translation;
    for (int rank : { 0, 1, 3, 10, 40, 150, 600, 2500 }) {
        turn.append(maker.wordOfRank(rank));
        translation.append(maker.wordOfRank(rank + 1));
    }
    return { QStringLiteral("What is the ") + turn.join(QLatin1Char(' ')) + QStringLiteral(" for our team?"),
        QStringLiteral("Quel est le ") + translation.join(QLatin1Char(' '))
            + QStringLiteral(" pour notre équipe ?") };
}

void BM_ReplyRetrieval(benchmark::State& state)
{
    static const QList<Material> materials = corpus(10, 1000, true);
    const QStringList queries = replyQueries();
    for (auto _ : state) {
        auto found = retrievePassages(queries, materials, 4, 0.05);
        benchmark::DoNotOptimize(found);
    }
    state.counters["passages"] = 10000;
}
BENCHMARK(BM_ReplyRetrieval)->Unit(benchmark::kMillisecond);

// Without the terms made at indexing: every passage is segmented again for every reply.
void BM_ReplyRetrievalWithoutCachedTerms(benchmark::State& state)
{
    static const QList<Material> materials = corpus(10, 1000, false);
    const QStringList queries = replyQueries();
    for (auto _ : state) {
        auto found = retrievePassages(queries, materials, 4, 0.05);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ReplyRetrievalWithoutCachedTerms)->Unit(benchmark::kMillisecond)->Iterations(3);

// Everything that happens to a document's text after it is read: word count, passages, card
// and the terms retrieval will use.
void BM_IndexingThroughput(benchmark::State& state)
{
    TextMaker maker;
    const QString text = maker.text(2 * 1024 * 1024);
    for (auto _ : state) {
        const qsizetype words = foldedWords(text).size();
        const QString trimmed = trimmedOfWhitespaceAndNewlines(text);
        const QStringList chunks = chunkPassages(trimmed, kPassageMaxLength, kPassageOverlap);
        const QString card = materialCard(QStringLiteral("bench.txt"), trimmed);
        auto terms = PassageTerms::make(chunks);
        benchmark::DoNotOptimize(words);
        benchmark::DoNotOptimize(card);
        benchmark::DoNotOptimize(terms);
    }
    state.SetBytesProcessed(state.iterations() * text.toUtf8().size());
}
BENCHMARK(BM_IndexingThroughput)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
