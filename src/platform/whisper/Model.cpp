#include "platform/whisper/Model.h"

#include "platform/whisper/LogMel.h"
#include "platform/whisper/SafeTensors.h"

#include "platform/whisper/Json.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <random>

namespace tolvaro::whisper {

namespace {

constexpr bool littleEndian = std::endian::native == std::endian::little;

std::string gigabytes(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

// Finds tensors by name across the model's file or shards, with or without the "model." prefix
// that the full conditional-generation checkpoints carry. Matrices are used in place in the
// files' bytes; a tensor that holds values that are not finite is refused when it is used.
class TensorReader {
public:
    TensorReader(ModelWeights& weights, std::stop_token stop)
        : weights_(weights)
        , stop_(std::move(stop))
    {
    }

    WhisperResult<bool> open(const std::string& folder)
    {
        auto index = readTextFile(folder + "/model.safetensors.index.json", 16u << 20);
        if (!index.ok() && index.error().code != WhisperError::Code::modelNotFound)
            return index.error();
        if (!index.ok()) {
            auto file = SafeTensorsFile::open(folder + "/model.safetensors");
            if (!file) {
                if (file.error().code == WhisperError::Code::modelNotFound)
                    return WhisperError {
                        WhisperError::Code::modelNotFound,
                        "The model folder has no model.safetensors file (PyTorch pickle files are not read)."
                    };
                return file.error();
            }
            for (const auto& [name, info] : file.value()->tensors())
                where_[name] = file.value().get();
            keep(std::move(file.value()));
            return true;
        }
        simdjson::dom::parser parser;
        simdjson::dom::object map;
        if (parseJson(parser, index.value())["weight_map"].get(map))
            return modelError("The model's model.safetensors.index.json has no weight map.");
        std::map<std::string, SafeTensorsFile*> opened;
        for (auto field : map) {
            std::string_view shard;
            if (field.value.get(shard))
                return modelError("The model's weight map holds an entry that is not a file name.");
            // Shard names come from a downloaded file: only plain names inside the folder.
            if (shard.empty() || shard.find('/') != std::string_view::npos || shard == "." || shard == ".."
                || !shard.ends_with(".safetensors"))
                return modelError("The model's weight map names an unsafe shard file.");
            auto it = opened.find(std::string(shard));
            if (it == opened.end()) {
                auto file = SafeTensorsFile::open(folder + "/" + std::string(shard));
                if (!file)
                    return file.error();
                it = opened.emplace(std::string(shard), file.value().get()).first;
                keep(std::move(file.value()));
            }
            if (!it->second->tensors().count(std::string(field.key)))
                return modelError("The shard " + std::string(shard) + " lacks the tensor "
                    + std::string(field.key) + " that the weight map places there.");
            where_[std::string(field.key)] = it->second;
        }
        return true;
    }

    // The type of a tensor as the file declares it, without reading it.
    std::optional<DType> typeOf(const std::string& name) const
    {
        const std::string* key = nullptr;
        const SafeTensorsFile* file = find(name, &key);
        return file ? floatType(file->tensors().at(*key).dtype) : std::nullopt;
    }

    bool has(const std::string& name) const { return find(name) != nullptr; }

    // The tensor's bytes, checked for shape and (after readIn()) finite values.
    struct View {
        const unsigned char* data;
        DType type;
        size_t count;
    };

    WhisperResult<View> view(const std::string& name, const std::vector<int64_t>& shape) const
    {
        if (stop_.stop_requested())
            return cancelledError("Loading the Whisper model was stopped.");
        const std::string* key = nullptr;
        const SafeTensorsFile* file = find(name, &key);
        if (!file)
            return modelError("The model lacks the tensor " + name + ".");
        const TensorInfo& info = file->tensors().at(*key);
        if (info.shape != shape) {
            std::string want;
            for (auto d : shape) {
                if (!want.empty())
                    want += 'x';
                want += std::to_string(d);
            }
            return modelError(
                "The tensor " + name + " does not have the shape " + want + " that config.json implies.");
        }
        const auto type = floatType(info.dtype);
        if (!type)
            return modelError("The tensor " + name + " has the unsupported type " + info.dtype + ".");
        if (file->holdsNonFinite(info))
            return modelError("The model's tensor " + name
                + " holds values that are not finite numbers; the file is damaged.");
        return View { file->data(info), *type, info.elementCount() };
    }

    // Reads the files in and looks at every value, before any tensor is viewed.
    WhisperResult<bool> readIn(ThreadPool& pool)
    {
        for (SafeTensorsFile* file : files_)
            if (auto read = file->readIn(pool, stop_); !read)
                return read.error();
        return true;
    }

    WhisperResult<std::vector<float>> floats(const std::string& name, const std::vector<int64_t>& shape) const
    {
        auto v = view(name, shape);
        if (!v)
            return v.error();
        std::vector<float> out(v->count);
        toFloat(v->data, v->type, v->count, out.data());
        return out;
    }

    // The matrix in place, or copied where the file's layout does not allow that.
    WhisperResult<WeightRows> rows(const std::string& name, int out, int in) const
    {
        return rows(name, { out, in }, out);
    }

    WhisperResult<WeightRows> rows(const std::string& name, const std::vector<int64_t>& shape, int out) const
    {
        auto v = view(name, shape);
        if (!v)
            return v.error();
        const size_t size = dtypeBytes(v->type);
        if (littleEndian && reinterpret_cast<uintptr_t>(v->data) % size == 0)
            return WeightRows { v->data, v->type, out };
        // Misaligned in the file (or a big-endian machine): a copy of our own, as 32-bit floats.
        std::shared_ptr<float[]> copy(new float[v->count]);
        toFloat(v->data, v->type, v->count, copy.get());
        weights_.storage.push_back(copy);
        return WeightRows { copy.get(), DType::f32, out };
    }

private:
    void keep(std::unique_ptr<SafeTensorsFile> file)
    {
        files_.push_back(file.get());
        weights_.storage.push_back(std::shared_ptr<const void>(std::move(file)));
    }

    const SafeTensorsFile* find(const std::string& name, const std::string** key = nullptr) const
    {
        for (const std::string& candidate : { name, "model." + name }) {
            auto it = where_.find(candidate);
            if (it != where_.end()) {
                if (key)
                    *key = &it->first;
                return it->second;
            }
        }
        return nullptr;
    }
    ModelWeights& weights_;
    std::stop_token stop_;
    std::map<std::string, SafeTensorsFile*> where_;
    std::vector<SafeTensorsFile*> files_;
};

#define TRY_ASSIGN(target, expr)                                                                             \
    do {                                                                                                     \
        auto r_ = (expr);                                                                                    \
        if (!r_)                                                                                             \
            return r_.error();                                                                               \
        target = std::move(r_.value());                                                                      \
    } while (0)

#define TRY(expr)                                                                                            \
    do {                                                                                                     \
        auto r_ = (expr);                                                                                    \
        if (!r_)                                                                                             \
            return r_.error();                                                                               \
    } while (0)

WhisperResult<bool> readNorm(const TensorReader& reader, const std::string& name, int d, Norm& n)
{
    TRY_ASSIGN(n.g, reader.floats(name + ".weight", { d }));
    TRY_ASSIGN(n.b, reader.floats(name + ".bias", { d }));
    return true;
}

// Reads projections that share their input as one layer of stacked parts; a missing bias
// counts as zero.
WhisperResult<bool> readStacked(const TensorReader& reader, const std::vector<std::string>& names,
    const std::vector<bool>& biases, int out, int in, Linear& l)
{
    l = Linear {};
    l.in = in;
    for (size_t i = 0; i < names.size(); ++i) {
        WeightRows part;
        TRY_ASSIGN(part, reader.rows(names[i] + ".weight", out, in));
        l.parts.push_back(part);
        if (biases[i]) {
            std::vector<float> b;
            TRY_ASSIGN(b, reader.floats(names[i] + ".bias", { out }));
            l.b.insert(l.b.end(), b.begin(), b.end());
        } else {
            l.b.insert(l.b.end(), out, 0.0f);
        }
        l.out += out;
    }
    return true;
}

WhisperResult<bool> readLinear(
    const TensorReader& reader, const std::string& name, int out, int in, Linear& l)
{
    return readStacked(reader, { name }, { true }, out, in, l);
}

WhisperResult<bool> readAttention(
    const TensorReader& reader, const std::string& name, int d, Linear& qkv, Linear& out)
{
    TRY(readStacked(
        reader, { name + ".q_proj", name + ".k_proj", name + ".v_proj" }, { true, false, true }, d, d, qkv));
    TRY(readLinear(reader, name + ".out_proj", d, d, out));
    return true;
}

WhisperResult<bool> readMlp(const TensorReader& reader, const std::string& layer, int d, int ffn, Norm& norm,
    Linear& fc1, Linear& fc2)
{
    TRY(readNorm(reader, layer + ".final_layer_norm", d, norm));
    TRY(readLinear(reader, layer + ".fc1", ffn, d, fc1));
    TRY(readLinear(reader, layer + ".fc2", d, ffn, fc2));
    return true;
}

WhisperResult<bool> readConv(const TensorReader& reader, const std::string& name, int out, int in, Linear& l)
{
    l = Linear {};
    WeightRows part;
    TRY_ASSIGN(part, reader.rows(name + ".weight", { out, in, 3 }, out));
    l.parts.push_back(part);
    TRY_ASSIGN(l.b, reader.floats(name + ".bias", { out }));
    l.in = in * 3;
    l.out = out;
    return true;
}

bool sameBytes(const WeightRows& a, const WeightRows& b, size_t count)
{
    return a.type == b.type && std::memcmp(a.data, b.data, count * dtypeBytes(a.type)) == 0;
}

} // namespace

uint64_t weightBytes(const ModelDimensions& D, DType type, bool separateProjection)
{
    const uint64_t d = D.dModel, eL = D.encoderLayers, dL = D.decoderLayers;
    const uint64_t matrices = d * D.nMels * 3 + d * d * 3 + eL * (4 * d * d + 2 * d * D.encoderFfn)
        + dL * (8 * d * d + 2 * d * D.decoderFfn) + uint64_t(D.nVocab) * d * (separateProjection ? 2 : 1);
    // Norms, biases and positions: 32-bit copies beside the file's own.
    const uint64_t vectors = uint64_t(D.nAudioCtx) * d + uint64_t(D.nTextCtx) * d
        + eL * (9 * d + D.encoderFfn) + dL * (15 * d + D.decoderFfn) + 6 * d;
    return matrices * dtypeBytes(type) + vectors * (4 + dtypeBytes(type));
}

uint64_t workingBytes(const ModelDimensions& D)
{
    const uint64_t d = D.dModel, T = D.nAudioCtx, T1 = melFrames, L = D.decoderLayers;
    const uint64_t ffn = std::max(D.encoderFfn, D.decoderFfn);
    // Encoder: unfolded convolution input, conv1 output, the residual stream, its norm, the
    // stacked projections, attention output and the feed-forward layer; the 16-bit weights of
    // the largest layer as 32-bit floats; the attention scores of every thread.
    const uint64_t encoder = std::max(T1 * D.nMels * 3, T * d * 3) + T1 * d + 3 * T * d + 3 * T * d + T * ffn
        + ffn * d + 8 * 128 * T;
    // Decoder: the audio keys and values, the self-attention cache, a prompt's activations and
    // logits.
    const uint64_t decoder = L * T * 2 * d + 2 * L * D.nTextCtx * d + 8 * 4 * (d + ffn) + 4ull * D.nVocab;
    const uint64_t mel = uint64_t(D.nMels) * T1 * 2;
    return 4 * (encoder + decoder + mel);
}

std::optional<uint64_t> availableMemory()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemAvailable:")
            return value * 1024;
    }
    return std::nullopt;
}

