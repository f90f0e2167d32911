// Model files are read from downloads: every inconsistency must end in a clear error.

#include "TinyModel.h"
#include "platform/whisper/Recognizer.h"
#include "platform/whisper/SafeTensors.h"
#include "platform/whisper/ThreadPool.h"
#include "platform/whisper/Vocabulary.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

using namespace tolvaro::whisper;
using namespace tolvaro::whisper::test;
namespace fs = std::filesystem;

namespace {

// The file is opened binary and truncated, so a reused path holds only the new bytes.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a safetensors image: an 8-byte length, then the header and the data. declaredLength
// overrides the length to fake an inconsistency; for example, "{}" declared as 1000 claims a
// header longer than the whole file.
std::string safetensors(const std::string& header, const std::string& data, int64_t declaredLength = -1)
{
    const uint64_t n = declaredLength >= 0 ? static_cast<uint64_t>(declaredLength) : header.size();
    std::string out(8, '\0');
    // The length field is written least significant byte first.
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out + header + data;
}

TEST(SafeTensorsTest, MalformedFilesAreRefused)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string eight(8, '\0');
    // Each case breaks one rule. For example, "offsets past the data" claims bytes 0 to 8 but
    // supplies 4, and "bytes after the last tensor" has a 4-byte tensor followed by 8 data bytes.
    const Case cases[] = {
        { "shorter than its length field", std::string(4, '\0') },
        { "header length past the end", safetensors("{}", "", 1000) },
        { "header not JSON", safetensors("not json", "") },
        { "offsets past the data",
            safetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "1234") },
        { "gap between tensors",
            safetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                        R"("b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
                std::string(12, '\0')) },
        { "overlapping tensors",
            safetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                        R"("b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                eight) },
        { "byte length not shape times type size",
            safetensors(R"({"a":{"dtype":"F16","shape":[2],"data_offsets":[0,8]}})", eight) },
        { "unknown type", safetensors(R"({"a":{"dtype":"Q4","shape":[8],"data_offsets":[0,8]}})", eight) },
        { "bytes after the last tensor",
            safetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", eight) },
        { "shape missing", safetensors(R"({"a":{"dtype":"F32","data_offsets":[0,8]}})", eight) },
    };
    QTemporaryDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses one path. This is safe because writeFile truncates.
        const std::string path = tmp.filePath("t.safetensors").toStdString();
        writeFile(path, c.bytes);
        auto f = SafeTensorsFile::open(path);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error().code, WhisperError::Code::invalidModel);
        EXPECT_NE(f.error().message.find("is not valid"), std::string::npos) << f.error().message;
    }
}

TEST(SafeTensorsTest, HalfAndBfloat16ConvertExactly)
{
    // F16: 1, -2, 65504 (largest), 2^-24 (smallest subnormal); BF16: 1, -0.5.
    const unsigned char f16[] = { 0x00, 0x3C, 0x00, 0xC0, 0xFF, 0x7B, 0x01, 0x00 };
    const unsigned char bf16[] = { 0x80, 0x3F, 0x00, 0xBF };
    // The data is 12 bytes: h takes bytes 0 to 8 and b takes bytes 8 to 12, matching the offsets
    // in the header.
    const std::string data = std::string(reinterpret_cast<const char*>(f16), 8)
        + std::string(reinterpret_cast<const char*>(bf16), 4);
    QTemporaryDir tmp;
    const std::string path = tmp.filePath("t.safetensors").toStdString();
    // The __metadata__ entry must be accepted and not read as a tensor. Otherwise the open would
    // fail for lack of dtype and offsets.
    writeFile(path,
        safetensors(R"({"__metadata__":{"format":"pt"},)"
                    R"("h":{"dtype":"F16","shape":[2,2],"data_offsets":[0,8]},)"
                    R"("b":{"dtype":"BF16","shape":[2],"data_offsets":[8,12]}})",
            data));
    auto f = SafeTensorsFile::open(path);
    ASSERT_TRUE(f.ok()) << f.error().message;
    auto h = f.value()->readFloats("h");
    ASSERT_TRUE(h.ok());
    // Exact equality is intended, since every expected value is representable in float.
    EXPECT_EQ(h.value(), (std::vector<float> { 1.0f, -2.0f, 65504.0f, std::ldexp(1.0f, -24) }));
    auto b = f.value()->readFloats("b");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b.value(), (std::vector<float> { 1.0f, -0.5f }));
}

