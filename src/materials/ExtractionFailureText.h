#pragma once

// The catalogue text of a document's extraction failure, in a given interface language: the
// text a document's row shows and the material store keeps in its failed state.

#include "TextExtractor.h"
#include "model/Language.h"

#include <QString>

namespace tolvaro {

// unsupported: "%1$@ cannot be read yet. Supported: %2$@." with ".ext" (or "Files without an
// extension" in that language) and the supported-extensions list; unreadable: "The file could
// not be read: %@" with the English reason.
QString extractionFailureMessage(const TextExtractor::Failure& failure, Language language);

} // namespace tolvaro