WhisperResult<ModelWeights> loadWeights(
    const std::string& folder, const ModelDimensions& dims, ThreadPool& pool, std::stop_token stop)
{
    ModelWeights w;
    TensorReader reader(w, stop);
    TRY(reader.open(folder));
    // Before anything is read: the weights stay in memory as the files hold them, and one
    // transcription needs its working memory on top.
    const uint64_t needed
        = weightBytes(dims, reader.typeOf("decoder.embed_tokens.weight").value_or(DType::f32),
              reader.has("proj_out.weight"))
        + workingBytes(dims);
    if (const auto available = availableMemory(); available && needed > *available)
        return WhisperError { WhisperError::Code::outOfMemory,
            "This Whisper model needs about " + gigabytes(needed) + " of memory, but only "
                + gigabytes(*available) + " is available. Close other programs or choose a smaller model." };

    TRY(reader.readIn(pool));

    w.dims = dims;
    const int d = dims.dModel;
    TRY(readConv(reader, "encoder.conv1", d, dims.nMels, w.conv1));
    TRY(readConv(reader, "encoder.conv2", d, d, w.conv2));
    TRY_ASSIGN(w.encoderPositions, reader.floats("encoder.embed_positions.weight", { dims.nAudioCtx, d }));
    w.encoder.resize(dims.encoderLayers);
    for (int i = 0; i < dims.encoderLayers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i);
        auto& L = w.encoder[i];
        TRY(readNorm(reader, p + ".self_attn_layer_norm", d, L.attnNorm));
        TRY(readAttention(reader, p + ".self_attn", d, L.qkv, L.attnOut));
        TRY(readMlp(reader, p, d, dims.encoderFfn, L.mlpNorm, L.fc1, L.fc2));
    }
    TRY(readNorm(reader, "encoder.layer_norm", d, w.encoderNorm));

    WeightRows embedding;
    TRY_ASSIGN(embedding, reader.rows("decoder.embed_tokens.weight", dims.nVocab, d));
    w.cacheType = reader.typeOf("decoder.embed_tokens.weight").value_or(DType::f32);
    w.vocabProjection = Linear { { embedding }, {}, d, dims.nVocab };
    if (reader.has("proj_out.weight")) {
        WeightRows proj;
        TRY_ASSIGN(proj, reader.rows("proj_out.weight", dims.nVocab, d));
        if (!sameBytes(proj, embedding, size_t(dims.nVocab) * d)) {
            w.tokenEmbedding = w.vocabProjection;
            w.vocabProjection.parts = { proj };
        }
    }
    TRY_ASSIGN(w.decoderPositions, reader.floats("decoder.embed_positions.weight", { dims.nTextCtx, d }));
    w.decoder.resize(dims.decoderLayers);
    for (int i = 0; i < dims.decoderLayers; ++i) {
        const std::string p = "decoder.layers." + std::to_string(i);
        auto& L = w.decoder[i];
        TRY(readNorm(reader, p + ".self_attn_layer_norm", d, L.attnNorm));
        TRY(readAttention(reader, p + ".self_attn", d, L.qkv, L.attnOut));
        TRY(readNorm(reader, p + ".encoder_attn_layer_norm", d, L.crossNorm));
        TRY(readLinear(reader, p + ".encoder_attn.q_proj", d, d, L.crossQuery));
        TRY(readStacked(reader, { p + ".encoder_attn.k_proj", p + ".encoder_attn.v_proj" }, { false, true },
            d, d, L.crossKv));
        TRY(readLinear(reader, p + ".encoder_attn.out_proj", d, d, L.crossOut));
        TRY(readMlp(reader, p, d, dims.decoderFfn, L.mlpNorm, L.fc1, L.fc2));
    }
    TRY(readNorm(reader, "decoder.layer_norm", d, w.decoderNorm));
    return w;
}

