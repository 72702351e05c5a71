/*
 * Checks the local embedding functions against a small fixture model and tokenizer copied into a
 * temporary working directory, where the code under test finds them under models/<name>/. Expected
 * vectors come from a JSON fixture of texts and embeddings. The tests check agreement within 1e-5,
 * unit norm, and that the vectors do not depend on batch size, tokenizer padding or concurrent
 * calls. They also check the error messages for bad arguments, missing files and unsupported or
 * malformed tokenizer files. MeanPooling and NormalizeEmbeddings are checked directly on small
 * hand-made inputs.
 */
#include "chunking/local_embeddings.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>

#include "core/rag_exception.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Read after SetUp changes the working directory, so the macro must give a path that does not
// depend on it.
const fs::path kFixtures = fs::path(QUILLMARK_SOURCE_DIR) / "tests/fixtures/local_embeddings";
// Folder name under models/ that SetUp installs; EmbeddingHuggingFaceTransformers reads from it,
// since its vectors are compared with this fixture.
const std::string kModel = "sentence-transformers/all-MiniLM-L6-v2";

struct ExpectedCase {
  std::string text;
  std::vector<float> embedding;
};

// Reads the fixture's cases array, pairing each text with its expected vector. A missing or
// malformed file makes the parse throw.
std::vector<ExpectedCase> Expected() {
  std::ifstream in(kFixtures / "expected_embeddings.json");
  const json file = json::parse(in);
  std::vector<ExpectedCase> cases;
  for (const json& c : file["cases"]) cases.push_back({c["text"], c["embedding"].get<std::vector<float>>()});
  return cases;
}

std::vector<std::string> Texts(const std::vector<ExpectedCase>& cases) {
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  return texts;
}

// A size mismatch stops only this helper, and each element is compared within 1e-5.
void ExpectNear(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "element " << i;
}

// Runs each test in a fresh temporary working directory holding the fixture
// model under models/sentence-transformers/all-MiniLM-L6-v2/.
class LocalEmbeddings : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    // mkdtemp fills in the trailing XXXXXX in place, so the buffer's data is passed and then read
    // back as the directory name.
    std::string pattern = (fs::temp_directory_path() / "quillmark-embeddings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    InstallModel(kModel);
    // The code under test resolves models/... against the working directory, so each test runs
    // inside root_.
    fs::current_path(root_);
  }

  void TearDown() override {
    // Leaves root_ before deleting it, so the process does not stay in a removed directory.
    fs::current_path(previous_);
    fs::remove_all(root_);
  }

  // Copies the model and tokenizer under any name, so a test can make a variant and then change or
  // remove one file.
  fs::path InstallModel(const std::string& name) {
    const fs::path dir = root_ / "models" / name;
    fs::create_directories(dir);
    fs::copy_file(kFixtures / "model.onnx", dir / "model.onnx");
    fs::copy_file(kFixtures / "tokenizer.json", dir / "tokenizer.json");
    return dir;
  }

  fs::path root_;
  fs::path previous_;
};

// The fixture model's vectors against numpy's computation of the same
// weights, for texts with accents, punctuation, Chinese characters, unknown
// words and subwords; every vector has norm 1.
TEST_F(LocalEmbeddings, MatchesNumpyForEveryText) {
  const auto cases = Expected();
  const auto vectors = EmbeddingHuggingFaceTransformers(Texts(cases));
  ASSERT_EQ(vectors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    ExpectNear(vectors[i], cases[i].embedding);
    float norm = 0;
    // The squared norm is summed in float, and its root must be within 1e-5 of one.
    for (float v : vectors[i]) norm += v * v;
    EXPECT_NEAR(std::sqrt(norm), 1.0f, 1e-5);
  }
}

