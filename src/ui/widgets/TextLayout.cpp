#include "TextLayout.h"

#include "WrappedLabel.h"

#include <QLabel>

namespace tolvaro::ui {

void languageAligned(QLabel* label, Language language)
{
    // The label's own direction decides both the paragraph direction of its text and which
    // edge "leading" is.
    label->setLayoutDirection(isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
    label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
}

void languageAligned(WrappedLabel* label, Language language)
{
    label->setLayoutDirection(isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
    label->setAlignment(Qt::AlignLeading);
}

TimeOfDayFormatter::TimeOfDayFormatter()
    : m_zone(QTimeZone::systemTimeZone())
{
}

QString TimeOfDayFormatter::string(const QDateTime& time) const
{
    return time.toTimeZone(m_zone).toString(QStringLiteral("HH:mm:ss"));
}

const TimeOfDayFormatter& timeOfDayFormatter()
{
    static const TimeOfDayFormatter formatter;
    return formatter;
}

} // namespace tolvaro::ui