ModelWeights randomWeights(const ModelDimensions& dims, uint32_t seed, DType type)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    ModelWeights w;
    w.cacheType = type;
    auto fill = [&](size_t n) {
        std::vector<float> v(n);
        for (auto& x : v)
            x = normal(rng);
        return v;
    };
    auto matrix = [&](int out, int in) {
        const size_t n = size_t(out) * in;
        std::shared_ptr<unsigned char[]> bytes(new unsigned char[n * dtypeBytes(type)]);
        for (size_t i = 0; i < n; ++i) {
            const float v = normal(rng);
            if (type == DType::f32) {
                std::memcpy(bytes.get() + 4 * i, &v, 4);
            } else {
                const uint16_t h = type == DType::f16 ? floatToHalf(v) : floatToBfloat16(v);
                std::memcpy(bytes.get() + 2 * i, &h, 2);
            }
        }
        w.storage.push_back(bytes);
        return WeightRows { bytes.get(), type, out };
    };
    auto lin = [&](int out, int in, int parts = 1) {
        Linear l { {}, fill(size_t(out) * parts), in, out * parts };
        for (int p = 0; p < parts; ++p)
            l.parts.push_back(matrix(out, in));
        return l;
    };
    auto norm = [&](int n) { return Norm { std::vector<float>(n, 1.0f), std::vector<float>(n, 0.0f) }; };
    const int d = dims.dModel;
    w.dims = dims;
    w.conv1 = lin(d, dims.nMels * 3);
    w.conv2 = lin(d, d * 3);
    w.encoderPositions = fill(size_t(dims.nAudioCtx) * d);
    for (int i = 0; i < dims.encoderLayers; ++i)
        w.encoder.push_back(
            { norm(d), lin(d, d, 3), lin(d, d), norm(d), lin(dims.encoderFfn, d), lin(d, dims.encoderFfn) });
    w.encoderNorm = norm(d);
    w.vocabProjection = Linear { { matrix(dims.nVocab, d) }, {}, d, dims.nVocab };
    w.decoderPositions = fill(size_t(dims.nTextCtx) * d);
    for (int i = 0; i < dims.decoderLayers; ++i)
        w.decoder.push_back({ norm(d), lin(d, d, 3), lin(d, d), norm(d), lin(d, d), lin(d, d, 2), lin(d, d),
            norm(d), lin(dims.decoderFfn, d), lin(d, dims.decoderFfn) });
    w.decoderNorm = norm(d);
    return w;
}