// Each text is pooled over its own rows whatever batch it lands in; 40 texts
// in batches of 32 come back as 40 vectors in input order.
TEST_F(LocalEmbeddings, BatchSizeDoesNotChangeVectors) {
  const auto cases = Expected();
  std::vector<std::string> texts = Texts(cases);
  // Cycles through the cases until there are 40 texts, so batch size 32 leaves a final batch of 8.
  for (std::size_t i = 0; texts.size() < 40; ++i) texts.push_back(cases[i].text);
  // 1 and 3 give many small batches, and 100 gives one batch holding all 40.
  for (const int batch_size : {1, 3, 32, 100}) {
    SCOPED_TRACE(batch_size);
    const auto vectors = EmbeddingModelBatch(texts, kModel, batch_size);
    ASSERT_EQ(vectors.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(texts[i]);
      // Text i is a copy of case i modulo the number of cases.
      ExpectNear(vectors[i], cases[i % cases.size()].embedding);
    }
  }
}

// A tokenizer.json without padding gives sequences of different lengths in
// one batch; they are padded with id 0 so each text still gets its own vector.
TEST_F(LocalEmbeddings, TokenizerWithoutPaddingStillGivesEachTextItsVector) {
  const fs::path dir = InstallModel("unpadded");
  std::ifstream in(dir / "tokenizer.json");
  json tokenizer = json::parse(in);
  in.close();
  // A null padding entry leaves each text's sequence at its own length.
  tokenizer["padding"] = nullptr;
  std::ofstream(dir / "tokenizer.json") << tokenizer.dump();
  const auto cases = Expected();
  // Batch size 8 puts texts of different lengths into the same batch.
  const auto vectors = EmbeddingModelBatch(Texts(cases), "unpadded", 8);
  ASSERT_EQ(vectors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    ExpectNear(vectors[i], cases[i].embedding);
  }
}

TEST_F(LocalEmbeddings, EmptyListStillLoadsModel) {
  // Empty input still loads the model: a present model returns an empty list, and an absent one
  // throws the runtime's exception.
  EXPECT_TRUE(EmbeddingModelBatch({}, kModel, 32).empty());
  EXPECT_THROW(EmbeddingModelBatch({}, "absent/model", 32), Ort::Exception);
}

TEST_F(LocalEmbeddings, MissingFilesRaiseModelErrorFirst) {
  const fs::path no_tokenizer = InstallModel("no-tokenizer");
  fs::remove(no_tokenizer / "tokenizer.json");
  const fs::path no_model = InstallModel("no-model");
  fs::remove(no_model / "model.onnx");
  // no-model lacks both files, so the model error has to come first.
  fs::remove(no_model / "tokenizer.json");

  // The runtime's exception, not the tokenizer error, shows that the model is loaded before
  // tokenizer.json is read.
  EXPECT_THROW(EmbeddingModelBatch({"text"}, "no-model", 32), Ort::Exception);
  // The exception is the one report of a missing tokenizer.json.
  testing::internal::CaptureStderr();
  try {
    EmbeddingModelBatch({"text"}, "no-tokenizer", 32);
    ADD_FAILURE() << "accepted";
  } catch (const RAGLibrary::RagException& e) {
    EXPECT_STREQ(e.what(),
                 "EmbeddingModelBatch 'models/no-tokenizer/tokenizer.json': cannot read the file: "
                 "No such file or directory");
  }
  // Nothing is printed; only the exception reports the missing tokenizer.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LocalEmbeddings, RefusesBadArgumentsAndUnsupportedTokenizer) {
  struct Case {
    const char* name;
    std::string model;
    int batch_size;
    std::string message_part;
  };
  const Case kCases[] = {
      {"zero_batch", kModel, 0, "batch_size must be 1 or more"},
      {"negative_batch", kModel, -1, "batch_size must be 1 or more"},
      // Cut at the NUL, both paths would name the fixture's model.onnx.
      {"nul_in_name", kModel + std::string("/model.onnx\0", 12), 32,
       "Model name holds a NUL byte: " + kModel + "/model.onnx\\x00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      EmbeddingModelBatch({"text"}, c.model, c.batch_size);
      ADD_FAILURE() << "accepted";
    } catch (const RAGLibrary::RagException& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.message_part));
    }
  }

  // The message names the file, and stays UTF-8 when the file is not.
  struct TokenizerCase {
    const char* model;
    std::string text;
    std::string message_part;
  };
  // A BPE tokenizer is refused by its type name. The second file holds a byte that is not valid
  // UTF-8, and the expected message shows it escaped.
  const TokenizerCase kTokenizers[] = {
      {"bpe", R"({"model": {"type": "BPE", "vocab": {}, "merges": []}})", "model type 'BPE' is not supported"},
      {"latin1", "{\"model\": {\"type\": \"WordPiece\", \"unk_token\": \"caf\xE9\"}}",
       "ill-formed UTF-8 byte; last read: '\"caf\\xE9"},
  };
  for (const TokenizerCase& c : kTokenizers) {
    SCOPED_TRACE(c.model);
    const fs::path dir = InstallModel(c.model);
    // Binary mode writes the bytes unchanged.
    std::ofstream(dir / "tokenizer.json", std::ios::binary) << c.text;
    try {
      EmbeddingModelBatch({"text"}, c.model, 32);
      ADD_FAILURE() << "tokenizer accepted";
    } catch (const RAGLibrary::RagException& e) {
      const std::string message = e.what();
      // rfind at position 0 checks that the message starts with the tokenizer path.
      EXPECT_EQ(message.rfind(fmt::format("EmbeddingModelBatch 'models/{}/tokenizer.json': ", c.model), 0), 0u)
          << message;
      EXPECT_THAT(message, testing::HasSubstr(c.message_part));
      // nlohmann's dump refuses a string that is not UTF-8.
      EXPECT_NO_THROW(json(message).dump()) << message;
    }
  }
}