TEST(SafeTensorsTest, ReadingInFindsEveryValueThatIsNotFinite)
{
    // The file is read in slices of 2 MB on several threads. The header's odd length puts the
    // values off their natural alignment, so some straddle the edge of two slices: each must be
    // looked at whole, once both slices are in.
    constexpr size_t slice = 2u << 20;
    // w takes 4 · count = 3 slices + 4000 bytes, so together with the header, the file crosses at
    // least three slice edges.
    constexpr size_t count = (3 * slice) / 4 + 1000;
    std::string header = R"({"w":{"dtype":"F32","shape":[)" + std::to_string(count)
        + R"(],"data_offsets":[0,)" + std::to_string(4 * count)
        + R"(]},"h":{"dtype":"F16","shape":[2],"data_offsets":[)" + std::to_string(4 * count) + ","
        + std::to_string(4 * count + 4) + "]}}";
    // An odd header makes dataStart = 8 + header.size() odd. No float then starts on a multiple of
    // 4, so slice edges, which are multiples of 2 MB, fall inside values.
    if (header.size() % 2 == 0)
        header += ' ';
    const size_t dataStart = 8 + header.size();
    // Integer division picks the last value starting before the edge, so it starts at most 3 bytes
    // before the edge. The two asserts below confirm that it does not start exactly on the edge
    // and that it ends past it.
    const size_t straddling = (slice - dataStart) / 4; // the value across the first slice edge
    ASSERT_NE((dataStart + 4 * straddling) % slice, 0u);
    ASSERT_GT(dataStart + 4 * straddling + 4, slice);

    struct Case {
        const char* name;
        size_t nanAt; // index into w, or count for none
        bool halfInf;
        bool wBad, hBad;
    };
    const Case cases[] = {
        { "all finite", count, false, false, false },
        { "across the first edge", straddling, false, true, false },
        { "across the second edge", (2 * slice - dataStart) / 4, false, true, false },
        { "the last value of w", count - 1, false, true, false },
        { "an infinity in the 16-bit tensor after it", count, true, false, true },
    };
    ThreadPool pool(4);
    QTemporaryDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every other value is 0.5, so only the chosen index can make w non-finite.
        std::vector<float> w(count, 0.5f);
        if (c.nanAt < count)
            w[c.nanAt] = std::nanf("");
        std::string data(reinterpret_cast<const char*>(w.data()), 4 * count);
        // halfInf only changes the high byte of h's second value.
        const unsigned char h[] = { 0x00, 0x3C, 0x00, static_cast<unsigned char>(c.halfInf ? 0x7C : 0x3C) };
        data.append(reinterpret_cast<const char*>(h), 4);
        const std::string path = tmp.filePath("t.safetensors").toStdString();
        writeFile(path, safetensors(header, data));
        auto f = SafeTensorsFile::open(path);
        ASSERT_TRUE(f.ok()) << f.error().message;
        // holdsNonFinite is asked only after readIn has brought in every slice.
        ASSERT_TRUE(f.value()->readIn(pool).ok());
        const auto& tensors = f.value()->tensors();
        EXPECT_EQ(f.value()->holdsNonFinite(tensors.at("w")), c.wBad);
        EXPECT_EQ(f.value()->holdsNonFinite(tensors.at("h")), c.hBad);
        // The bytes in memory are the file's.
        EXPECT_EQ(std::memcmp(f.value()->data(tensors.at("w")), data.data(), data.size()), 0);
    }

    // The stop is requested before readIn starts, on a fresh open of the last case's file. The
    // read must then end as cancelled, and the file must still serve a later readFloats.
    std::stop_source stop;
    stop.request_stop();
    auto f = SafeTensorsFile::open(tmp.filePath("t.safetensors").toStdString());
    ASSERT_TRUE(f.ok());
    auto r = f.value()->readIn(pool, stop.get_token());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, WhisperError::Code::cancelled);
    EXPECT_TRUE(f.value()->readFloats("h").ok()); // still usable
}

