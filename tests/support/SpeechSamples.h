#pragma once

// Speech for recognizer tests, synthesised at test time with flite's kal16 voice (16 kHz), which
// the English PocketSphinx model recognises well.

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <optional>
#include <vector>

namespace tolvaro::test {

// The samples of a 16-bit mono PCM WAV file, as floats; nullopt for anything else.
inline std::optional<std::vector<float>> readMonoWav16k(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray data = file.readAll();
    if (data.size() < 12 || !data.startsWith("RIFF") || data.mid(8, 4) != "WAVE")
        return std::nullopt;
    bool formatOk = false;
    qsizetype at = 12;
    while (at + 8 <= data.size()) {
        const QByteArray id = data.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(data.constData() + at + 4);
        const qsizetype body = at + 8;
        if (body + qsizetype(size) > data.size())
            return std::nullopt;
        if (id == "fmt " && size >= 16) {
            const auto format = qFromLittleEndian<quint16>(data.constData() + body);
            const auto channels = qFromLittleEndian<quint16>(data.constData() + body + 2);
            const auto rate = qFromLittleEndian<quint32>(data.constData() + body + 4);
            const auto bits = qFromLittleEndian<quint16>(data.constData() + body + 14);
            formatOk = format == 1 && channels == 1 && rate == 16000 && bits == 16;
        } else if (id == "data") {
            if (!formatOk)
                return std::nullopt;
            std::vector<float> samples(size / 2);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = qFromLittleEndian<qint16>(data.constData() + body + 2 * i) / 32768.0f;
            return samples;
        }
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

// The text spoken by flite's kal16 voice at 16 kHz; nullopt when flite is missing or fails.
inline std::optional<std::vector<float>> synthesizeSpeech(const QString& text)
{
    const QString flite = QStandardPaths::findExecutable(QStringLiteral("flite"));
    QTemporaryDir dir;
    if (flite.isEmpty() || !dir.isValid())
        return std::nullopt;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    QProcess process;
    process.start(flite,
        { QStringLiteral("-voice"), QStringLiteral("kal16"), QStringLiteral("-t"), text, QStringLiteral("-o"),
            wav });
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return std::nullopt;
    return readMonoWav16k(wav);
}

} // namespace tolvaro::test
