#include "platform/whisper/Vocabulary.h"

#include "platform/whisper/ModelConfig.h"

#include "platform/whisper/Json.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <deque>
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

void appendUtf8(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A reader of JSON objects whose values are integers ({"token": id, ...}), as vocab.json and
// added_tokens.json hold. It builds no document: a vocabulary has tens of thousands of members,
// and a general parser's working memory made up most of the time its loading took.
class IdObjectReader {
public:
    enum class Result { ok, notObject, badId };

    IdObjectReader(std::string_view text, std::deque<std::string>& decoded)
        : s_(text)
        , decoded_(decoded)
    {
    }

    // Calls member(token, id) for each member in the file's order. Tokens without escapes point
    // into the text, the others into `decoded`.
    template <class Member> Result read(Member&& member)
    {
        if (!eat('{'))
            return Result::notObject;
        if (!eat('}')) {
            do {
                std::string_view key;
                if (!string(key) || !eat(':'))
                    return Result::notObject;
                int64_t id;
                if (!integer(id) || !validId(id))
                    return Result::badId;
                member(key, static_cast<int>(id));
            } while (eat(','));
            if (!eat('}'))
                return Result::notObject;
        }
        space();
        return i_ == s_.size() ? Result::ok : Result::notObject;
    }

private:
    void space()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    bool eat(char c)
    {
        space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    int hex4(size_t at) const
    {
        if (at + 4 > s_.size())
            return -1;
        int v = 0;
        for (size_t k = at; k < at + 4; ++k) {
            const char c = s_[k];
            const int d = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'         ? c - 'a' + 10
                : c >= 'A' && c <= 'F'         ? c - 'A' + 10
                                               : -1;
            if (d < 0)
                return -1;
            v = v * 16 + d;
        }
        return v;
    }

    bool string(std::string_view& out)
    {
        if (!eat('"'))
            return false;
        const size_t begin = i_;
        size_t j = begin;
        while (j < s_.size() && s_[j] != '"' && s_[j] != '\\' && static_cast<unsigned char>(s_[j]) >= 0x20)
            ++j;
        if (j < s_.size() && s_[j] == '"') {
            out = s_.substr(begin, j - begin);
            i_ = j + 1;
            return true;
        }
        std::string text(s_.substr(begin, j - begin));
        for (;;) {
            if (j >= s_.size() || static_cast<unsigned char>(s_[j]) < 0x20)
                return false;
            const char c = s_[j];
            if (c == '"')
                break;
            if (c != '\\') {
                text.push_back(c);
                ++j;
                continue;
            }
            if (++j >= s_.size())
                return false;
            const char e = s_[j++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                text.push_back(e);
                break;
            case 'b':
                text.push_back('\b');
                break;
            case 'f':
                text.push_back('\f');
                break;
            case 'n':
                text.push_back('\n');
                break;
            case 'r':
                text.push_back('\r');
                break;
            case 't':
                text.push_back('\t');
                break;
            case 'u': {
                const int unit = hex4(j);
                if (unit < 0)
                    return false;
                j += 4;
                char32_t cp = static_cast<char32_t>(unit);
                if (unit >= 0xD800 && unit <= 0xDBFF) { // a pair's first half: the second must follow
                    const int low = j + 1 < s_.size() && s_[j] == '\\' && s_[j + 1] == 'u' ? hex4(j + 2) : -1;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return false;
                    cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10)
                        + (static_cast<char32_t>(low) - 0xDC00);
                    j += 6;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return false;
                }
                appendUtf8(cp, text);
                break;
            }
            default:
                return false;
            }
        }
        i_ = j + 1;
        decoded_.push_back(std::move(text));
        out = decoded_.back();
        return true;
    }

    // An integer; anything else (a fraction, a string, nothing) is not one.
    bool integer(int64_t& out)
    {
        space();
        const bool negative = i_ < s_.size() && s_[i_] == '-';
        if (negative)
            ++i_;
        const size_t first = i_;
        int64_t v = 0;
        for (; i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; ++i_)
            v = std::min<int64_t>(v * 10 + (s_[i_] - '0'), int64_t(1) << 40); // beyond any valid id
        if (i_ == first || (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')))
            return false;
        out = negative ? -v : v;
        return true;
    }

    std::string_view s_;
    std::deque<std::string>& decoded_;
    size_t i_ = 0;
};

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
    // The entries point into the files' texts, the decoded tokens and the parser's strings.
    std::vector<Entry> entries;
    std::deque<std::string> decoded;
    auto readIds = [&](const std::string& text, bool added, const char* file) -> WhisperResult<bool> {
        switch (IdObjectReader(text, decoded).read([&](std::string_view token, int id) {
            entries.push_back({ token, id, added || looksSpecial(token) });
        })) {
        case IdObjectReader::Result::ok:
            return true;
        case IdObjectReader::Result::badId:
            return modelError(std::string("The tokenizer file ") + file + " holds an invalid token id.");
        case IdObjectReader::Result::notObject:
            break;
        }
        return modelError(std::string("The tokenizer file ") + file + " is not a JSON object.");
    };

    auto vocabText = readTextFile(folder + "/vocab.json", limit);
    if (vocabText.ok()) {
        // About one member per 15 bytes in real files.
        entries.reserve(vocabText.value().size() / 12);
        if (auto r = readIds(vocabText.value(), false, "vocab.json"); !r)
            return r.error();
        auto addedText = readTextFile(folder + "/added_tokens.json", limit);
        if (addedText.ok()) {
            if (auto r = readIds(addedText.value(), true, "added_tokens.json"); !r)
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
    simdjson::dom::parser parser;
    simdjson::dom::object root, vocabObj;
    if (parseJson(parser, tokText.value()).get(root) || root["model"]["vocab"].get(vocabObj))
        return modelError("The tokenizer file tokenizer.json has no vocabulary.");
    entries.reserve(vocabObj.size());
    for (auto field : vocabObj) {
        int64_t id;
        if (field.value.get(id) || !validId(id))
            return modelError("The tokenizer file tokenizer.json holds an invalid token id.");
        entries.push_back({ field.key, static_cast<int>(id), looksSpecial(field.key) });
    }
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
