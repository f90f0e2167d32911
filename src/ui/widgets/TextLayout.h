#pragma once

// Laying out text of a known language, and the one time-of-day format of the program.

#include "model/Language.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

class QLabel;

namespace tolvaro::ui {

class WrappedLabel;

// Lays the label's text out in the writing direction of the language it is written in:
// right to left, against the right edge, for Arabic and Hebrew; left to right, against the
// left edge, for the others, whatever the direction of the interface around it.
void languageAligned(QLabel* label, Language language);
void languageAligned(WrappedLabel* label, Language language);

// "HH:mm:ss" in the time zone that was current when it was first used.
class TimeOfDayFormatter {
public:
    TimeOfDayFormatter();
    QString string(const QDateTime& time) const;

private:
    QTimeZone m_zone;
};

// Shared by every view; made on first use and kept for the run.
const TimeOfDayFormatter& timeOfDayFormatter();

} // namespace tolvaro::ui
