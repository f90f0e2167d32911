#include "catalogue/Format.h"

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
