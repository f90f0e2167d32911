#include "catalogue/Format.h"
#include "catalogue/UIText.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace tolvaro;

namespace {

struct Case {
    const char* format;
    QList<FormatArg> args;
    const char* expected;
};

template <size_t N> void expectAll(const Case (&cases)[N])
{
    for (const Case& c : cases)
        EXPECT_EQ(formatText(QString::fromUtf8(c.format), c.args), QString::fromUtf8(c.expected)) << c.format;
}

} // namespace

TEST(Format, Specifiers)
{
    const Case cases[] = {
        { "waiting for %@…", { "OpenAI" }, "waiting for OpenAI…" },
        { "%d of %d", { 3, 10 }, "3 of 10" },
        { "Waiting for %1$@ — %2$ds", { "Google", 12 }, "Waiting for Google — 12s" },
        { "%2$@ then %1$@", { "a", "b" }, "b then a" },
        { "%1$@ %2$d %3$@", { "x", qint64(-4200000000), "z" }, "x -4200000000 z" },
        { "%d/%d", { qsizetype(3), 4u }, "3/4" },
        { "100%% sure, %d%%", { 5 }, "100% sure, 5%" },
        { "%@", { "%d %@ %1$@" }, "%d %@ %1$@" }, // arguments are never read as formats
        { "no specifiers", {}, "no specifiers" },
        { "", { "unused" }, "" },
    };
    expectAll(cases);
}

TEST(Format, BadFormatsAndArgumentsNeverFail)
{
    const Case cases[] = {
        // A missing argument leaves its place empty.
        { "No %@ key", {}, "No  key" },
        { "%1$@ — %2$ds", { "Google" }, "Google — s" },
        { "%0$@|%9$d|%4294967297$@", { "a" }, "||%4294967297$@" },
        // Mistyped arguments are written as they stand.
        { "%d seconds", { "twelve" }, "twelve seconds" },
        { "%@!", { 7 }, "7!" },
        // Unknown or incomplete specifiers are copied.
        { "50% off %s %x %", { "a" }, "50% off %s %x %" },
        { "%1$", { "a" }, "%1$" },
        { "%1$s", { "a" }, "%1$s" },
        { "%", {}, "%" },
    };
    expectAll(cases);
}

TEST(Format, DigitsAreAsciiInEveryLanguage)
{
    const QString arabic = QString::fromUtf8("في انتظار %1$@ — %2$d ث");
    EXPECT_EQ(formatText(arabic, { "Google", 1234567 }), QString::fromUtf8("في انتظار Google — 1234567 ث"));
}

TEST(Format, CatalogueEntriesInEveryLanguage)
{
    const UIText& wait = UIText::providerWaitSecondsCaption();
    EXPECT_EQ(
        formatText(wait.text(Language::english), { "Anthropic", 12 }), "Waiting for Anthropic \u2014 12s");
    EXPECT_EQ(formatText(wait.text(Language::russian), { "Anthropic", 12 }),
        QStringLiteral("Ожидание Anthropic \u2014 12 с"));
    EXPECT_TRUE(
        formatText(wait.text(Language::arabic), { "Anthropic", 12 }).contains(QStringLiteral(" 12 ")));

    // Every format entry, given arguments of the kinds its English text asks for, leaves no
    // specifier behind in any language.
    const QRegularExpression spec(QStringLiteral("%(?:(\\d+)\\$)?([@d])"));
    for (const UIText* entry : UIText::all()) {
        QList<FormatArg> args;
        int sequential = 0;
        for (const auto& m : spec.globalMatch(entry->english)) {
            const int position = m.captured(1).isEmpty() ? ++sequential : m.captured(1).toInt();
            while (args.size() < position)
                args.append(FormatArg(QString()));
            args[position - 1] = m.captured(2) == u"d" ? FormatArg(7) : FormatArg(QStringLiteral("ARG"));
        }
        if (args.isEmpty())
            continue;
        const bool wantsText = entry->english.contains(u'@');
        for (Language l : allLanguages()) {
            const QString text = formatText(entry->text(l), args);
            const std::string where = entry->key.toStdString() + " " + rawValue(l).toStdString();
            EXPECT_FALSE(spec.match(text).hasMatch()) << where;
            EXPECT_EQ(text.contains(QStringLiteral("ARG")), wantsText) << where;
        }
    }
}