TEST(VocabularyFileTest, TokensAreReadWithTheirEscapesAndBrokenFilesRefused)
{
    QTemporaryDir tmp;
    const std::string folder = tmp.path().toStdString();
    // A quote, a backslash, the byte-level space, a character outside the basic plane as a
    // surrogate pair, and a special token from the added tokens.
    writeFile(
        folder + "/vocab.json", R"( { "a\"b" : 0, "\\": 1,"\u0120x":2, "\ud83d\ude00" :3, "plain": 4 } )");
    writeFile(folder + "/added_tokens.json", R"({"<|en|>": 5})");
    auto v = Vocabulary::load(folder);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(v->idOf("a\"b"), 0);
    EXPECT_EQ(v->idOf("\\"), 1);
    EXPECT_EQ(v->idOf("\xC4\xA0x"), 2);
    EXPECT_EQ(v->idOf("\xF0\x9F\x98\x80"), 3);
    EXPECT_EQ(v->idOf("<|en|>"), 5);
    EXPECT_EQ(v->idOf("missing"), -1);
    // In the decoded text, the byte-level space in token 2 comes back as an ordinary space.
    EXPECT_EQ(v->decode({ 4, 2, 0 }, 5), "plain xa\"b");

    struct Case {
        const char* text;
        const char* error;
    };
    // Structural faults (trailing text, an unclosed object, a trailing comma, a lone surrogate, an
    // unknown escape) all report "is not a JSON object". An id that is fractional, negative, too
    // large or quoted reports "invalid token id".
    const Case cases[] = {
        { "[1, 2]", "is not a JSON object" },
        { R"({"a": 1} x)", "is not a JSON object" },
        { R"({"a": 1)", "is not a JSON object" },
        { R"({"a": 1,})", "is not a JSON object" },
        { R"({"\ud800": 1})", "is not a JSON object" },
        { R"({"a\q": 1})", "is not a JSON object" },
        { R"({"a": 1.5})", "invalid token id" },
        { R"({"a": -1})", "invalid token id" },
        { R"({"a": 99999999999999999999})", "invalid token id" },
        { R"({"a": "1"})", "invalid token id" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Only vocab.json is broken. added_tokens.json stays valid, so the error comes from the
        // vocabulary itself.
        writeFile(folder + "/vocab.json", c.text);
        auto broken = Vocabulary::load(folder);
        ASSERT_FALSE(broken.ok());
        EXPECT_NE(broken.error().message.find(c.error), std::string::npos) << broken.error().message;
    }
}

// Only the first occurrence is replaced. A failed ASSERT here ends only this helper, and the
// calling test goes on.
void replaceInFile(const std::string& path, const std::string& from, const std::string& to)
{
    std::string text = readFile(path);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    writeFile(path, text);
}

