#include "platform/whisper/SafeTensors.h"

#include "platform/whisper/Json.h"
#include "platform/whisper/Ops.h"
#include "platform/whisper/ThreadPool.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <immintrin.h>
#include <iterator>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvaro::whisper {

namespace {

// Header sizes beyond this are not a real model's header; refuse before allocating.
constexpr uint64_t maxHeaderBytes = 100ull << 20;

int dtypeSize(const std::string& dtype)
{
    static const std::map<std::string, int> sizes = { { "F64", 8 }, { "F32", 4 }, { "F16", 2 }, { "BF16", 2 },
        { "I64", 8 }, { "I32", 4 }, { "I16", 2 }, { "I8", 1 }, { "U64", 8 }, { "U32", 4 }, { "U16", 2 },
        { "U8", 1 }, { "BOOL", 1 }, { "F8_E4M3", 1 }, { "F8_E5M2", 1 } };
    auto it = sizes.find(dtype);
    return it == sizes.end() ? 0 : it->second;
}

WhisperError fileError(const std::string& path, const std::string& what)
{
    return modelError("The model file " + path + " is not valid: " + what + ".");
}

// An infinity or a NaN has every exponent bit set.
uint32_t exponentMask(DType type)
{
    return type == DType::f32 ? 0x7f800000u : type == DType::f16 ? 0x7c00u : 0x7f80u;
}

__attribute__((target("avx2"))) bool anyNonFiniteAvx2(
    const unsigned char* p, DType type, size_t bytes, size_t& done)
{
    const uint32_t m = exponentMask(type);
    const __m256i mask = type == DType::f32 ? _mm256_set1_epi32(static_cast<int>(m))
                                            : _mm256_set1_epi16(static_cast<short>(m));
    __m256i bad = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), mask);
        bad = _mm256_or_si256(
            bad, type == DType::f32 ? _mm256_cmpeq_epi32(v, mask) : _mm256_cmpeq_epi16(v, mask));
    }
    done = i;
    return !_mm256_testz_si256(bad, bad);
}

// Whether some value of the given floating-point type in bytes [0, bytes) at p is not finite.
bool anyNonFinite(const unsigned char* p, DType type, size_t bytes)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    size_t i = 0;
    if (avx2 && anyNonFiniteAvx2(p, type, bytes, i))
        return true;
    const uint32_t m = exponentMask(type);
    const size_t size = dtypeBytes(type);
    for (; i + size <= bytes; i += size) {
        uint32_t v = 0;
        std::memcpy(&v, p + i, size); // little-endian: the value's bits, as the mask expects
        if ((v & m) == m)
            return true;
    }
    return false;
}

bool readFully(int fd, unsigned char* to, size_t bytes, size_t offset)
{
    while (bytes > 0) {
        const ssize_t n = pread(fd, to, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        to += n, offset += static_cast<size_t>(n), bytes -= static_cast<size_t>(n);
    }
    return true;
}

constexpr size_t hugePage = 2u << 20;

// Anonymous memory of at least `bytes` in huge pages, or null where the system gives none (each
// small page would then cost a fault of its own, and the file's own mapping is cheaper).
unsigned char* hugePageMemory(size_t bytes, size_t& mapped)
{
    static const bool available = [] {
        std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
        const std::string modes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return !modes.empty() && modes.find("[never]") == std::string::npos;
    }();
    if (!available)
        return nullptr;
    const size_t size = (bytes + hugePage - 1) / hugePage * hugePage;
    void* raw = mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    // Aligned to a huge page, so that every one of them can be one.
    const auto r = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (r + hugePage - 1) & ~(hugePage - 1);
    if (start > r)
        munmap(raw, start - r);
    if (const uintptr_t tail = r + size + hugePage - (start + size); tail > 0)
        munmap(reinterpret_cast<void*>(start + size), tail);
    if (madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE) != 0) {
        munmap(reinterpret_cast<void*>(start), size);
        return nullptr;
    }
    mapped = size;
    return reinterpret_cast<unsigned char*>(start);
}

// Maps the pages of a range of a file mapping in one call rather than one fault at a time.
void prefault(const unsigned char* p, size_t bytes)
{
#ifdef MADV_POPULATE_READ
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    // Older kernels refuse the advice; the reading then faults the pages in.
    madvise(
        reinterpret_cast<void*>(begin), reinterpret_cast<uintptr_t>(p) + bytes - begin, MADV_POPULATE_READ);
#else
    (void)p, (void)bytes;
#endif
}

} // namespace

std::optional<DType> floatType(const std::string& dtype)
{
    if (dtype == "F32")
        return DType::f32;
    if (dtype == "F16")
        return DType::f16;
    if (dtype == "BF16")
        return DType::bf16;
    return std::nullopt;
}

