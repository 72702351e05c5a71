/*
 * Covers the embedding helpers: Chunk::ValidateParameters with the OpenAI key taken from the
 * argument or the environment, and Chunk::EmbedChunks with the local model installed from fixture
 * files. It also covers an unknown model value and EmbeddingOpeanAI against the shared fake
 * server. The OpenAI cases script the server's answers and inspect the requests it recorded: the
 * exact request body and header, an empty input list, answers lacking an embedding, and errors
 * that must pass through unchanged.
 */
#include "chunking/chunk_embedding.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chunking/embedding_openai_chunks.h"
#include "chunking/local_embeddings.h"
#include "core/rag_exception.h"
#include "tests/platform/fake_openai_server.h"

namespace {

using nlohmann::json;
using quillmark_test::Header;
using quillmark_test::SharedServer;

constexpr const char* kOverlapError = "The overlap value must be smaller than the chunk size.";
constexpr const char* kKeyError = "The OpenAI API key is required to use the 'openai' model.";

// Sets or unsets OPENAI_API_KEY for one scope.
class ScopedKeyVariable {
 public:
  // The old value is saved before any change, so the destructor can restore it or unset the
  // variable again.
  explicit ScopedKeyVariable(const char* value) {
    if (const char* old = std::getenv("OPENAI_API_KEY")) old_ = old;
    // nullptr unsets the variable, while "" sets it to empty. The refusal cases use both.
    if (value != nullptr) {
      setenv("OPENAI_API_KEY", value, 1);
    } else {
      unsetenv("OPENAI_API_KEY");
    }
  }
  ~ScopedKeyVariable() {
    if (old_) {
      setenv("OPENAI_API_KEY", old_->c_str(), 1);
    } else {
      unsetenv("OPENAI_API_KEY");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The model is kept as an int so that the value 2, which is neither named model, can be fed
// through a cast.
struct ValidateCase {
  const char* name;
  int chunk_size;
  int overlap;
  int model;
  const char* key;
  const char* variable;  // nullptr: unset
};

TEST(ChunkEmbedding, ValidateParametersAccepts) {
  // HuggingFace passes with no key and no variable. OpenAI passes with either the argument or the
  // variable. Value 2 passes with overlap 99 under size 100, and a negative overlap is accepted.
  const ValidateCase kCases[] = {
      {"hugging_face_never_reads_the_key", 100, 20, Chunk::HuggingFace, "", nullptr},
      {"openai_with_key", 100, 20, Chunk::OpenAI, "sk-1", nullptr},
      {"openai_with_variable", 100, 20, Chunk::OpenAI, "", "sk-env"},
      {"other_model_value", 100, 99, 2, "", nullptr},
      {"negative_overlap", 10, -5, Chunk::HuggingFace, "", nullptr},
  };
  for (const ValidateCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedKeyVariable variable(c.variable);
    EXPECT_NO_THROW(Chunk::ValidateParameters(c.chunk_size, c.overlap, static_cast<Chunk::EmbeddingModel>(c.model),
                                              c.key));
  }
}

TEST(ChunkEmbedding, ValidateParametersRefuses) {
  struct Case {
    ValidateCase in;
    const char* want;
  };
  // An empty OPENAI_API_KEY counts as no key.
  const Case kCases[] = {
      {{"overlap_equal", 100, 100, Chunk::OpenAI, "sk-1", nullptr}, kOverlapError},
      {{"overlap_larger", 10, 20, Chunk::HuggingFace, "", nullptr}, kOverlapError},
      {{"openai_no_key", 100, 20, Chunk::OpenAI, "", nullptr}, kKeyError},
      {{"openai_empty_variable", 100, 20, Chunk::OpenAI, "", ""}, kKeyError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.name);
    ScopedKeyVariable variable(c.in.variable);
    // A try block rather than EXPECT_THROW, so the exact what() text can be compared.
    try {
      Chunk::ValidateParameters(c.in.chunk_size, c.in.overlap, static_cast<Chunk::EmbeddingModel>(c.in.model),
                                c.in.key);
      ADD_FAILURE() << "no exception";
    } catch (const RAGLibrary::RagException& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(ChunkEmbedding, EmbedChunksWithHuggingFaceRunsTheLocalModel) {
  // The fixture model, installed where the local back end looks for it.
  namespace fs = std::filesystem;
  const fs::path previous = fs::current_path();
  // mkdtemp replaces the XXXXXX in place, which is why the writable buffer of pattern is passed.
  std::string pattern = (fs::temp_directory_path() / "quillmark-chunk-embedding-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path fixtures = fs::path(QUILLMARK_SOURCE_DIR) / "tests/fixtures/local_embeddings";
  const fs::path model = root / "models/sentence-transformers/all-MiniLM-L6-v2";
  fs::create_directories(model);
  fs::copy_file(fixtures / "model.onnx", model / "model.onnx");
  fs::copy_file(fixtures / "tokenizer.json", model / "tokenizer.json");
  // The model path is relative to the current directory, so the test moves into the temporary
  // root. The checks below are EXPECT, not ASSERT, so the directory is always restored and
  // removed.
  fs::current_path(root);

  const std::vector<std::string> chunks = {"first chunk", "second one"};
  const std::vector<std::vector<float>> vectors = Chunk::EmbedChunks(chunks, Chunk::HuggingFace, "");
  EXPECT_EQ(vectors.size(), 2u);
  // Going through EmbedChunks must give the same vectors as calling the local back end directly.
  EXPECT_EQ(vectors, EmbeddingHuggingFaceTransformers(chunks));

  fs::current_path(previous);
  fs::remove_all(root);
}

TEST(ChunkEmbedding, EmbedChunksWithUnknownModelEmbedsNothing) {
  // An unknown model value returns an empty list instead of throwing.
  EXPECT_TRUE(Chunk::EmbedChunks({"a", "b"}, static_cast<Chunk::EmbeddingModel>(2), "").empty());
}

// Every OpenAI case of this program uses one process-wide client, started
// against the shared server with this key by whichever case runs first.
constexpr const char* kKey = "sk-chunking-tests";

class EmbeddingOpeanAITest : public ::testing::Test {
 protected:
  // Each case relies on this so that Requests() holds only its own calls and its own script
  // applies.
  void SetUp() override { SharedServer().Reset(); }
};

// The vector each case expects for an "embed" answer: length, byte sum mod 1000, 0.5 and -1. For
// example, "x" gives {1, 120, 0.5, -1}.
std::vector<float> VectorFor(const std::string& text) {
  int sum = 0;
  for (unsigned char c : text) sum += c;
  return {static_cast<float>(text.size()), static_cast<float>(sum % 1000), 0.5f, -1.0f};
}

TEST_F(EmbeddingOpeanAITest, OneRequestPerTextInOrder) {
  const std::vector<std::string> texts = {"x", "two words", "caf\xc3\xa9"};
  EXPECT_EQ(EmbeddingOpeanAI(texts, kKey),
            (std::vector<std::vector<float>>{VectorFor(texts[0]), VectorFor(texts[1]), VectorFor(texts[2])}));
  const json records = SharedServer().Requests();
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each request body is the exact JSON text with input first and then model. "caf\xc3\xa9"
    // travels as raw UTF-8, unescaped.
    EXPECT_EQ(records[i]["body"], "{\"input\":\"" + texts[i] + "\",\"model\":\"text-embedding-ada-002\"}");
    EXPECT_EQ(Header(records[i], "Authorization"), std::string("Bearer ") + kKey);
  }
}

TEST_F(EmbeddingOpeanAITest, EmptyListSendsNothing) {
  EXPECT_TRUE(EmbeddingOpeanAI({}, kKey).empty());
  EXPECT_TRUE(SharedServer().Requests().empty());
}

TEST_F(EmbeddingOpeanAITest, EmbedChunksWithOpenAIUsesTheService) {
  EXPECT_EQ(Chunk::EmbedChunks({"q"}, Chunk::OpenAI, kKey), (std::vector<std::vector<float>>{VectorFor("q")}));
}

// Regression: an answer without an embedding used to drop its text, so every
// later text got the vector of the text after it.
TEST_F(EmbeddingOpeanAITest, AnswerWithoutEmbeddingNamesThePosition) {
  // Four shapes lack an embedding: no data, empty data, a null embedding, and a body that is not
  // JSON. The script answers the first text normally and the second with one of these shapes, so
  // the message names position 1 of 3.
  const json kMissing[] = {
      {{"kind", "json"}, {"value", {{"object", "list"}}}},
      {{"kind", "json"}, {"value", {{"data", json::array()}}}},
      {{"kind", "json"}, {"value", {{"data", {{{"embedding", nullptr}}}}}}},
      {{"kind", "raw"}, {"body", "not json"}},
  };
  for (const json& missing : kMissing) {
    SCOPED_TRACE(missing.dump());
    SharedServer().Script(json::array({{{"kind", "embed"}}, missing}));
    try {
      EmbeddingOpeanAI({"a", "b", "c"}, kKey);
      ADD_FAILURE() << "no exception";
    } catch (const RAGLibrary::RagException& e) {
      EXPECT_EQ(std::string(e.what()),
                "EmbeddingOpeanAI: the answer for the text at position 1 (of 3) carries no embedding");
    }
  }
}

TEST_F(EmbeddingOpeanAITest, ServiceAndConversionErrorsPassThrough) {
  // The service's error object reaches the caller as std::runtime_error carrying that object's
  // JSON text. Wrong types in the embedding or in data surface as nlohmann's type_error.
  SharedServer().Script(json::array({{{"kind", "json"}, {"value", {{"error", {{"message", "m"}}}}}}}));
  try {
    EmbeddingOpeanAI({"a"}, kKey);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "{\"message\":\"m\"}");
  }
  SharedServer().Script(json::array({{{"kind", "json"}, {"value", {{"data", {{{"embedding", {1, "x"}}}}}}}}}));
  EXPECT_THROW(EmbeddingOpeanAI({"a"}, kKey), json::type_error);
  SharedServer().Script(json::array({{{"kind", "json"}, {"value", {{"data", "text"}}}}}));
  EXPECT_THROW(EmbeddingOpeanAI({"a"}, kKey), json::type_error);
}

}  // namespace