TEST(ModelFolderTest, BrokenFoldersFailWithAClearError)
{
    QTemporaryDir tmp;
    const std::string good = tmp.filePath("good").toStdString();
    ASSERT_TRUE(makeTinyModel(good));
    const std::string sharded = tmp.filePath("sharded").toStdString();
    // The second folder is built with its weights split into two shards plus an index. This gives
    // the shard cases something to damage.
    ASSERT_TRUE(makeTinyModel(sharded, "--shards 2"));

    using Code = WhisperError::Code;
    struct Case {
        const char* name;
        std::string source;
        std::function<void(const std::string&)> damage;
        Code code;
        const char* messagePart;
    };
    // Each case copies an undamaged folder, breaks one thing, and names the error code and a
    // fragment the message must contain.
    const Case cases[] = {
        { "no config.json", good, [](const std::string& d) { fs::remove(d + "/config.json"); },
            Code::modelNotFound, "config.json" },
        { "no weights", good, [](const std::string& d) { fs::remove(d + "/model.safetensors"); },
            Code::modelNotFound, "model.safetensors" },
        { "no tokenizer", good,
            [](const std::string& d) {
                fs::remove(d + "/vocab.json");
                fs::remove(d + "/added_tokens.json");
            },
            Code::modelNotFound, "tokenizer" },
        { "not a Whisper model", good,
            [](const std::string& d) { replaceInFile(d + "/config.json", "\"whisper\"", "\"bert\""); },
            Code::invalidModel, "not Whisper" },
        { "width differs from the weights", good,
            [](const std::string& d) {
                replaceInFile(d + "/config.json", "\"d_model\": 32", "\"d_model\": 64");
            },
            Code::invalidModel, "shape" },
        { "more layers than the weights hold", good,
            [](const std::string& d) {
                replaceInFile(d + "/config.json", "\"encoder_layers\": 2", "\"encoder_layers\": 3");
            },
            Code::invalidModel, "lacks the tensor" },
        { "truncated weights", good,
            [](const std::string& d) {
                // Halving the file keeps a valid header length but cuts the data. The failure
                // therefore comes from the safetensors check, hence "is not valid".
                fs::resize_file(d + "/model.safetensors", fs::file_size(d + "/model.safetensors") / 2);
            },
            Code::invalidModel, "is not valid" },
        { "special tokens out of range", good,
            [](const std::string& d) {
                replaceInFile(d + "/generation_config.json", "\"no_timestamps_token_id\": 50363",
                    "\"no_timestamps_token_id\": 99999");
            },
            Code::invalidModel, "no-timestamps" },
        { "shard outside the folder", sharded,
            [](const std::string& d) {
                // A relative path that climbs out of the folder must be refused before any file
                // outside is opened.
                replaceInFile(d + "/model.safetensors.index.json", "\"model-00002-of-00002.safetensors\"",
                    "\"../model-00002-of-00002.safetensors\"");
            },
            Code::invalidModel, "unsafe" },
        { "shard lacks a tensor the map places there", sharded,
            [](const std::string& d) {
                // Pointing the second shard's tensors at the first shard leaves them mapped to a
                // file that does not hold them.
                replaceInFile(d + "/model.safetensors.index.json", "\"model-00002-of-00002.safetensors\"",
                    "\"model-00001-of-00002.safetensors\"");
            },
            Code::invalidModel, "lacks the tensor" },
        { "missing shard", sharded,
            [](const std::string& d) { fs::remove(d + "/model-00002-of-00002.safetensors"); },
            Code::modelNotFound, "missing" },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own copy, so one case's damage never reaches another.
        const std::string dir = tmp.filePath(QString("case%1").arg(n++)).toStdString();
        fs::copy(c.source, dir);
        c.damage(dir);
        auto r = Recognizer::create({ "tiny-test", dir, 1 });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_NE(r.error().message.find(c.messagePart), std::string::npos) << r.error().message;
    }

    // Both an empty path and a folder that does not exist must report modelNotFound.
    for (const std::string& folder : { std::string(), tmp.filePath("absent").toStdString() }) {
        auto r = Recognizer::create({ "tiny-test", folder, 1 });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, Code::modelNotFound);
    }
    // The undamaged copies still load.
    EXPECT_TRUE(Recognizer::create({ "tiny-test", good, 1 }).ok());
    EXPECT_TRUE(Recognizer::create({ "tiny-test", sharded, 1 }).ok());
}