// The similarity chunkers call in from several OpenMP threads at once.
TEST_F(LocalEmbeddings, ConcurrentCallsGiveTheSameVectors) {
  const auto cases = Expected();
  const std::vector<std::string> texts = Texts(cases);
  // One result slot per thread, so the threads write to different elements.
  std::vector<std::vector<std::vector<float>>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // t is captured by value, because the loop variable keeps changing.
    threads.emplace_back([&, t] { results[t] = EmbeddingHuggingFaceTransformers(texts); });
  }
  // All threads are joined before any result is read.
  for (auto& thread : threads) thread.join();
  for (const auto& vectors : results) {
    ASSERT_EQ(vectors.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) ExpectNear(vectors[i], cases[i].embedding);
  }
}

// Rows are consecutive runs of size values. A row is summed when its mask entry is 1, and the sum
// is divided by the total of all mask entries, or by 1 when that total is 0.
TEST(MeanPooling, AveragesRowsWhoseMaskIsOne) {
  struct Case {
    const char* name;
    std::vector<float> rows;
    std::vector<int64_t> mask;
    std::size_t size;
    std::vector<float> want;
  };
  // For first_two_rows, rows (1,2) and (3,4) sum to (4,6), and dividing by 2 gives (2,3). In
  // other_values_count_in_divisor_only, mask entry 2 skips its row but adds 2 to the divisor.
  const Case kCases[] = {
      {"first_two_rows", {1, 2, 3, 4, 5, 6}, {1, 1, 0}, 2, {2, 3}},
      {"all_masked_divides_by_one", {1, 2, 3, 4, 5, 6}, {0, 0, 0}, 2, {0, 0}},
      {"partial_row_ignored", {1, 2, 3, 4, 5, 6, 7}, {1, 1}, 3, {2.5f, 3.5f, 4.5f}},
      {"other_values_count_in_divisor_only", {1, 2, 3}, {1, 2, 0}, 1, {1.0f / 3}},
      {"entries_past_last_row_count", {2, 4}, {1, 1, 1, 1}, 1, {1.5f}},
      {"short_mask_leaves_rows_out", {1, 2}, {1}, 1, {1}},
      {"zero_size", {1, 2}, {1, 1}, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MeanPooling(c.rows, c.mask, c.size), c.want);
  }
}

TEST(NormalizeEmbeddings, ScalesToUnitNorm) {
  std::vector<float> v = {3, 4};
  NormalizeEmbeddings(v);
  // (3,4) has norm 5, and the result is compared exactly with (0.6, 0.8).
  EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));
  std::vector<float> empty;
  NormalizeEmbeddings(empty);
  EXPECT_TRUE(empty.empty());
  std::vector<float> zero = {0, 0};
  NormalizeEmbeddings(zero);
  // A zero vector divides 0 by 0 and becomes NaN rather than staying zero.
  EXPECT_TRUE(std::isnan(zero[0]) && std::isnan(zero[1]));
}

}  // namespace
