// libFuzzer target for the .docx reader. The first byte chooses the layer: odd, the main
// document XML alone (so the fuzzer reaches the XML walk quickly); even, the whole package.
#include "platform/documents/DocxReader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest
        = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    if (data[0] & 1) {
        auto text = tolvaro::docxTextFromXml(rest);
        (void)text.ok();
    } else {
        // A small limit: the fuzzer should find the limit check, not spend its time inflating.
        auto text = tolvaro::readDocx(rest, 1024 * 1024);
        (void)text.ok();
    }
    return 0;
}