TEST(ModelFolderTest, WeightsThatAreNotFiniteAreRefusedNamingTheTensor)
{
    struct Case {
        const char* options;
        const char* tensor;
    };
    // Each case makes the first value of one tensor non-finite, covering all three types and an
    // unaligned layout. The expected name omits the "model." prefix, so it matches whether or not
    // the message keeps the prefix.
    const Case cases[] = {
        { "--dtype F32 --set-first model.decoder.layers.1.fc2.weight=nan", "decoder.layers.1.fc2.weight" },
        { "--dtype F16 --set-first model.encoder.layers.0.self_attn_layer_norm.bias=inf",
            "encoder.layers.0.self_attn_layer_norm.bias" },
        { "--dtype BF16 --set-first model.decoder.embed_tokens.weight=-inf", "decoder.embed_tokens.weight" },
        { "--dtype F16 --unaligned --set-first model.encoder.conv2.weight=nan", "encoder.conv2.weight" },
    };
    QTemporaryDir tmp;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string dir = tmp.filePath(QString("case%1").arg(n++)).toStdString();
        ASSERT_TRUE(makeTinyModel(dir, c.options));
        auto r = Recognizer::create({ "tiny-test", dir, 1 });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, WhisperError::Code::invalidModel);
        EXPECT_NE(r.error().message.find(c.tensor), std::string::npos) << r.error().message;
        EXPECT_NE(r.error().message.find("not finite"), std::string::npos) << r.error().message;
    }
}

TEST(ModelFolderTest, AModelTooLargeForTheMemoryFailsBeforeItIsRead)
{
    QTemporaryDir tmp;
    const std::string dir = tmp.filePath("model").toStdString();
    ASSERT_TRUE(makeTinyModel(dir));
    // A configuration of a few hundred billion weights; the files are the tiny ones, which is
    // never noticed because nothing is read before the check.
    replaceInFile(dir + "/config.json", "\"d_model\": 32", "\"d_model\": 8192");
    replaceInFile(dir + "/config.json", "\"encoder_layers\": 2", "\"encoder_layers\": 200");
    replaceInFile(dir + "/config.json", "\"encoder_ffn_dim\": 64", "\"encoder_ffn_dim\": 32768");
    // If the available memory is unknown, or enough for the enlarged model, the refusal cannot be
    // provoked, so the test is skipped.
    const auto available = availableMemory();
    ModelDimensions dims;
    // These dimensions repeat the edited config and the tiny model's remaining values. The figure
    // the test computes can then equal the one create reports.
    dims.dModel = 8192, dims.encoderLayers = 200, dims.encoderFfn = 32768, dims.decoderLayers = 2;
    dims.decoderFfn = 64, dims.decoderHeads = dims.encoderHeads = 2;
    const uint64_t needed = weightBytes(dims, DType::f32, false) + workingBytes(dims);
    if (!available || *available >= needed)
        GTEST_SKIP() << "this machine has the memory for it";

    auto r = Recognizer::create({ "tiny-test", dir, 1 });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, WhisperError::Code::outOfMemory);
    // Both figures, in gigabytes (the available one moves while the test runs).
    char neededText[32];
    // The expected text is formatted with the same one-decimal rule; for example, 1.2345e12 bytes
    // gives "needs about 1234.5 GB".
    std::snprintf(neededText, sizeof neededText, "needs about %.1f GB", static_cast<double>(needed) / 1e9);
    EXPECT_NE(r.error().message.find(neededText), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(" GB is available"), std::string::npos) << r.error().message;
}

TEST(ModelFolderTest, ALoadAskedToStopEndsAsCancelled)
{
    QTemporaryDir tmp;
    const std::string dir = tmp.filePath("model").toStdString();
    ASSERT_TRUE(makeTinyModel(dir, "--dtype F16"));
    std::stop_source stop;
    // The stop is requested before create starts, so loading must end as cancelled. The second
    // create uses a fresh token and shows the first call left nothing behind that blocks a load.
    stop.request_stop();
    auto r = Recognizer::create({ "tiny-test", dir, 2 }, stop.get_token());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, WhisperError::Code::cancelled);
    EXPECT_TRUE(Recognizer::create({ "tiny-test", dir, 2 }, std::stop_source().get_token()).ok());
}

} // namespace