Model::Model(ModelWeights weights, int threads)
    : w_(std::move(weights))
{
    // Models share their workers: the two engines of a session each load a model, and two pools
    // of a core's worth of threads would fight over the cores whenever both transcribe.
    pool_ = ThreadPool::shared(std::max(1, threads));
}

float* Workspace::buffer(size_t slot, size_t count)
{
    if (slots_.size() <= slot)
        slots_.resize(slot + 1);
    if (slots_[slot].size() < count)
        slots_[slot].resize(count);
    return slots_[slot].data();
}

WorkspacePool::Lease::~Lease()
{
    // A workspace given up while an exception unwinds (an allocation failed) is dropped, not
    // kept: it may have grown most of the way to what the failed call needed, and holding that
    // would starve the calls that still fit.
    if (pool_ && ws_ && std::uncaught_exceptions() == 0) {
        std::lock_guard lock(pool_->mutex_);
        pool_->free_.push_back(std::move(ws_));
    }
}

WorkspacePool::Lease WorkspacePool::acquire()
{
    std::lock_guard lock(mutex_);
    if (free_.empty())
        return Lease(this, std::make_unique<Workspace>());
    auto ws = std::move(free_.back());
    free_.pop_back();
    return Lease(this, std::move(ws));
}

std::vector<float> Model::encode(const std::vector<float>& mel) const
{
    auto lease = workspaces_.acquire();
    const float* out = encode(mel, *lease);
    return std::vector<float>(out, out + size_t(w_.dims.nAudioCtx) * w_.dims.dModel);
}

