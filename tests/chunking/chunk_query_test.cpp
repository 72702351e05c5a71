/*
 * Checks ChunkQuery, which splits a record into chunks, embeds them and keeps those whose cosine
 * similarity to a query vector reaches a threshold. The tests work out the expected similarities
 * with the same embedding function and compare the kept chunks against them. They also cover a
 * zero or wrongly sized query, missing embeddings and a bad overlap. They check that the batch
 * entry point embeds its query text before it touches any record. Several refusals are also
 * written to stderr with a trailing newline, and the tests check that text too.
 */
#include "chunking/chunk_query.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "chunk_test_support.h"
#include "chunking/embedding_similarity.h"
#include "chunking/local_embeddings.h"
#include "chunking/split_text.h"
#include "core/rag_exception.h"
#include "temp_model_folder.h"

namespace {

using chunk_test::kSentences;
using Chunk::ChunkQuery;

// The fixture supplies a temporary model folder, and its RemoveModel is used below to make model
// loading fail.
class ChunkQueryTest : public chunk_test::TempModelFolder {};

// Keeps only each document's text, in result order, so results compare directly with the chunk
// lists from SplitText.
std::vector<std::string> Texts(const std::vector<RAGLibrary::Document>& documents) {
  std::vector<std::string> texts;
  for (const auto& [id, text] : chunk_test::Flatten(documents)) texts.push_back(text);
  return texts;
}

// Reference cosine in double precision, separate from the library's CosineSimilarity. For a =
// (3,4) and b = (4,3) it gives 24 / sqrt(25 * 25) = 0.96, and a zero vector gives 0/0, which is
// NaN.
double Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    dot += double(a[k]) * b[k];
    na += double(a[k]) * a[k];
    nb += double(b[k]) * b[k];
  }
  return dot / std::sqrt(na * nb);
}

// Thresholds between and at the chunks' similarities: each keeps exactly the
// chunks at or above it, in text order.
TEST_F(ChunkQueryTest, KeepsExactlyTheChunksAtOrAboveTheThreshold) {
  const RAGLibrary::LoaderDataStruct item("notes", kSentences);
  // These must be the same chunks the chunker below makes with size 40 and overlap 10, because the
  // expectations are indexed by them.
  const std::vector<std::string> chunks = Chunk::SplitText(kSentences, 10, 40);
  const std::vector<float> query = EmbeddingHuggingFaceTransformers({"the lazy brown dog"}).front();
  const auto vectors = EmbeddingHuggingFaceTransformers(chunks);
  std::vector<double> similarity;
  for (const auto& v : vectors) similarity.push_back(Cosine(query, v));

  // -2 and 2 lie outside cosine's range [-1, 1], so they check the keep-all and keep-none ends.
  std::vector<float> thresholds = {-2.0f, 2.0f};
  for (double s : similarity) {
    // Probes just below and just above each similarity, so every boundary between neighbouring
    // similarities is crossed. For a similarity of 0.5, the probe 0.4999 keeps that chunk and
    // 0.5001 drops it.
    for (double t : {s - 1e-4, s + 1e-4}) {
      // Far enough from every similarity that float rounding cannot flip a chunk.
      if (std::all_of(similarity.begin(), similarity.end(), [&](double o) { return std::abs(o - t) > 1e-5; })) {
        thresholds.push_back(static_cast<float>(t));
      }
    }
  }
  // Chunk size 40 and overlap 10, matching the SplitText call above.
  const ChunkQuery chunker(40, 10, Chunk::HuggingFace, "");
  for (float threshold : thresholds) {
    SCOPED_TRACE(threshold);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // The expected result is the chunks, in text order, whose double-precision similarity
      // reaches the threshold.
      if (similarity[i] >= threshold) want.push_back(chunks[i]);
    }
    // The query is passed as a vector here, so this call does not embed any query.
    const auto documents = chunker.ProcessSingleDocument(item, query, threshold);
    EXPECT_EQ(Texts(documents), want);
    // Every kept chunk carries the record id as its fileIdentifer.
    for (const auto& [id, text] : chunk_test::Flatten(documents)) EXPECT_EQ(id, "notes");
  }
  // A chunk whose similarity equals the threshold exactly is kept.
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // The library's own float similarity is used as the threshold, so the comparison hits exact
    // equality and shows that the check is >= rather than >.
    const float threshold = Chunk::CosineSimilarity(query, vectors[k]);
    const auto texts = Texts(chunker.ProcessSingleDocument(item, query, threshold));
    // k in the failure message names the chunk that was dropped.
    EXPECT_NE(std::find(texts.begin(), texts.end(), chunks[k]), texts.end()) << k;
  }
}

TEST_F(ChunkQueryTest, ZeroQueryKeepsNothingAndEmptyTextGivesNothing) {
  const ChunkQuery chunker(40, 10, Chunk::HuggingFace, "");
  // A 32-value zero vector matches the chunk embedding length, so no length error is raised. Its
  // cosine is 0/0 = NaN, and NaN >= -2 is false, so even the lowest threshold keeps nothing.
  const std::vector<float> zero(32, 0.0f);
  EXPECT_TRUE(chunker.ProcessSingleDocument({"notes", kSentences}, zero, -2.0f).empty());
  const std::vector<float> query = EmbeddingHuggingFaceTransformers({"hello"}).front();
  // Empty text yields no chunks, so the result is empty.
  EXPECT_TRUE(chunker.ProcessSingleDocument({"empty", {}}, query, -2.0f).empty());
  // No chunk to compare, so a query of any length passes.
  EXPECT_TRUE(chunker.ProcessSingleDocument({"empty", {}}, {1.0f}, -2.0f).empty());
}

