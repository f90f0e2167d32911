#pragma once

#include "platform/whisper/WhisperError.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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
    int size() const { return static_cast<int>(offsets_.size()) - 1; }

    // The text of the ids below `firstSpecial`, joined as bytes and read as UTF-8 once, so a
    // character split over several tokens comes out whole; malformed bytes become U+FFFD.
    std::string decode(const std::vector<int>& ids, int firstSpecial) const;

private:
    struct Entry {
        std::string_view token; // byte-level spelling
        int id;
        bool special;
    };
    // Later entries win where two share an id or a spelling. The tokens are held in a few flat
    // arrays: a vocabulary has some 50,000, and a node of its own for each made loading slow.
    static Vocabulary build(const std::vector<Entry>& entries);
    std::string_view spellingOf(int entry) const;

    std::string bytes_; // raw bytes of every id, one after the other
    std::vector<uint32_t> offsets_ { 0 }; // id i's bytes are [offsets_[i], offsets_[i + 1])
    std::string spellings_; // every entry's spelling, for idOf
    std::vector<uint32_t> spellingOffsets_;
    std::vector<int> entryIds_;
    std::vector<int> slots_; // open addressing by spelling: entry index + 1, 0 when free
};

// Replaces every malformed UTF-8 sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

} // namespace tolvaro::whisper