size_t TensorInfo::elementCount() const
{
    size_t n = 1;
    for (auto d : shape)
        n *= static_cast<size_t>(d);
    return n;
}

float halfToFloat(uint16_t h)
{
    uint32_t sign = (h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t mant = h & 0x3ff;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else { // subnormal: renormalise
            exp = 127 - 15 + 1;
            while (!(mant & 0x400)) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3ff;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

float bfloat16ToFloat(uint16_t h)
{
    uint32_t bits = static_cast<uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t floatToBfloat16(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    if ((bits & 0x7fffffffu) > 0x7f800000u)
        return static_cast<uint16_t>((bits >> 16) | 0x40); // a quiet NaN stays a NaN
    return static_cast<uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

uint16_t floatToHalf(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t abs = bits & 0x7fffffffu;
    if (abs > 0x7f800000u)
        return sign | 0x7e00; // NaN
    if (abs >= 0x477ff000u) // rounds to beyond 65504
        return sign | 0x7c00;
    if (abs < 0x38800000u) { // below the smallest normal half: a subnormal or zero
        if (abs < 0x33000000u)
            return sign;
        const uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
        const int shift = 126 - static_cast<int>(abs >> 23); // 14..24
        const uint32_t half = mant >> shift, rest = mant & ((1u << shift) - 1), mid = 1u << (shift - 1);
        return sign | static_cast<uint16_t>(half + (rest > mid || (rest == mid && (half & 1u))));
    }
    const uint32_t rebased = abs - (112u << 23); // exponent bias 127 -> 15
    const uint32_t half = rebased >> 13, rest = rebased & 0x1fffu;
    return sign | static_cast<uint16_t>(half + (rest > 0x1000u || (rest == 0x1000u && (half & 1u))));
}

WhisperResult<std::unique_ptr<SafeTensorsFile>> SafeTensorsFile::open(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return WhisperError { WhisperError::Code::modelNotFound, "The model file " + path + " is missing." };
    struct stat st { };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fileError(path, "it is not a regular file");
    }
    std::unique_ptr<SafeTensorsFile> file(new SafeTensorsFile);
    file->path_ = path;
    file->size_ = static_cast<size_t>(st.st_size);
    if (file->size_ < 8) {
        ::close(fd);
        return fileError(path, "it is too short");
    }
    void* m = mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    const int mapError = errno;
    file->fd_ = fd;
    if (m == MAP_FAILED && mapError == ENOMEM)
        return WhisperError { WhisperError::Code::outOfMemory,
            "There is not enough memory to map the model file " + path + "." };
    if (m == MAP_FAILED)
        return fileError(path, "it cannot be mapped into memory");
    file->map_ = static_cast<const unsigned char*>(m);
    file->region_ = m;
    file->regionSize_ = file->size_;

    uint64_t headerLen = 0;
    for (int i = 7; i >= 0; --i)
        headerLen = (headerLen << 8) | file->map_[i];
    if (headerLen > maxHeaderBytes || headerLen > file->size_ - 8)
        return fileError(path, "its header length points outside the file");
    file->dataStart_ = 8 + headerLen;
    const size_t dataSize = file->size_ - file->dataStart_;

    simdjson::dom::parser parser;
    simdjson::dom::object root;
    if (parseJson(parser, std::string_view(reinterpret_cast<const char*>(file->map_ + 8), headerLen))
            .get(root))
        return fileError(path, "its header is not a JSON object");

    std::vector<const TensorInfo*> order;
    for (auto field : root) {
        if (field.key == "__metadata__")
            continue;
        TensorInfo info;
        std::string_view dtype;
        simdjson::dom::array shape, offsets;
        if (field.value["dtype"].get(dtype) || field.value["shape"].get(shape)
            || field.value["data_offsets"].get(offsets) || offsets.size() != 2)
            return fileError(path, "the entry of " + std::string(field.key) + " is incomplete");
        info.dtype = std::string(dtype);
        const int elemSize = dtypeSize(info.dtype);
        if (elemSize == 0)
            return fileError(path, "the type " + info.dtype + " is unknown");
        size_t count = 1;
        for (auto d : shape) {
            uint64_t dim;
            if (d.get(dim) || dim > (1ull << 40))
                return fileError(path, "a shape holds an invalid dimension");
            if (dim != 0 && count > (1ull << 40) / dim)
                return fileError(path, "a shape is too large");
            count *= dim;
            info.shape.push_back(static_cast<int64_t>(dim));
        }
        uint64_t b, e;
        if (offsets.at(0).get(b) || offsets.at(1).get(e) || b > e || e > dataSize)
            return fileError(path, "the data of " + std::string(field.key) + " lies outside the file");
        if (e - b != count * static_cast<size_t>(elemSize))
            return fileError(
                path, "the byte length of " + std::string(field.key) + " does not match its shape");
        info.begin = b;
        info.end = e;
        auto [it, inserted] = file->tensors_.emplace(std::string(field.key), std::move(info));
        if (!inserted)
            return fileError(path, "a tensor name appears twice");
        order.push_back(&it->second);
    }
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->begin < b->begin; });
    size_t cursor = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i]->begin != cursor)
            return fileError(path, "its tensors overlap or leave gaps");
        cursor = order[i]->end;
        const_cast<TensorInfo*>(order[i])->ordinal = i;
    }
    if (cursor != dataSize)
        return fileError(path, "its data section does not end where the last tensor ends");
    return file;
}

