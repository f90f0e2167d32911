#include "materials/Retrieval.h"

#include <gtest/gtest.h>

using namespace tolvaro;

namespace {

Material indexed(const char* name, QStringList chunks, Material::State state = Material::State::indexed())
{
    Material m;
    m.id = QUuid::createUuid();
    m.name = QString::fromUtf8(name);
    m.state = state;
    m.chunks = std::move(chunks);
    return m;
}

QStringList texts(const QList<RetrievedPassage>& passages)
{
    QStringList out;
    for (const auto& p : passages)
        out.append(p.text);
    return out;
}

} // namespace

TEST(Retrieval, Bm25MatchesHandComputedScores)
{
    const QList<Material> two { indexed(
        "a.pdf", { QStringLiteral("Price list a"), QStringLiteral("delivery time") }) };
    const auto found = retrievePassages({ QStringLiteral("price") }, two, 4, 0.05);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].materialName, QStringLiteral("a.pdf"));
    EXPECT_EQ(found[0].text, QStringLiteral("Price list a"));
    EXPECT_NEAR(found[0].score, 0.635915, 1e-6);

    // A word in every passage still counts: idf = ln(0.5 / 3.5 + 1).
    const QList<Material> three { indexed("b.txt",
        { QStringLiteral("alpha beta"), QStringLiteral("alpha"), QStringLiteral("alpha gamma delta") }) };
    const auto all = retrievePassages({ QStringLiteral("alpha") }, three, 4, 0.0);
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(texts(all),
        (QStringList {
            QStringLiteral("alpha"), QStringLiteral("alpha beta"), QStringLiteral("alpha gamma delta") }));
    EXPECT_NEAR(all[0].score, 0.172298, 1e-6);
    EXPECT_NEAR(all[1].score, 0.133531, 1e-6);
    EXPECT_NEAR(all[2].score, 0.109005, 1e-6);

    // Only scores strictly above the minimum pass.
    EXPECT_TRUE(retrievePassages({ QStringLiteral("price") }, two, 4, found[0].score).isEmpty());
    EXPECT_EQ(retrievePassages({ QStringLiteral("price") }, two, 4, found[0].score - 1e-9).size(), 1);
}

TEST(Retrieval, OrderLimitTiesAndStates)
{
    const QList<Material> materials {
        indexed("first", { QStringLiteral("red apple"), QStringLiteral("red"), QStringLiteral("pear") }),
        indexed("broken", { QStringLiteral("red red red") }, Material::State::failed(QStringLiteral("x"))),
        indexed("reading", { QStringLiteral("red red") }, Material::State::extracting()),
        indexed("second", { QStringLiteral("red apple"), QStringLiteral("red"), QStringLiteral("red plum") }),
    };
    const auto found = retrievePassages({ QStringLiteral("red") }, materials, 4, 0.0);
    ASSERT_EQ(found.size(), 4);
    // "red" alone scores highest; equal scores keep material order, then passage order.
    EXPECT_EQ(found[0].materialName, QStringLiteral("first"));
    EXPECT_EQ(found[0].text, QStringLiteral("red"));
    EXPECT_EQ(found[1].materialName, QStringLiteral("second"));
    EXPECT_EQ(found[1].text, QStringLiteral("red"));
    EXPECT_EQ(found[2].materialName, QStringLiteral("first"));
    EXPECT_EQ(found[3].materialName, QStringLiteral("second"));
    EXPECT_EQ(found[3].text, QStringLiteral("red apple")); // five passages qualify, four return
    EXPECT_TRUE(retrievePassages({ QStringLiteral("red") }, materials, 0, 0.0).isEmpty());
    EXPECT_TRUE(retrievePassages({ QStringLiteral("red") }, {}, 4, 0.0).isEmpty());
    EXPECT_TRUE(retrievePassages({ QStringLiteral("  ") }, materials, 4, 0.0).isEmpty());
}

TEST(Retrieval, QueryWords)
{
    EXPECT_EQ(tokenizeForRetrieval(QStringLiteral("What is the price of the standard plan for us?")),
        (QStringList { QStringLiteral("is"), QStringLiteral("price"), QStringLiteral("standard"),
            QStringLiteral("plan") }));
    // Only the six closed classes are left out: verbs stay, be they auxiliaries or copulas.
    struct VerbCase {
        const char* query;
        const char* verb;
    };
    const VerbCase verbs[] = {
        { "Wann ist die Lieferung fertig und was kostet sie?", "ist" },
        { "Quels sont les prix pour une livraison rapide?", "sont" },
        { "Cuando están listos los pedidos de la semana?", "estan" },
        { "Can you tell me whether the delivery has arrived?", "has" },
        { "这个价格是多少", "是" },
    };
    for (const VerbCase& c : verbs)
        EXPECT_TRUE(tokenizeForRetrieval(QString::fromUtf8(c.query)).contains(QString::fromUtf8(c.verb)))
            << c.query;
    EXPECT_EQ(tokenizeForRetrieval(QStringLiteral("Какая у вас цена на доставку?")),
        (QStringList { QStringLiteral("цена"), QStringLiteral("доставку") }));
    // Nothing but function words: all of them count.
    EXPECT_EQ(tokenizeForRetrieval(QStringLiteral("Of the")),
        (QStringList { QStringLiteral("of"), QStringLiteral("the") }));

    const QList<Material> german { indexed(
        "d", { QStringLiteral("Der Preis ist gut"), QStringLiteral("Lieferung") }) };
    for (const char* q : { "PREIS", "préis" })
        EXPECT_EQ(retrievePassages({ QString::fromUtf8(q) }, german, 4, 0.05).size(), 1) << q;

    // A word in both queries counts once.
    const QList<Material> m { indexed("m", { QStringLiteral("price list"), QStringLiteral("time") }) };
    EXPECT_DOUBLE_EQ(retrievePassages({ QStringLiteral("price"), QStringLiteral("price") }, m, 4, 0)[0].score,
        retrievePassages({ QStringLiteral("price") }, m, 4, 0)[0].score);
}

TEST(Retrieval, CachedTermsGiveTheSameResultAndStaleOnesAreIgnored)
{
    Material m
        = indexed("c", { QStringLiteral("price list"), QStringLiteral("delivery"), QStringLiteral("price") });
    const auto plain = retrievePassages({ QStringLiteral("price") }, { m }, 4, 0);
    m.passageTerms = PassageTerms::make(m.chunks);
    EXPECT_EQ(retrievePassages({ QStringLiteral("price") }, { m }, 4, 0), plain);
    // The passages changed after the terms were made: the terms are not used.
    m.chunks = { QStringLiteral("delivery") };
    EXPECT_TRUE(retrievePassages({ QStringLiteral("price") }, { m }, 4, 0).isEmpty());
}

TEST(Retrieval, FormatAndEmptyContext)
{
    EXPECT_EQ(formatPassages({ { QStringLiteral("Prices.pdf"), QStringLiteral("Item A 10"), 1.0 } }),
        QStringLiteral("From Prices.pdf:\nItem A 10"));
    EXPECT_EQ(formatPassages({ { QStringLiteral("a"), QStringLiteral("x"), 2.0 },
                  { QStringLiteral("b"), QStringLiteral("y"), 1.0 } }),
        QStringLiteral("From a:\nx\n\nFrom b:\ny"));
    EXPECT_EQ(formatPassages({}), QString());
    EXPECT_TRUE(noMaterialContext().cards.isEmpty());
    EXPECT_TRUE(noMaterialContext().passages.isEmpty());
    EXPECT_EQ(&noMaterialContext(), &noMaterialContext());
}
