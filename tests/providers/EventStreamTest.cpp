#include "providers/EventStream.h"

#include <gtest/gtest.h>

using namespace tolvaro;

TEST(ParseSSEDataLine, ReadsOnlyDataLinesCarryingAnObject)
{
    struct Case {
        const char* line;
        bool object;
    };
    const Case cases[] = {
        { "data:{}", true },
        { "data: {}", true },
        { "data:\t{\"a\":1}  ", true },
        { "data:\u00a0{}\u3000", true }, // Unicode space separators are blanks too
        { "data:", false },
        { "data:   ", false },
        { "data:[DONE]", false },
        { "data: [DONE]", false },
        { " data: {}", false },
        { "DATA: {}", false },
        { "data : {}", false },
        { "data: []", false },
        { "data: 42", false },
        { "data: \"text\"", false },
        { "data: {\"a\":", false },
        { "event: message_start", false },
        { ": keep-alive comment", false },
        { "id: 7", false },
        { "", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseSSEDataLine(QString::fromUtf8(c.line)).has_value(), c.object) << c.line;
    EXPECT_EQ(
        parseSSEDataLine(QStringLiteral("data: {\"type\":\"ping\"}"))->value("type").toString(), "ping");
}

TEST(LineSplitter, SplitsAtEveryTerminatorWhateverTheReadBoundaries)
{
    // LF, CRLF with the CR and LF in different reads, a lone CR, and a line split mid-way.
    LineSplitter splitter(1024);
    QList<QByteArray> lines;
    for (QByteArrayView part :
        { QByteArrayView("a\nb\r"), QByteArrayView("\nc"), QByteArrayView("d\re\r\n\r\nf") })
        lines += splitter.feed(part);
    lines += splitter.finish();
    EXPECT_EQ(lines, (QList<QByteArray> { "a", "b", "cd", "e", "", "f" }));
    EXPECT_FALSE(splitter.overflowed());
}

TEST(LineSplitter, StopsAtALineLongerThanTheCap)
{
    LineSplitter splitter(8);
    EXPECT_EQ(splitter.feed("12345678\n"), QList<QByteArray> { "12345678" });
    EXPECT_TRUE(splitter.feed("1234").isEmpty());
    EXPECT_TRUE(splitter.feed("56789\nnext\n").isEmpty());
    EXPECT_TRUE(splitter.overflowed());
    EXPECT_TRUE(splitter.finish().isEmpty());
}
