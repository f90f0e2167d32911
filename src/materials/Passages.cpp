#include "Passages.h"

#include "platform/text/WordSegmentation.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

namespace tolvaro {

namespace {

bool isNewline(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// Text in which every UTF-16 unit is one character: nothing that combines, no surrogate pairs,
// no carriage return (which joins a following line feed).
bool isSimpleText(const QString& s)
{
    for (QChar c : s) {
        if (c.unicode() >= 0x300 || c.unicode() == u'\r')
            return false;
    }
    return true;
}

// Offsets of every character boundary, 0 and s.size() included.
std::vector<qsizetype> graphemeBoundaries(const QString& s)
{
    std::vector<qsizetype> bounds;
    if (isSimpleText(s)) {
        bounds.reserve(static_cast<size_t>(s.size()) + 1);
        for (qsizetype i = 0; i <= s.size(); ++i)
            bounds.push_back(i);
        return bounds;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    bounds.push_back(0);
    for (qsizetype p = finder.toNextBoundary(); p != -1; p = finder.toNextBoundary()) {
        if (p > bounds.back())
            bounds.push_back(p);
    }
    if (bounds.back() != s.size())
        bounds.push_back(s.size());
    return bounds;
}

template <class Pred> QString trimmedBy(const QString& s, Pred pred)
{
    qsizetype start = 0;
    qsizetype end = s.size();
    while (start < end && pred(s.at(start)))
        ++start;
    while (end > start && pred(s.at(end - 1)))
        --end;
    return start == 0 && end == s.size() ? s : s.mid(start, end - start);
}

QStringList paragraphs(const QString& text)
{
    QStringList result;
    QStringList group;
    auto closeGroup = [&] {
        if (!group.isEmpty())
            result.append(group.join(QLatin1Char(' ')));
        group.clear();
    };
    for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = trimmedOfWhitespace(rawLine);
        if (line.isEmpty())
            closeGroup();
        else
            group.append(line);
    }
    closeGroup();
    return result;
}

void flushChunk(QString& current, QStringList& chunks, int overlap)
{
    const QString t = trimmedOfWhitespaceAndNewlines(current);
    if (!t.isEmpty())
        chunks.append(t);
    if (graphemeCount(t) > overlap)
        current = lastGraphemes(t, overlap) + QLatin1Char(' ');
    else
        current.clear();
}

QStringList hardSplit(const QString& paragraph, int maxLength)
{
    QStringList pieces;
    const std::vector<qsizetype> bounds = graphemeBoundaries(paragraph);
    const size_t characters = bounds.size() - 1;
    // Pieces of at least one character, so that a length of 0 cannot loop for ever.
    const size_t step = static_cast<size_t>(std::max(1, maxLength));
    for (size_t first = 0; first < characters; first += step) {
        const size_t last = std::min(characters, first + step);
        const QString piece
            = trimmedOfWhitespaceAndNewlines(paragraph.mid(bounds[first], bounds[last] - bounds[first]));
        if (!piece.isEmpty())
            pieces.append(piece);
    }
    return pieces;
}

} // namespace

bool isWhitespace(QChar c)
{
    return c.unicode() == u'\t' || c.category() == QChar::Separator_Space;
}

bool isWhitespaceOrNewline(QChar c)
{
    return isWhitespace(c) || isNewline(c);
}

QString trimmedOfWhitespace(const QString& s)
{
    return trimmedBy(s, isWhitespace);
}

QString trimmedOfWhitespaceAndNewlines(const QString& s)
{
    return trimmedBy(s, isWhitespaceOrNewline);
}

qsizetype graphemeCount(const QString& s)
{
    if (isSimpleText(s))
        return s.size();
    return static_cast<qsizetype>(graphemeBoundaries(s).size()) - 1;
}

QString firstGraphemes(const QString& s, qsizetype n)
{
    const std::vector<qsizetype> bounds = graphemeBoundaries(s);
    const size_t count = bounds.size() - 1;
    if (static_cast<size_t>(n) >= count)
        return s;
    return s.left(bounds[static_cast<size_t>(n)]);
}

QString lastGraphemes(const QString& s, qsizetype n)
{
    const std::vector<qsizetype> bounds = graphemeBoundaries(s);
    const size_t count = bounds.size() - 1;
    if (static_cast<size_t>(n) >= count)
        return s;
    return s.mid(bounds[count - static_cast<size_t>(n)]);
}

QStringList chunkPassages(const QString& text, int maxLength, int overlap)
{
    QStringList chunks;
    QString current;
    for (const QString& p : paragraphs(text)) {
        const qsizetype length = graphemeCount(p);
        if (length > maxLength) {
            flushChunk(current, chunks, overlap);
            chunks.append(hardSplit(p, maxLength));
            current.clear();
            continue;
        }
        if (graphemeCount(current) + length > maxLength)
            flushChunk(current, chunks, overlap);
        if (!current.isEmpty())
            current += QLatin1Char('\n');
        current += p;
    }
    const QString rest = trimmedOfWhitespaceAndNewlines(current);
    if (!rest.isEmpty() && (chunks.isEmpty() || chunks.last() != rest))
        chunks.append(rest);
    return chunks;
}

QString materialCard(const QString& name, const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isNewline(text.at(i))) {
            const QString line = trimmedOfWhitespace(text.mid(start, i - start));
            if (!line.isEmpty())
                lines.append(line);
            start = i + 1;
        }
    }
    const QString title = lines.isEmpty() ? name : firstGraphemes(lines.first(), 120);
    const QString body
        = lines.size() > 1 ? firstGraphemes(lines.mid(1).join(QLatin1Char(' ')), 300) : QString();
    QString card = name + QStringLiteral(" \u2014 ") + title;
    if (!body.isEmpty())
        card += QStringLiteral(": ") + body + QChar(0x2026);
    return card;
}

QStringList foldedWords(const QString& text)
{
    return foldedWordList(text);
}

} // namespace tolvaro