SafeTensorsFile::~SafeTensorsFile()
{
    release();
}

void SafeTensorsFile::release()
{
    if (region_)
        munmap(region_, regionSize_);
    region_ = nullptr;
    map_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

WhisperResult<bool> SafeTensorsFile::readIn(ThreadPool& pool, std::stop_token stop)
{
    if (fd_ < 0) // read in already
        return true;
    std::vector<const TensorInfo*> order(tensors_.size());
    for (const auto& [name, info] : tensors_)
        order[info.ordinal] = &info;
    nonFinite_ = std::make_unique<std::atomic<bool>[]>(order.size());
    size_t copySize = 0;
    unsigned char* copy = hugePageMemory(size_, copySize);
    const unsigned char* bytes = copy ? copy : map_;

    // Checks the values that lie wholly inside [lo, hi) of the data section; a value across the
    // edge of two slices is checked once both are in.
    auto check = [&](size_t lo, size_t hi) {
        auto it = std::upper_bound(
            order.begin(), order.end(), lo, [](size_t at, const TensorInfo* t) { return at < t->end; });
        for (; it != order.end() && (*it)->begin < hi; ++it) {
            const TensorInfo& t = **it;
            const auto type = floatType(t.dtype);
            if (!type)
                continue;
            const size_t size = dtypeBytes(*type);
            const size_t first = t.begin + (std::max(lo, t.begin) - t.begin + size - 1) / size * size;
            const size_t last = t.begin + (std::min(hi, t.end) - t.begin) / size * size;
            if (last > first && anyNonFinite(bytes + dataStart_ + first, *type, last - first))
                nonFinite_[t.ordinal].store(true, std::memory_order_relaxed);
        }
    };

    constexpr size_t slice = hugePage;
    const size_t slices = (size_ + slice - 1) / slice;
    std::atomic<bool> unreadable { false };
    {
        ThreadPool::Stop stopping(stop);
        pool.parallelFor(static_cast<int>(slices), [&](int k) {
            const size_t at = size_t(k) * slice, n = std::min(slice, size_ - at);
            if (copy) {
                if (!readFully(fd_, copy + at, n, at)) {
                    unreadable.store(true, std::memory_order_relaxed);
                    return;
                }
            } else {
                prefault(map_ + at, n);
            }
            const size_t lo = std::max(at, dataStart_) - dataStart_,
                         hi = std::max(at + n, dataStart_) - dataStart_;
            if (hi > lo)
                check(lo, hi);
        });
    }
    if (stop.stop_requested() || unreadable.load()) {
        if (copy)
            munmap(copy, copySize);
        nonFinite_.reset();
        if (stop.stop_requested())
            return cancelledError("Loading the Whisper model was stopped.");
        return fileError(path_, "it could not be read");
    }
    for (size_t k = 1; k < slices; ++k) {
        const size_t at = k * slice;
        if (at > dataStart_)
            check(at - dataStart_ - std::min<size_t>(at - dataStart_, 8), at - dataStart_ + 8);
    }
    if (copy) {
        mprotect(copy, copySize, PROT_READ);
        munmap(region_, regionSize_);
        region_ = copy;
        regionSize_ = copySize;
        map_ = copy;
    }
    ::close(fd_);
    fd_ = -1;
    return true;
}

WhisperResult<std::vector<float>> SafeTensorsFile::readFloats(const std::string& name) const
{
    auto it = tensors_.find(name);
    if (it == tensors_.end())
        return fileError(path_, "the tensor " + name + " is missing");
    const TensorInfo& t = it->second;
    const unsigned char* p = map_ + dataStart_ + t.begin;
    const size_t n = t.elementCount();
    const auto type = floatType(t.dtype);
    if (!type)
        return fileError(path_, "the tensor " + name + " has the unsupported type " + t.dtype);
    std::vector<float> out(n);
    toFloat(p, *type, n, out.data());
    return out;
}

} // namespace tolvaro::whisper
