#pragma once

// Where the on-device recognizer finds its models.
//
// A locale has a model when a folder named after its identifier exists in one of the model
// directories, searched in order:
//   <dir>/<locale>/acoustic/             the acoustic model (mdef, means, variances,
//                                        transition_matrices, noisedict, and sendump or
//                                        mixture_weights; feat.params when the model has one)
//   <dir>/<locale>/dictionary.dict       the pronunciation dictionary
//   <dir>/<locale>/language.lm.bin       the language model (binary), or language.lm (ARPA text)
// The default directory is <GenericDataLocation>/Tolvaro/speech-models. After the directories,
// en-US falls back to the model of the pocketsphinx-en-us package.

#include <QString>
#include <QStringList>

namespace tolvaro {

struct SpeechModelFiles {
    QString acousticModel; // folder
    QString dictionary;
    QString languageModel;
    bool operator==(const SpeechModelFiles&) const = default;
};

struct SpeechModelLocation {
    enum class State {
        // No folder for the locale anywhere.
        absent,
        // A folder for the locale exists but some model file is missing or unreadable.
        incomplete,
        complete,
    };
    State state = State::absent;
    // The locale's folder (incomplete, complete).
    QString folder;
    // The files to load (complete only).
    SpeechModelFiles files;
    // The model comes from a system package rather than from the user's folder.
    bool installedWithSystem = false;
};

// <GenericDataLocation>/Tolvaro/speech-models
QString userSpeechModelDirectory();

// Looks the locale up in the directories (in order), then, unless told not to, among the
// models installed with the system. Looks at files only; loads nothing.
SpeechModelLocation locateSpeechModel(
    const QString& localeIdentifier, const QStringList& directories, bool includeSystemModels = true);

// The cheap check for the language bar: whether a complete model is installed for the locale
// in the default places.
bool hasOnDeviceRecognizer(const QString& localeIdentifier);

} // namespace tolvaro
