#pragma once

#include "platform/whisper/ModelConfig.h"
#include "platform/whisper/Ops.h"
#include "platform/whisper/ThreadPool.h"
#include "platform/whisper/WhisperError.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvaro::whisper {

struct EncoderLayer {
    Norm attnNorm;
    Linear qkv; // query, key and value projections stacked: [3d, d]
    Linear attnOut;
    Norm mlpNorm;
    Linear fc1, fc2;
};

struct DecoderLayer {
    Norm attnNorm;
    Linear qkv, attnOut;
    Norm crossNorm;
    Linear crossQuery;
    Linear crossKv; // key and value projections of the audio: [2d, d]
    Linear crossOut;
    Norm mlpNorm;
    Linear fc1, fc2;
};

// The matrices keep the file's precision and mostly point into the file's bytes in memory; the small
// vectors (norms, biases, positions) are 32-bit copies.
struct ModelWeights {
    ModelDimensions dims;
    Linear conv1; // [d, nMels * 3]: each kernel flattened channel-major
    Linear conv2; // [d, d * 3]
    std::vector<float> encoderPositions; // [nAudioCtx, d]
    std::vector<EncoderLayer> encoder;
    Norm encoderNorm;
    Linear vocabProjection; // [nVocab, d]; the token embedding unless the file has its own
    Linear tokenEmbedding; // no parts when tied to vocabProjection
    std::vector<float> decoderPositions; // [nTextCtx, d]
    std::vector<DecoderLayer> decoder;
    Norm decoderNorm;
    // The precision of the model's files: the decoder keeps the audio keys and values in it.
    DType cacheType = DType::f32;
    // What the matrices point into: the files read in and the buffers the model owns.
    std::vector<std::shared_ptr<const void>> storage;

    const Linear& embedding() const
    {
        return tokenEmbedding.parts.empty() ? vocabProjection : tokenEmbedding;
    }
};

// Bytes the weights of a model of these dimensions take in memory when its files hold them in the
// given type (with a vocabulary projection of its own or not).
uint64_t weightBytes(const ModelDimensions& dims, DType type, bool separateProjection);

// Bytes of memory one transcription works in besides the weights (activations, the decoder's
// caches, scratch), at most.
uint64_t workingBytes(const ModelDimensions& dims);

// MemAvailable of /proc/meminfo in bytes; nothing when it cannot be read.
std::optional<uint64_t> availableMemory();

// Reads model.safetensors (or the shards listed in model.safetensors.index.json) from a folder,
// checking every tensor the model needs against the dimensions and refusing values that are
// not finite; the files are read on the pool's threads. A model that cannot fit the available
// memory fails before any tensor is read; a stop request ends the load between tensors (and
// within the reading).
WhisperResult<ModelWeights> loadWeights(
    const std::string& folder, const ModelDimensions& dims, ThreadPool& pool, std::stop_token stop = {});

// Random weights of the given size and precision, for benchmarks.
ModelWeights randomWeights(const ModelDimensions& dims, uint32_t seed, DType type = DType::f32);

// Scores token sequences: one decoding run's view of the decoder.
class LogitsSource {
public:
    virtual ~LogitsSource() = default;
    virtual int vocabSize() const = 0;
    // Longest sequence the source accepts.
    virtual int maxLength() const = 0;
    // Forgets the sequence so far.
    virtual void reset() = 0;
    // Extends the sequence; `logits` receives one row of vocabSize() values per appended token.
    virtual void append(std::span<const int> tokens, std::vector<float>& logits) = 0;
};

// Scratch memory kept from call to call: large fresh allocations cost a page fault per page on
// every call, which shows in the encoder's time.
class Workspace {
public:
    // A buffer of at least count floats; its contents are whatever was left in it.
    float* buffer(size_t slot, size_t count);

private:
    std::vector<std::vector<float>> slots_;
};

// Workspaces for calls that run at the same time; each call leases one.
class WorkspacePool {
public:
    class Lease {
    public:
        Lease(Lease&& other) noexcept
            : pool_(other.pool_)
            , ws_(std::move(other.ws_))
        {
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        Workspace& operator*() const { return *ws_; }
        Workspace* operator->() const { return ws_.get(); }

    private:
        friend class WorkspacePool;
        Lease(WorkspacePool* pool, std::unique_ptr<Workspace> ws)
            : pool_(pool)
            , ws_(std::move(ws))
        {
        }
        WorkspacePool* pool_;
        std::unique_ptr<Workspace> ws_;
    };

    Lease acquire();

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Workspace>> free_;
};

class Model;

// The decoder on one audio window: the cross-attention keys and values are computed once, the
// self-attention keys and values of the tokens so far are cached.
class DecoderState final : public LogitsSource {
public:
    DecoderState(const Model& model, const float* encoderOutput);
    DecoderState(const Model& model, const std::vector<float>& encoderOutput);
    int vocabSize() const override;
    int maxLength() const override;
    void reset() override { length_ = 0; }
    void append(std::span<const int> tokens, std::vector<float>& logits) override;

private:
    const Model& model_;
    WorkspacePool::Lease lease_;
    std::vector<unsigned char*> crossKv_; // per layer [2][heads][nAudioCtx][d / heads]: keys, then values
    std::vector<float*> keys_, values_; // per layer [nTextCtx, d]
    size_t scratchSlot_ = 0;
    int length_ = 0;
};

// A loaded model; read-only after construction, so any number of threads may use it at once.
class Model {
public:
    Model(ModelWeights weights, int threads);

    const ModelDimensions& dims() const { return w_.dims; }
    const ModelWeights& weights() const { return w_; }
    ThreadPool& pool() const { return *pool_; }

    // The audio encoder on a log-mel window (nMels x 3000): [nAudioCtx, d].
    std::vector<float> encode(const std::vector<float>& mel) const;
    // The same into a workspace; the result lives there. A stop request (see ThreadPool::Stop)
    // ends it early with an unusable result.
    const float* encode(const std::vector<float>& mel, Workspace& ws) const;

    WorkspacePool& workspaces() const { return workspaces_; }

private:
    ModelWeights w_;
    std::shared_ptr<ThreadPool> pool_;
    mutable WorkspacePool workspaces_;
};

} // namespace tolvaro::whisper