const float* Model::encode(const std::vector<float>& mel, Workspace& ws) const
{
    const auto& D = w_.dims;
    const int d = D.dModel, T1 = melFrames, T = D.nAudioCtx, nm = D.nMels;
    ThreadPool& pool = *pool_;
    enum Slot { colsSlot, h1Slot, xSlot, hSlot, qkvSlot, attnSlot, ffSlot };

    // conv1 (kernel 3, padding 1) as a matrix product over unfolded input columns.
    float* cols = ws.buffer(colsSlot, std::max(size_t(T1) * nm * 3, size_t(T) * d * 3));
    pool.parallelFor(nm, [&](int c) {
        const float* src = mel.data() + size_t(c) * T1;
        for (int t = 0; t < T1; ++t)
            for (int k = 0; k < 3; ++k) {
                const int s = t + k - 1;
                cols[size_t(t) * nm * 3 + c * 3 + k] = (s >= 0 && s < T1) ? src[s] : 0.0f;
            }
    });
    float* h1 = ws.buffer(h1Slot, size_t(T1) * d);
    linear(pool, cols, T1, w_.conv1, h1, false, Activation::gelu);

    // conv2 (kernel 3, stride 2, padding 1).
    constexpr int band = 50;
    pool.parallelFor(T / band, [&](int b) {
        for (int t = b * band; t < (b + 1) * band; ++t)
            for (int k = 0; k < 3; ++k) {
                const int s = 2 * t + k - 1;
                float* dst = cols + size_t(t) * d * 3 + k;
                const float* src = h1 + size_t(s) * d;
                const bool inside = s >= 0 && s < T1;
                for (int c = 0; c < d; ++c)
                    dst[c * 3] = inside ? src[c] : 0.0f;
            }
    });
    float* x = ws.buffer(xSlot, size_t(T) * d);
    linear(pool, cols, T, w_.conv2, x, false, Activation::gelu);
    for (size_t i = 0; i < size_t(T) * d; ++i)
        x[i] += w_.encoderPositions[i];

    const int heads = D.encoderHeads, hd = d / heads;
    float* h = ws.buffer(hSlot, size_t(T) * d);
    float* qkv = ws.buffer(qkvSlot, size_t(T) * 3 * d);
    float* attn = ws.buffer(attnSlot, size_t(T) * d);
    float* ff = ws.buffer(ffSlot, size_t(T) * D.encoderFfn);
    for (const auto& L : w_.encoder) {
        if (ThreadPool::stopRequested())
            return x;
        layerNorm(pool, x, T, d, L.attnNorm, h);
        linear(pool, h, T, L.qkv, qkv);
        attention(pool, qkv, 3 * d, qkv + d, 3 * d, qkv + 2 * d, 3 * d, attn, d, T, T, heads, hd);
        linear(pool, attn, T, L.attnOut, x, true);
        layerNorm(pool, x, T, d, L.mlpNorm, h);
        linear(pool, h, T, L.fc1, ff, false, Activation::gelu);
        linear(pool, ff, T, L.fc2, x, true);
    }
    layerNorm(pool, x, T, d, w_.encoderNorm, x);
    return x;
}

