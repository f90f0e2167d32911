#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace tolvaro::test {

QString fixturesDir()
{
    const QString dir = qEnvironmentVariable("TOLVARO_FIXTURES");
    return dir.isEmpty() ? QStringLiteral(TOLVARO_TEST_FIXTURES_FALLBACK) : dir;
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

bool serviceAvailable(const char* name)
{
    const QStringList services = qEnvironmentVariable("TOLVARO_TEST_SERVICES").split(',', Qt::SkipEmptyParts);
    return services.contains(QString::fromLatin1(name));
}

} // namespace tolvaro::test
