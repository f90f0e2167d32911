#pragma once

// Helpers for tests that use the private sound server of the test command: pactl commands,
// extra null sinks, spoken test audio and playing it into a device. Header-only.

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tolvaro::test {

// Runs a command with a timeout; true when it exited with status 0. Its output goes to *out.
inline bool runTool(
    const QString& program, const QStringList& args, QString* out = nullptr, int timeoutMs = 10000)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (out)
        *out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

inline bool pactl(const QStringList& args, QString* out = nullptr)
{
    return runTool(QStringLiteral("pactl"), args, out);
}

// Loads a null sink of that name; returns the module index, or an empty string.
inline QString loadNullSink(const QString& name)
{
    QString index;
    if (!pactl({ QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                   QStringLiteral("sink_name=") + name, QStringLiteral("norewinds=1") },
            &index))
        return {};
    return index;
}

// A short spoken phrase as a 16 kHz WAV file in dir; empty on failure.
inline QString speechFile(
    const QTemporaryDir& dir, const QString& text = QStringLiteral("Hello, how are you today?"))
{
    const QString path = dir.filePath(QStringLiteral("speech.wav"));
    if (!runTool(QStringLiteral("flite"),
            { QStringLiteral("-voice"), QStringLiteral("kal16"), QStringLiteral("-t"), text,
                QStringLiteral("-o"), path }))
        return {};
    return path;
}

// Plays the file into the device and returns once it has been played.
inline bool playInto(const QString& device, const QString& file)
{
    return runTool(QStringLiteral("paplay"), { QStringLiteral("--device=") + device, file });
}

} // namespace tolvaro::test