DecoderState::DecoderState(const Model& model, const float* encoderOutput)
    : model_(model)
    , lease_(model.workspaces().acquire())
{
    const auto& D = model.dims();
    const size_t layers = model.weights().decoder.size();
    const int T = D.nAudioCtx, d = D.dModel, heads = D.decoderHeads, hd = d / heads;
    // The audio keys and values head by head ([2][heads][T][hd]): every decoding step reads each
    // head's keys and values from end to end, and contiguous blocks stream best.
    // They are read once per decoded token, so they are kept in the precision of the model's
    // file, as its weights are: half the reading for a 16-bit model.
    const DType type = model.weights().cacheType;
    const size_t size = dtypeBytes(type);
    constexpr int band = 300;
    const int bands = (T + band - 1) / band;
    for (size_t l = 0; l < layers; ++l) {
        auto* kv = reinterpret_cast<unsigned char*>(lease_->buffer(l, (size_t(T) * 2 * d * size + 3) / 4));
        crossKv_.push_back(kv);
        const Linear& proj = model.weights().decoder[l].crossKv;
        model.pool().parallelFor(2 * heads * bands, [&](int t) {
            const int part = t / bands, r0 = (t % bands) * band, n = std::min(band, T - r0);
            const float* bias = proj.b.data() + long(part) * hd;
            unsigned char* dst = kv + (long(part) * T * hd + long(r0) * hd) * size;
            // On the stack, as the attention's scores (see attention()).
            alignas(64) float onStack[band * 64];
            thread_local std::vector<float> spill; // heads wider than any of the models has
            float* out = reinterpret_cast<float*>(dst);
            if (type != DType::f32)
                out = hd <= 64 ? onStack : (spill.resize(size_t(n) * hd), spill.data());
            linearRows(encoderOutput + long(r0) * d, n, proj, part * hd, (part + 1) * hd, out, hd, false);
            for (int r = 0; r < n; ++r)
                for (int j = 0; j < hd; ++j)
                    out[long(r) * hd + j] += bias[j];
            if (type != DType::f32)
                fromFloat(out, type, size_t(n) * hd, dst);
        });
        keys_.push_back(lease_->buffer(layers + l, size_t(D.nTextCtx) * D.dModel));
        values_.push_back(lease_->buffer(2 * layers + l, size_t(D.nTextCtx) * D.dModel));
    }
    scratchSlot_ = 3 * layers;
}

