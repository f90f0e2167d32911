#include "ExtractionFailureText.h"

#include "catalogue/Format.h"
#include "catalogue/UIText.h"

namespace tolvaro {

QString extractionFailureMessage(const TextExtractor::Failure& failure, Language language)
{
    if (failure.kind() == TextExtractor::Failure::Kind::unreadable)
        return formatText(UIText::errorFileUnreadable().text(language), { failure.reason() });
    const QString subject = failure.extension().isEmpty() ? UIText::filesWithoutExtension().text(language)
                                                          : QLatin1Char('.') + failure.extension();
    return formatText(UIText::errorUnsupportedFileType().text(language),
        { subject, TextExtractor::supportedExtensionsList() });
}

} // namespace tolvaro