TEST_F(ChunkQueryTest, QueryOfAnotherLengthIsRefused) {
  const ChunkQuery chunker(40, 10, Chunk::HuggingFace, "");
  // Lengths 3, 33 and 0 all differ from the chunk embeddings' 32, covering a shorter, a longer and
  // an empty query.
  for (const std::vector<float>& query : {std::vector<float>{1, 0, 0}, std::vector<float>(33, 0.1f),
                                          std::vector<float>{}}) {
    SCOPED_TRACE(query.size());
    testing::internal::CaptureStderr();
    try {
      chunker.ProcessSingleDocument({"notes", kSentences}, query, 0.0f);
      ADD_FAILURE() << "no exception";
    } catch (const RAGLibrary::RagException& e) {
      // The message names both lengths, for example 3 and 32 for the first query.
      const std::string want = "Cosine similarity: the query embedding has " + std::to_string(query.size()) +
                               " values, the chunk embedding 32";
      EXPECT_EQ(e.what(), want);
      // The same text is printed to stderr, followed by a newline.
      EXPECT_EQ(testing::internal::GetCapturedStderr(), want + "\n");
    }
  }
}

// The batch embeds the query once and filters each record with it.
TEST_F(ChunkQueryTest, BatchMatchesSingleDocumentsWithTheEmbeddedQuery) {
  std::vector<RAGLibrary::LoaderDataStruct> items;
  for (std::size_t i = 0; i < kSentences.size(); ++i) {
    // Record i holds the sentences from index i on, so the records get shorter and the last holds
    // one sentence.
    items.emplace_back("doc-" + std::to_string(i), std::vector<std::string>(kSentences.begin() + i, kSentences.end()));
  }
  const std::string query_text = "the quick fox";
  const std::vector<float> query = EmbeddingHuggingFaceTransformers({query_text}).front();
  // Size 30 with overlap 5 gives several chunks per record.
  const ChunkQuery chunker(30, 5, Chunk::HuggingFace, "");
  std::vector<RAGLibrary::Document> sequential;
  for (const auto& item : items) {
    // Reference result: each record is filtered alone with the query embedded beforehand, and the
    // results are joined in record order.
    for (auto& document : chunker.ProcessSingleDocument(item, query, 0.3f)) sequential.push_back(document);
  }
  // Makes sure threshold 0.3 keeps something, so the comparisons below cannot pass on empty
  // results.
  ASSERT_FALSE(sequential.empty());
  // With one worker, the batch must match the sequential result exactly, order included.
  EXPECT_EQ(chunk_test::Flatten(chunker.ProcessDocuments(items, query_text, 0.3f, 1)),
            chunk_test::Flatten(sequential));
  // With four workers the records may come back in another order, so only the per-record groups
  // are compared, sorted by id. Each record's chunks must still be consecutive and in order.
  EXPECT_EQ(chunk_test::SortedGroups(chunker.ProcessDocuments(items, query_text, 0.3f, 4)),
            chunk_test::SortedGroups(sequential));
  // An empty batch returns nothing once the query is embedded.
  EXPECT_TRUE(chunker.ProcessDocuments({}, query_text, 0.3f, 4).empty());
}

// The query is embedded before any record: with no model even an empty batch fails.
TEST_F(ChunkQueryTest, BatchFailsBeforeAnyRecordWhenTheQueryCannotBeEmbedded) {
  // Without the model file, loading throws the runtime's exception rather than a RagException.
  RemoveModel();
  const ChunkQuery chunker(40, 10, Chunk::HuggingFace, "");
  testing::internal::CaptureStderr();
  EXPECT_THROW(chunker.ProcessDocuments({}, "query", 0.5f, 4), Ort::Exception);
  // Something is written to stderr before the exception leaves, but only its presence is checked.
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());

  // With this model value the query text gets no embedding, so the batch refuses before it chunks
  // the record.
  const ChunkQuery nothing(40, 10, static_cast<Chunk::EmbeddingModel>(2), "");
  testing::internal::CaptureStderr();
  try {
    nothing.ProcessDocuments({{"notes", kSentences}}, "query", 0.5f, 4);
    ADD_FAILURE() << "no exception";
  } catch (const RAGLibrary::RagException& e) {
    EXPECT_STREQ(e.what(), "Query chunking: the query 'query' got no embedding");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Query chunking: the query 'query' got no embedding\n");
}

TEST_F(ChunkQueryTest, MissingEmbeddingsAreRefused) {
  // The query is given directly here, so the failure comes from embedding the chunks: one chunk
  // and zero vectors.
  const ChunkQuery nothing(100, 20, static_cast<Chunk::EmbeddingModel>(2), "");
  testing::internal::CaptureStderr();
  EXPECT_THROW(nothing.ProcessSingleDocument({"notes", {"hello world"}}, {1.0f}, 0.0f), RAGLibrary::RagException);
  // The message names the record id and both counts.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Query chunking 'notes': 0 embeddings for 1 chunks\n");
}

// An overlap equal to the chunk size is refused.
TEST(ChunkQuery, ConstructorChecksOverlap) {
  try {
    ChunkQuery(50, 50, Chunk::HuggingFace, "");
    ADD_FAILURE() << "accepted";
  } catch (const RAGLibrary::RagException& e) {
    EXPECT_STREQ(e.what(), "The overlap value must be smaller than the chunk size.");
  }
}

}  // namespace
