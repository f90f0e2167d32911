#include "Format.h"

namespace tolvaro {

namespace {

QString asString(const FormatArg& arg)
{
    if (const qint64* n = std::get_if<qint64>(&arg.value))
        return QString::number(*n);
    return std::get<QString>(arg.value);
}

} // namespace

QString formatText(const QString& format, const QList<FormatArg>& args)
{
    QString out;
    out.reserve(format.size() + 16 * args.size());
    qsizetype next = 0; // the argument of the next sequential specifier
    const qsizetype n = format.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = format[i];
        if (c != u'%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < n && format[i + 1] == u'%') {
            out += u'%';
            i += 2;
            continue;
        }
        // "%" [digits "$"] ("@" | "d")
        qsizetype j = i + 1;
        qsizetype position = -1;
        qsizetype digitsEnd = j;
        while (digitsEnd < n && format[digitsEnd] >= u'0' && format[digitsEnd] <= u'9' && digitsEnd - j < 6)
            ++digitsEnd;
        if (digitsEnd > j && digitsEnd < n && format[digitsEnd] == u'$') {
            position = format.mid(j, digitsEnd - j).toLongLong();
            j = digitsEnd + 1;
        }
        if (j >= n || (format[j] != u'@' && format[j] != u'd')) {
            // Not a specifier we know: keep the text as it stands.
            out += c;
            ++i;
            continue;
        }
        const qsizetype index = position >= 0 ? position - 1 : next++;
        if (index >= 0 && index < args.size())
            out += asString(args[index]);
        i = j + 1;
    }
    return out;
}

} // namespace tolvaro
