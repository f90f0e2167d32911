#include "InterfaceLanguage.h"

namespace tolvaro {

Qt::LayoutDirection InterfaceLanguage::layoutDirection() const
{
    return isRightToLeft(m_language) ? Qt::RightToLeft : Qt::LeftToRight;
}

void InterfaceLanguage::setLanguage(Language language)
{
    if (language == m_language)
        return;
    m_language = language;
    emit languageChanged(language);
}

} // namespace tolvaro
