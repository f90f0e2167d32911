// libFuzzer target: the tokenizer files of a downloaded model (vocab.json, added_tokens.json,
// tokenizer.json) must end every input with a vocabulary or an error, without touching memory
// they do not own. The first byte chooses the file the rest becomes; the others are written
// valid, so the reader of that file is the one exercised.
#include "platform/whisper/Vocabulary.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

void write(const std::string& path, const char* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

const std::string& folder()
{
    static const std::string path = [] {
        std::string templ = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp")
            + "/vocab-fuzz-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr)
            std::abort();
        return templ;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string dir = folder();
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    static const char vocab[] = R"({"a": 0, "b": 1, "\u0120c": 2})";
    ::unlink((dir + "/vocab.json").c_str());
    ::unlink((dir + "/added_tokens.json").c_str());
    ::unlink((dir + "/tokenizer.json").c_str());
    switch (data[0] % 3) {
    case 0:
        write(dir + "/vocab.json", text, length);
        break;
    case 1:
        write(dir + "/vocab.json", vocab, sizeof vocab - 1);
        write(dir + "/added_tokens.json", text, length);
        break;
    default:
        write(dir + "/tokenizer.json", text, length);
        break;
    }
    auto result = tolvaro::whisper::Vocabulary::load(dir);
    if (result.ok()) {
        const auto& v = result.value();
        std::vector<int> ids;
        for (int id = -1; id <= v.size() && id < 64; ++id)
            ids.push_back(id);
        (void)v.decode(ids, v.size());
        (void)v.idOf("a");
        (void)v.idOf(std::string_view(text, length < 16 ? length : 16));
    }
    return 0;
}
