#include "platform/speech/SpeechModels.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tolvaro {

namespace {

bool isReadableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isReadable();
}

bool isCompleteAcousticModel(const QString& folder)
{
    if (!QFileInfo(folder).isDir())
        return false;
    const QDir dir(folder);
    for (const char* name : { "mdef", "means", "variances", "transition_matrices", "noisedict" }) {
        if (!isReadableFile(dir.filePath(QLatin1String(name))))
            return false;
    }
    return isReadableFile(dir.filePath(QStringLiteral("sendump")))
        || isReadableFile(dir.filePath(QStringLiteral("mixture_weights")));
}

SpeechModelLocation inspect(const QString& folder, const SpeechModelFiles& files)
{
    SpeechModelLocation location;
    location.folder = folder;
    if (isCompleteAcousticModel(files.acousticModel) && isReadableFile(files.dictionary)
        && isReadableFile(files.languageModel)) {
        location.state = SpeechModelLocation::State::complete;
        location.files = files;
    } else {
        location.state = SpeechModelLocation::State::incomplete;
    }
    return location;
}

// Identifiers are plain language tags; anything else could step outside the model folder.
bool isSafeLocaleIdentifier(const QString& id)
{
    if (id.isEmpty() || id.size() > 35)
        return false;
    for (QChar c : id) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-' && c != u'_')
            return false;
    }
    return true;
}

const QString kSystemModelFolder = QStringLiteral("/usr/share/pocketsphinx/model/en-us");

} // namespace

QString userSpeechModelDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Tolvaro/speech-models");
}

SpeechModelLocation locateSpeechModel(
    const QString& localeIdentifier, const QStringList& directories, bool includeSystemModels)
{
    if (!isSafeLocaleIdentifier(localeIdentifier))
        return {};
    for (const QString& directory : directories) {
        const QString folder = QDir(directory).filePath(localeIdentifier);
        if (!QFileInfo(folder).isDir())
            continue;
        const QDir dir(folder);
        QString languageModel = dir.filePath(QStringLiteral("language.lm.bin"));
        if (!QFileInfo::exists(languageModel))
            languageModel = dir.filePath(QStringLiteral("language.lm"));
        return inspect(folder,
            { dir.filePath(QStringLiteral("acoustic")), dir.filePath(QStringLiteral("dictionary.dict")),
                languageModel });
    }
    if (includeSystemModels && localeIdentifier == QLatin1String("en-US")
        && QFileInfo(kSystemModelFolder).isDir()) {
        const QDir dir(kSystemModelFolder);
        SpeechModelLocation location = inspect(kSystemModelFolder,
            { dir.filePath(QStringLiteral("en-us")), dir.filePath(QStringLiteral("cmudict-en-us.dict")),
                dir.filePath(QStringLiteral("en-us.lm.bin")) });
        location.installedWithSystem = true;
        return location;
    }
    return {};
}

bool hasOnDeviceRecognizer(const QString& localeIdentifier)
{
    return locateSpeechModel(localeIdentifier, { userSpeechModelDirectory() }).state
        == SpeechModelLocation::State::complete;
}

} // namespace tolvaro
