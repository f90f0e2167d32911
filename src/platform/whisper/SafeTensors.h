#pragma once

#include "platform/whisper/Ops.h"
#include "platform/whisper/WhisperError.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvaro::whisper {

class ThreadPool;

struct TensorInfo {
    std::string dtype;
    std::vector<int64_t> shape;
    size_t begin = 0; // byte offsets into the data section
    size_t end = 0;
    size_t ordinal = 0; // place in the file's order

    size_t elementCount() const;
};

// A read-only .safetensors file whose header has been checked against the file: every tensor
// lies inside the data section, the tensors tile it without gaps or overlaps, and each byte
// length matches its shape and type. It is memory-mapped when opened; readIn() brings it into
// memory and looks at every value.
class SafeTensorsFile {
public:
    static WhisperResult<std::unique_ptr<SafeTensorsFile>> open(const std::string& path);

    // Reads the whole file on the pool's threads and notes which floating-point tensors hold a
    // value that is not finite. Where the system gives huge pages the file is copied into them:
    // touching the pages of a mapping one by one costs several times more than the reading. A
    // stop request ends it early with a cancelled error; the file is then still usable.
    WhisperResult<bool> readIn(ThreadPool& pool, std::stop_token stop = {});
    // After readIn(): whether the tensor holds an infinity or a NaN.
    bool holdsNonFinite(const TensorInfo& tensor) const
    {
        return nonFinite_ && nonFinite_[tensor.ordinal].load(std::memory_order_relaxed);
    }
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    const std::string& path() const { return path_; }
    const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }

    // Converts one tensor of type F32, F16 or BF16 to 32-bit floats.
    WhisperResult<std::vector<float>> readFloats(const std::string& name) const;

    // Where a tensor's bytes lie in memory (little-endian, aligned as the file has them); moved by
    // readIn().
    const unsigned char* data(const TensorInfo& tensor) const { return map_ + dataStart_ + tensor.begin; }
    // Bytes of all the file's tensors.
    size_t dataBytes() const { return size_ - dataStart_; }

private:
    SafeTensorsFile() = default;
    void release();
    std::string path_;
    int fd_ = -1;
    const unsigned char* map_ = nullptr; // the file's bytes, mapped or copied
    size_t size_ = 0;
    void* region_ = nullptr; // what to unmap: the file mapping or the copy
    size_t regionSize_ = 0;
    size_t dataStart_ = 0;
    std::map<std::string, TensorInfo> tensors_;
    std::unique_ptr<std::atomic<bool>[]> nonFinite_; // by ordinal, once read in
};

// The type of a tensor of type F32, F16 or BF16; nothing for any other.
std::optional<DType> floatType(const std::string& dtype);

float halfToFloat(uint16_t h);
float bfloat16ToFloat(uint16_t h);
// Rounded to nearest, ties to even.
uint16_t floatToHalf(float f);
uint16_t floatToBfloat16(float f);

} // namespace tolvaro::whisper
