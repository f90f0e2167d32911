#pragma once

// The other participant's answer to the consent question, held in memory only, and the default
// wording of the consent script in each language.

#include "Language.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tolvaro {

struct ConsentRecord {
    enum class Outcome { agreed, declined };

    Outcome outcome = Outcome::declined;
    QDateTime decidedAt;
    // The wording as it was shown when the answer was given.
    QString scriptShown;

    // A record decided now.
    static ConsentRecord decidedNow(Outcome outcome, QString scriptShown);

    bool operator==(const ConsentRecord&) const = default;
};

QString rawValue(ConsentRecord::Outcome outcome);
// Exactly "agreed" or "declined".
std::optional<ConsentRecord::Outcome> consentOutcomeFromRawValue(const QString& raw);

// The fixed script of a language, in that language, in the user's first person.
QString defaultConsentScript(Language language);

} // namespace tolvaro
