#pragma once

#include "platform/whisper/WhisperError.h"

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvaro::whisper {

// The byte-level BPE vocabulary of a Whisper tokenizer, for decoding ids back to text. Decoding
// never needs the merges, so they are not read.
class Vocabulary {
public:
    Vocabulary() = default;

    // vocab.json with added_tokens.json, or else tokenizer.json, from a model folder.
    static WhisperResult<Vocabulary> load(const std::string& folder);
    // From token -> id maps as they appear in the files (the token strings in their byte-level
    // spelling); special tokens belong in `added`.
    static Vocabulary fromMaps(
        const std::map<std::string, int>& vocab, const std::map<std::string, int>& added);

    int idOf(std::string_view token) const;
    // One past the highest id.
    int size() const { return static_cast<int>(bytes_.size()); }

    // The text of the ids below `firstSpecial`, joined as bytes and read as UTF-8 once, so a
    // character split over several tokens comes out whole; malformed bytes become U+FFFD.
    std::string decode(const std::vector<int>& ids, int firstSpecial) const;

private:
    void add(const std::string& token, int id, bool special);
    std::vector<std::string> bytes_; // raw bytes of each id
    std::unordered_map<std::string, int> ids_;
};

// Replaces every malformed UTF-8 sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

} // namespace tolvaro::whisper
