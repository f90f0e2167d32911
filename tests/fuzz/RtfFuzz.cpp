// libFuzzer target: the RTF reader must end every input with text or a DocumentError, within
// its nesting limit, without touching memory it does not own.
#include "platform/documents/DocumentError.h"
#include "platform/documents/RtfReader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes
        = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    auto result = tolvaro::readRtf(bytes, tolvaro::documentLimits::rtfGroupDepth);
    if (result.ok())
        (void)result.value().size();
    return 0;
}
