#include "platform/whisper/Model.h"

#include "platform/whisper/LogMel.h"
#include "platform/whisper/SafeTensors.h"

#include <cblas.h>
#include <simdjson.h>

#include <algorithm>
#include <map>
#include <random>

namespace tolvaro::whisper {

namespace {

// Finds tensors by name across the model's file or shards, with or without the "model." prefix
// that the full conditional-generation checkpoints carry.
class TensorReader {
public:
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
            files_.push_back(std::move(file.value()));
            return true;
        }
        simdjson::dom::parser parser;
        simdjson::dom::object map;
        if (parser.parse(simdjson::padded_string(index.value()))["weight_map"].get(map))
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
                files_.push_back(std::move(file.value()));
            }
            if (!it->second->tensors().count(std::string(field.key)))
                return modelError("The shard " + std::string(shard) + " lacks the tensor "
                    + std::string(field.key) + " that the weight map places there.");
            where_[std::string(field.key)] = it->second;
        }
        return true;
    }

    bool has(const std::string& name) const { return find(name) != nullptr; }

    WhisperResult<std::vector<float>> read(const std::string& name, std::vector<int64_t> shape) const
    {
        const std::string* key = nullptr;
        const SafeTensorsFile* file = find(name, &key);
        if (!file)
            return modelError("The model lacks the tensor " + name + ".");
        if (file->tensors().at(*key).shape != shape) {
            std::string want;
            for (auto d : shape) {
                if (!want.empty())
                    want += 'x';
                want += std::to_string(d);
            }
            return modelError(
                "The tensor " + name + " does not have the shape " + want + " that config.json implies.");
        }
        return file->readFloats(*key);
    }

private:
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
    std::vector<std::unique_ptr<SafeTensorsFile>> files_;
    std::map<std::string, SafeTensorsFile*> where_;
};

#define TRY_READ(target, name, ...)                                                                          \
    do {                                                                                                     \
        auto r_ = reader.read(name, { __VA_ARGS__ });                                                        \
        if (!r_)                                                                                             \
            return r_.error();                                                                               \
        target = std::move(r_.value());                                                                      \
    } while (0)

WhisperResult<bool> readNorm(const TensorReader& reader, const std::string& name, int d, Norm& n)
{
    TRY_READ(n.g, name + ".weight", d);
    TRY_READ(n.b, name + ".bias", d);
    return true;
}

WhisperResult<bool> readLinear(
    const TensorReader& reader, const std::string& name, int out, int in, bool bias, Linear& l)
{
    TRY_READ(l.w, name + ".weight", out, in);
    if (bias)
        TRY_READ(l.b, name + ".bias", out);
    l.in = in;
    l.out = out;
    return true;
}

// Stacks projections that read the same input into one matrix; a missing bias counts as zero.
Linear stack(std::vector<Linear> parts)
{
    Linear s;
    s.in = parts.front().in;
    for (auto& p : parts) {
        s.w.insert(s.w.end(), p.w.begin(), p.w.end());
        if (p.b.empty())
            s.b.insert(s.b.end(), p.out, 0.0f);
        else
            s.b.insert(s.b.end(), p.b.begin(), p.b.end());
        s.out += p.out;
    }
    return s;
}

#define TRY(expr)                                                                                            \
    do {                                                                                                     \
        auto r_ = (expr);                                                                                    \
        if (!r_)                                                                                             \
            return r_.error();                                                                               \
    } while (0)

WhisperResult<bool> readAttention(
    const TensorReader& reader, const std::string& name, int d, Linear& qkv, Linear& out)
{
    Linear q, k, v;
    TRY(readLinear(reader, name + ".q_proj", d, d, true, q));
    TRY(readLinear(reader, name + ".k_proj", d, d, false, k));
    TRY(readLinear(reader, name + ".v_proj", d, d, true, v));
    TRY(readLinear(reader, name + ".out_proj", d, d, true, out));
    qkv = stack({ std::move(q), std::move(k), std::move(v) });
    return true;
}

WhisperResult<bool> readMlp(const TensorReader& reader, const std::string& layer, int d, int ffn, Norm& norm,
    Linear& fc1, Linear& fc2)
{
    TRY(readNorm(reader, layer + ".final_layer_norm", d, norm));
    TRY(readLinear(reader, layer + ".fc1", ffn, d, true, fc1));
    TRY(readLinear(reader, layer + ".fc2", d, ffn, true, fc2));
    return true;
}

} // namespace

