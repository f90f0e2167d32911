#pragma once

// printf-style formatting of catalogue texts. Understands "%@" (a string), "%d" (an integer),
// their positional forms "%1$@", "%2$d"... and "%%". Numbers are written with plain ASCII
// digits and no grouping, whatever the language.
//
// A malformed format never fails: an unknown or incomplete specifier is copied as it stands,
// a specifier without its argument becomes empty, "%d" given a string writes the string and
// "%@" given an integer writes its digits.

#include <QList>
#include <QString>

#include <concepts>
#include <initializer_list>
#include <variant>

namespace tolvaro {

struct FormatArg {
    FormatArg(const QString& s)
        : value(s)
    {
    }
    FormatArg(const char* s)
        : value(QString::fromUtf8(s))
    {
    }
    // Any integer type (int, qint64, qsizetype...), but not bool.
    template <std::integral T>
    requires(!std::same_as<T, bool>) FormatArg(T n)
        : value(static_cast<qint64>(n))
    {
    }

    std::variant<QString, qint64> value;
};

QString formatText(const QString& format, const QList<FormatArg>& args);

inline QString formatText(const QString& format, std::initializer_list<FormatArg> args)
{
    return formatText(format, QList<FormatArg>(args));
}

} // namespace tolvaro
