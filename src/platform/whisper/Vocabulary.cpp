#include "platform/whisper/Vocabulary.h"

#include "platform/whisper/ModelConfig.h"

#include "platform/whisper/Json.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <functional>

namespace tolvaro::whisper {

namespace {

// The byte-level BPE alphabet maps every byte to a printable code point below 324; this is its
// inverse, by code point (-1 where a code point stands for no byte).
const std::array<int16_t, 324>& byteDecoder()
{
    static const auto table = [] {
        std::array<int16_t, 324> t;
        t.fill(-1);
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            t[printable ? b : 256 + extra++] = static_cast<int16_t>(b);
        }
        return t;
    }();
    return table;
}

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0 when malformed.
size_t utf8Sequence(std::string_view s, size_t i, char32_t& cp)
{
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void appendTokenBytes(std::string_view token, std::string& out)
{
    const auto& dec = byteDecoder();
    for (size_t i = 0; i < token.size();) {
        char32_t cp;
        size_t n = utf8Sequence(token, i, cp);
        if (n == 0) { // not byte-level spelling; keep the raw byte
            out.push_back(token[i++]);
            continue;
        }
        if (cp < dec.size() && dec[cp] >= 0)
            out.push_back(static_cast<char>(dec[cp]));
        else
            out.append(token, i, n);
        i += n;
    }
}

bool looksSpecial(std::string_view token)
{
    return token.size() > 4 && token.starts_with("<|") && token.ends_with("|>");
}

// Ids index a table: a damaged file must not make it enormous.
bool validId(int64_t id)
{
    return id >= 0 && id < (1 << 20);
}

} // namespace

std::string sanitizeUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp;
        size_t n = utf8Sequence(bytes, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skip the rest of a truncated sequence's continuation bytes with it.
            ++i;
            while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80)
                ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

Vocabulary Vocabulary::fromMaps(
    const std::map<std::string, int>& vocab, const std::map<std::string, int>& added)
{
    std::vector<Entry> entries;
    entries.reserve(vocab.size() + added.size());
    for (const auto& [token, id] : vocab)
        entries.push_back({ token, id, looksSpecial(token) });
    for (const auto& [token, id] : added)
        entries.push_back({ token, id, true });
    return build(entries);
}

Vocabulary Vocabulary::build(const std::vector<Entry>& entries)
{
    Vocabulary v;
    int top = -1;
    size_t spellingBytes = 0;
    for (const Entry& e : entries) {
        top = std::max(top, e.id);
        spellingBytes += e.token.size();
    }
    std::vector<int> last(static_cast<size_t>(top + 1), -1);
    for (size_t i = 0; i < entries.size(); ++i)
        last[entries[i].id] = static_cast<int>(i);
    v.offsets_.assign(static_cast<size_t>(top + 1) + 1, 0);
    v.bytes_.reserve(spellingBytes);
    for (int id = 0; id <= top; ++id) {
        v.offsets_[id] = static_cast<uint32_t>(v.bytes_.size());
        if (last[id] < 0)
            continue;
        const Entry& e = entries[last[id]];
        if (e.special)
            v.bytes_.append(e.token);
        else
            appendTokenBytes(e.token, v.bytes_);
    }
    v.offsets_.back() = static_cast<uint32_t>(v.bytes_.size());

    size_t capacity = 16;
    while (capacity < 2 * entries.size())
        capacity *= 2;
    v.slots_.assign(capacity, 0);
    v.spellings_.reserve(spellingBytes);
    v.spellingOffsets_.reserve(entries.size() + 1);
    v.spellingOffsets_.push_back(0);
    v.entryIds_.reserve(entries.size());
    for (const Entry& e : entries) {
        for (size_t h = std::hash<std::string_view> {}(e.token) & (capacity - 1);;
             h = (h + 1) & (capacity - 1)) {
            const int slot = v.slots_[h];
            if (slot == 0) {
                v.spellings_.append(e.token);
                v.spellingOffsets_.push_back(static_cast<uint32_t>(v.spellings_.size()));
                v.entryIds_.push_back(e.id);
                v.slots_[h] = static_cast<int>(v.entryIds_.size());
                break;
            }
            if (v.spellingOf(slot - 1) == e.token) {
                v.entryIds_[slot - 1] = e.id;
                break;
            }
        }
    }
    return v;
}

std::string_view Vocabulary::spellingOf(int entry) const
{
    return std::string_view(spellings_)
        .substr(spellingOffsets_[entry], spellingOffsets_[entry + 1] - spellingOffsets_[entry]);
}

int Vocabulary::idOf(std::string_view token) const
{
    if (slots_.empty())
        return -1;
    const size_t mask = slots_.size() - 1;
    for (size_t h = std::hash<std::string_view> {}(token)&mask;; h = (h + 1) & mask) {
        const int slot = slots_[h];
        if (slot == 0)
            return -1;
        if (spellingOf(slot - 1) == token)
            return entryIds_[slot - 1];
    }
}

std::string Vocabulary::decode(const std::vector<int>& ids, int firstSpecial) const
{
    std::string raw;
    for (int id : ids)
        if (id >= 0 && id < firstSpecial && id < size())
            raw.append(bytes_, offsets_[id], offsets_[id + 1] - offsets_[id]);
    return sanitizeUtf8(raw);
}

WhisperResult<Vocabulary> Vocabulary::load(const std::string& folder)
{
    constexpr size_t limit = 64u << 20;
    // The entries point into the parsers' copies of the files' strings.
    std::vector<Entry> entries;
    auto readObject
        = [&](const simdjson::dom::object& obj, bool added, const char* file) -> WhisperResult<bool> {
        entries.reserve(entries.size() + obj.size());
        for (auto field : obj) {
            int64_t id;
            if (field.value.get(id) || !validId(id))
                return modelError(std::string("The tokenizer file ") + file + " holds an invalid token id.");
            entries.push_back({ field.key, static_cast<int>(id), added || looksSpecial(field.key) });
        }
        return true;
    };

    simdjson::dom::parser parser, addedParser;
    auto vocabText = readTextFile(folder + "/vocab.json", limit);
    if (vocabText.ok()) {
        simdjson::dom::object obj;
        if (parseJson(parser, vocabText.value()).get(obj))
            return modelError("The tokenizer file vocab.json is not a JSON object.");
        if (auto r = readObject(obj, false, "vocab.json"); !r)
            return r.error();
        auto addedText = readTextFile(folder + "/added_tokens.json", limit);
        if (addedText.ok()) {
            simdjson::dom::object a;
            if (parseJson(addedParser, addedText.value()).get(a))
                return modelError("The tokenizer file added_tokens.json is not a JSON object.");
            if (auto r = readObject(a, true, "added_tokens.json"); !r)
                return r.error();
        } else if (addedText.error().code != WhisperError::Code::modelNotFound) {
            return addedText.error();
        }
        return build(entries);
    }
    if (vocabText.error().code != WhisperError::Code::modelNotFound)
        return vocabText.error();

    auto tokText = readTextFile(folder + "/tokenizer.json", limit);
    if (!tokText) {
        if (tokText.error().code == WhisperError::Code::modelNotFound)
            return WhisperError { WhisperError::Code::modelNotFound,
                "The model folder has no tokenizer (vocab.json or tokenizer.json)." };
        return tokText.error();
    }
    simdjson::dom::object root, vocabObj;
    if (parseJson(parser, tokText.value()).get(root) || root["model"]["vocab"].get(vocabObj))
        return modelError("The tokenizer file tokenizer.json has no vocabulary.");
    if (auto r = readObject(vocabObj, false, "tokenizer.json"); !r)
        return r.error();
    simdjson::dom::array addedArr;
    if (!root["added_tokens"].get(addedArr)) {
        for (auto entry : addedArr) {
            int64_t id;
            std::string_view content;
            if (entry["id"].get(id) || entry["content"].get(content) || !validId(id))
                return modelError("The tokenizer file tokenizer.json holds an invalid added token.");
            entries.push_back({ content, static_cast<int>(id), true });
        }
    }
    return build(entries);
}

} // namespace tolvaro::whisper
