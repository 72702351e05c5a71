/*
 * Checks the OpenAI embedding client against a shared fake server, which records every request it
 * receives and can be scripted with replies. The tests cover how text pieces become one request
 * body, which key reaches the Authorization header, and how malformed replies surface. They also
 * check that ProcessDocuments sends one request per document and that a service error raised on a
 * worker reaches the caller. The fixture resets the server and sets the key before each test, so
 * each test reads Requests() from index 0.
 */
#include "embeddings/embedding_openai.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "tests/platform/fake_openai_server.h"

namespace {

using nlohmann::json;
using quillmark_test::Header;
using quillmark_test::SharedServer;

// Every test of this program shares one process-wide client: it is started
// here, against the shared server, with this key.
constexpr const char* kKey = "sk-embeddings-tests";

class EmbeddingOpenAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what earlier tests recorded and scripted, so Requests()[0] below is always this
    // test's first request.
    SharedServer().Reset();
    // The key is set through a throwaway instance, because the shared client keeps the key it was
    // first given.
    EmbeddingOpenAI::EmbeddingOpenAI().SetAPIKey(kKey);
  }
};

// The fake server's vector for a text: byte length, byte sum mod 1000, 0.5, -1.
std::vector<float> VectorFor(const std::string& text) {
  // Each byte is read as unsigned char, so bytes above 127 add 128..255 rather than a negative
  // value. For "a b " the length is 4 and the sum is 97+32+98+32 = 259, giving {4, 259, 0.5, -1}.
  // For "" the result is {0, 0, 0.5, -1}.
  int sum = 0;
  for (unsigned char c : text) sum += c;
  return {static_cast<float>(text.size()), static_cast<float>(sum % 1000), 0.5f, -1.0f};
}

TEST_F(EmbeddingOpenAITest, JoinsPiecesEachWithASpaceIntoOneRequest) {
  EmbeddingOpenAI::EmbeddingOpenAI embedder;
  // Every piece is followed by one space, trailing one included, so {"a", "b"} is sent as "a b ".
  EXPECT_EQ(embedder.GenerateEmbeddings({"a", "b"}), VectorFor("a b "));
  // An empty piece list still sends a request, with an empty input string.
  EXPECT_EQ(embedder.GenerateEmbeddings({}), VectorFor(""));
  const json records = SharedServer().Requests();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["path"], "/embeddings");
  // The model is fixed in the body and is not chosen by the caller.
  EXPECT_EQ(records[0]["body"], "{\"input\":\"a b \",\"model\":\"text-embedding-ada-002\"}");
  EXPECT_EQ(records[1]["body"], "{\"input\":\"\",\"model\":\"text-embedding-ada-002\"}");
  EXPECT_EQ(Header(records[0], "Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(EmbeddingOpenAITest, LaterKeyIsStoredButRequestsKeepTheFirst) {
  EmbeddingOpenAI::EmbeddingOpenAI embedder;
  embedder.SetAPIKey("sk-later");
  // The instance stores the later key in apiKey, but the header checked below still carries kKey.
  EXPECT_EQ(embedder.apiKey, "sk-later");
  embedder.GenerateEmbeddings({"x"});
  EXPECT_EQ(Header(SharedServer().Requests()[0], "Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(EmbeddingOpenAITest, KeyHoldingNulIsRefusedWithoutShowingIt) {
  EmbeddingOpenAI::EmbeddingOpenAI embedder;
  // The length is given explicitly so that the NUL and the bytes after it stay in the string; the
  // second key is a lone NUL.
  for (const std::string& key : {std::string("sk-c\0tail", 9), std::string("\0", 1)}) {
    try {
      embedder.SetAPIKey(key);
      ADD_FAILURE() << "no exception";
    } catch (const RAGLibrary::RagException& e) {
      EXPECT_EQ(std::string(e.what()), "OpenAI API key holds a NUL byte");
    }
  }
  // A refused key leaves the stored field untouched.
  EXPECT_EQ(embedder.apiKey, "");
  embedder.GenerateEmbeddings({"x"});
  EXPECT_EQ(Header(SharedServer().Requests()[0], "Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(EmbeddingOpenAITest, AnswersWithoutAnEmbedding) {
  // The next five calls consume these replies in order: a valid embedding, a non-JSON body, an
  // empty data array, an object without data, and a non-numeric embedding.
  SharedServer().Script(json::array({
      {{"kind", "json"}, {"value", {{"data", {{{"embedding", {0.5, -1}}}}}}}},
      {{"kind", "raw"}, {"body", "<html>no</html>"}},
      {{"kind", "json"}, {"value", {{"data", json::array()}}}},
      {{"kind", "json"}, {"value", {{"object", "list"}}}},
      {{"kind", "json"}, {"value", {{"data", {{{"embedding", {"x"}}}}}}}},
  }));
  EmbeddingOpenAI::EmbeddingOpenAI embedder;
  EXPECT_EQ(embedder.GenerateEmbeddings({"t"}), (std::vector<float>{0.5f, -1.0f}));
  try {
    embedder.GenerateEmbeddings({"t"});
    ADD_FAILURE() << "no exception";
  } catch (const RAGLibrary::RagException& e) {
    // A reply body that is not JSON is reported as a null JSON response.
    EXPECT_EQ(std::string(e.what()), "JSON Response is null.");
  }
  // The last three reply shapes escape as nlohmann::json::type_error, not as RagException.
  EXPECT_THROW(embedder.GenerateEmbeddings({"t"}), json::type_error);
  EXPECT_THROW(embedder.GenerateEmbeddings({"t"}), json::type_error);
  EXPECT_THROW(embedder.GenerateEmbeddings({"t"}), json::type_error);
}

TEST_F(EmbeddingOpenAITest, ProcessDocumentsEmbedsEveryDocumentOnce) {
  std::vector<Embedding::Document> documents;
  for (int i = 0; i < 7; ++i) documents.push_back(Embedding::Document({"doc", std::to_string(i)}, {}, {9}));
  // Even with 3 passed as the second argument, the server below sees at most one request in
  // flight, and exactly one request per document.
  const std::vector<Embedding::Document> results = EmbeddingOpenAI::EmbeddingOpenAI().ProcessDocuments(documents, 3);
  ASSERT_EQ(results.size(), 7u);
  for (const Embedding::Document& result : results) {
    // The pieces {"doc", "4"} are joined as "doc 4 ", so each result carries the vector for its
    // own text.
    EXPECT_EQ(result.embeddings, VectorFor("doc " + result.pageContent[1] + " "));
  }
  EXPECT_EQ(SharedServer().Requests().size(), 7u);
  EXPECT_EQ(SharedServer().MaxInFlight(), 1);
}

TEST_F(EmbeddingOpenAITest, ServiceErrorOnAWorkerReachesTheCaller) {
  // The first request gets the server's normal vector and the second gets an error object; the
  // server serves the remaining requests itself.
  SharedServer().Script(json::array({{{"kind", "embed"}}, {{"kind", "json"}, {"value", {{"error", "quota"}}}}}));
  std::vector<Embedding::Document> documents(5, Embedding::Document({"d"}, {}, {}));
  try {
    EmbeddingOpenAI::EmbeddingOpenAI().ProcessDocuments(documents, 2);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message is the error value serialized as JSON, so the quotes are part of it.
    EXPECT_EQ(std::string(e.what()), "\"quota\"");
  }
  // All five documents are still requested even though one reply failed.
  EXPECT_EQ(SharedServer().Requests().size(), 5u);
}

}  // namespace