WhisperResult<ModelWeights> loadWeights(const std::string& folder, const ModelDimensions& dims)
{
    TensorReader reader;
    TRY(reader.open(folder));
    ModelWeights w;
    w.dims = dims;
    const int d = dims.dModel;
    TRY_READ(w.conv1.w, "encoder.conv1.weight", d, dims.nMels, 3);
    TRY_READ(w.conv1.b, "encoder.conv1.bias", d);
    w.conv1.in = dims.nMels * 3;
    w.conv1.out = d;
    TRY_READ(w.conv2.w, "encoder.conv2.weight", d, d, 3);
    TRY_READ(w.conv2.b, "encoder.conv2.bias", d);
    w.conv2.in = d * 3;
    w.conv2.out = d;
    TRY_READ(w.encoderPositions, "encoder.embed_positions.weight", dims.nAudioCtx, d);
    w.encoder.resize(dims.encoderLayers);
    for (int i = 0; i < dims.encoderLayers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i);
        auto& L = w.encoder[i];
        TRY(readNorm(reader, p + ".self_attn_layer_norm", d, L.attnNorm));
        TRY(readAttention(reader, p + ".self_attn", d, L.qkv, L.attnOut));
        TRY(readMlp(reader, p, d, dims.encoderFfn, L.mlpNorm, L.fc1, L.fc2));
    }
    TRY(readNorm(reader, "encoder.layer_norm", d, w.encoderNorm));

    TRY_READ(w.vocabProjection.w, "decoder.embed_tokens.weight", dims.nVocab, d);
    w.vocabProjection.in = d;
    w.vocabProjection.out = dims.nVocab;
    if (reader.has("proj_out.weight")) {
        std::vector<float> proj;
        TRY_READ(proj, "proj_out.weight", dims.nVocab, d);
        if (proj != w.vocabProjection.w) {
            w.tokenEmbedding = std::move(w.vocabProjection.w);
            w.vocabProjection.w = std::move(proj);
        }
    }
    TRY_READ(w.decoderPositions, "decoder.embed_positions.weight", dims.nTextCtx, d);
    w.decoder.resize(dims.decoderLayers);
    for (int i = 0; i < dims.decoderLayers; ++i) {
        const std::string p = "decoder.layers." + std::to_string(i);
        auto& L = w.decoder[i];
        TRY(readNorm(reader, p + ".self_attn_layer_norm", d, L.attnNorm));
        TRY(readAttention(reader, p + ".self_attn", d, L.qkv, L.attnOut));
        TRY(readNorm(reader, p + ".encoder_attn_layer_norm", d, L.crossNorm));
        Linear ck, cv;
        TRY(readLinear(reader, p + ".encoder_attn.q_proj", d, d, true, L.crossQuery));
        TRY(readLinear(reader, p + ".encoder_attn.k_proj", d, d, false, ck));
        TRY(readLinear(reader, p + ".encoder_attn.v_proj", d, d, true, cv));
        TRY(readLinear(reader, p + ".encoder_attn.out_proj", d, d, true, L.crossOut));
        L.crossKv = stack({ std::move(ck), std::move(cv) });
        TRY(readMlp(reader, p, d, dims.decoderFfn, L.mlpNorm, L.fc1, L.fc2));
    }
    TRY(readNorm(reader, "decoder.layer_norm", d, w.decoderNorm));
    return w;
}

ModelWeights randomWeights(const ModelDimensions& dims, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    auto fill = [&](size_t n) {
        std::vector<float> v(n);
        for (auto& x : v)
            x = normal(rng);
        return v;
    };
    auto lin = [&](int out, int in) { return Linear { fill(size_t(out) * in), fill(out), in, out }; };
    auto norm = [&](int n) { return Norm { std::vector<float>(n, 1.0f), std::vector<float>(n, 0.0f) }; };
    const int d = dims.dModel;
    ModelWeights w;
    w.dims = dims;
    w.conv1 = lin(d, dims.nMels * 3);
    w.conv2 = lin(d, d * 3);
    w.encoderPositions = fill(size_t(dims.nAudioCtx) * d);
    for (int i = 0; i < dims.encoderLayers; ++i)
        w.encoder.push_back(
            { norm(d), lin(3 * d, d), lin(d, d), norm(d), lin(dims.encoderFfn, d), lin(d, dims.encoderFfn) });
    w.encoderNorm = norm(d);
    w.vocabProjection = Linear { fill(size_t(dims.nVocab) * d), {}, d, dims.nVocab };
    w.decoderPositions = fill(size_t(dims.nTextCtx) * d);
    for (int i = 0; i < dims.decoderLayers; ++i)
        w.decoder.push_back({ norm(d), lin(3 * d, d), lin(d, d), norm(d), lin(d, d), lin(2 * d, d), lin(d, d),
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
    if (pool_ && ws_) {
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
    constexpr int band = 300;
    const int bands = (T + band - 1) / band;
    for (size_t l = 0; l < layers; ++l) {
        float* kv = lease_->buffer(l, size_t(T) * 2 * d);
        crossKv_.push_back(kv);
        const Linear& proj = model.weights().decoder[l].crossKv;
        model.pool().parallelFor(2 * heads * bands, [&](int t) {
            const int part = t / bands, r0 = (t % bands) * band, n = std::min(band, T - r0);
            const float* bias = proj.b.data() + long(part) * hd;
            float* dst = kv + long(part) * T * hd + long(r0) * hd;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, hd, d, 1.0f, encoderOutput + long(r0) * d,
                d, proj.w.data() + long(part) * hd * d, d, 0.0f, dst, hd);
            for (int r = 0; r < n; ++r)
                for (int j = 0; j < hd; ++j)
                    dst[long(r) * hd + j] += bias[j];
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
    const auto& emb = W.embedding();
    for (int i = 0; i < M; ++i) {
        const int tok = std::clamp(tokens[i], 0, D.nVocab - 1);
        for (int c = 0; c < d; ++c)
            x[size_t(i) * d + c] = emb[size_t(tok) * d + c] + W.decoderPositions[size_t(length_ + i) * d + c];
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
        attention(pool, q, d, crossKv_[l], hd, crossKv_[l] + heads * headSize, hd, attn, d, M, D.nAudioCtx,
            heads, hd, -1, headSize, headSize);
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
