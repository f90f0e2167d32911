#pragma once

// Text files in any encoding: UTF-8 first, then a byte-order mark, then the encoding ICU's
// detector finds most likely among those that decode the bytes without error.

#include "model/Error.h"

#include <QByteArray>
#include <QString>

namespace tolvaro {

// Fails with DocumentError::unknownEncoding.
Result<QString> decodePlainText(const QByteArray& data);

} // namespace tolvaro