DecoderState::DecoderState(const Model& model, const std::vector<float>& encoderOutput)
    : DecoderState(model, encoderOutput.data())
{
}

int DecoderState::vocabSize() const
{
    return model_.dims().nVocab;
}
int DecoderState::maxLength() const
{
    return model_.dims().nTextCtx;
}

void DecoderState::append(std::span<const int> tokens, std::vector<float>& logits)
{
    const auto& D = model_.dims();
    const auto& W = model_.weights();
    ThreadPool& pool = model_.pool();
    const int M = static_cast<int>(tokens.size()), d = D.dModel, heads = D.decoderHeads, hd = d / heads;
    if (M == 0 || length_ + M > D.nTextCtx) {
        logits.clear();
        return;
    }
    Workspace& ws = *lease_;
    float* x = ws.buffer(scratchSlot_, size_t(M) * d);
    float* h = ws.buffer(scratchSlot_ + 1, size_t(M) * d);
    float* qkv = ws.buffer(scratchSlot_ + 2, size_t(M) * 3 * d);
    float* attn = ws.buffer(scratchSlot_ + 3, size_t(M) * d);
    float* ff = ws.buffer(scratchSlot_ + 4, size_t(M) * D.decoderFfn);
    for (int i = 0; i < M; ++i) {
        float* row = x + size_t(i) * d;
        W.embedding().row(std::clamp(tokens[i], 0, D.nVocab - 1), row);
        for (int c = 0; c < d; ++c)
            row[c] += W.decoderPositions[size_t(length_ + i) * d + c];
    }
    for (size_t l = 0; l < W.decoder.size(); ++l) {
        const auto& L = W.decoder[l];
        layerNorm(pool, x, M, d, L.attnNorm, h);
        linear(pool, h, M, L.qkv, qkv);
        for (int i = 0; i < M; ++i) {
            std::copy_n(qkv + size_t(i) * 3 * d + d, d, keys_[l] + size_t(length_ + i) * d);
            std::copy_n(qkv + size_t(i) * 3 * d + 2 * d, d, values_[l] + size_t(length_ + i) * d);
        }
        attention(pool, qkv, 3 * d, keys_[l], d, values_[l], d, attn, d, M, length_ + M, heads, hd, length_);
        linear(pool, attn, M, L.attnOut, x, true);

        layerNorm(pool, x, M, d, L.crossNorm, h);
        float* q = qkv; // the query rows of the cross attention
        linear(pool, h, M, L.crossQuery, q);
        const long headSize = long(D.nAudioCtx) * hd;
        attention(pool, q, d, crossKv_[l], hd, crossKv_[l] + heads * headSize * dtypeBytes(W.cacheType), hd,
            attn, d, M, D.nAudioCtx, heads, hd, -1, headSize, headSize, W.cacheType);
        linear(pool, attn, M, L.crossOut, x, true);

        layerNorm(pool, x, M, d, L.mlpNorm, h);
        linear(pool, h, M, L.fc1, ff, false, Activation::gelu);
        linear(pool, ff, M, L.fc2, x, true);
    }
    layerNorm(pool, x, M, d, W.decoderNorm, h);
    logits.resize(size_t(M) * D.nVocab);
    linear(pool, h, M, W.vocabProjection, logits.data());
    length_ += M;
}

} // namespace tolvaro::whisper
