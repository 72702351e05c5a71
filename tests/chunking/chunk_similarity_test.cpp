/*
 * Checks ChunkSimilarity, which splits each record into chunks, embeds them and returns every
 * chunk ordered from most to least central. A chunk's centrality is the inner product of its
 * embedding with the sum of all chunk embeddings. The main test recomputes that score in double
 * precision from the same embedding function and checks the returned order against it. Other tests
 * cover empty and short texts, batches with one and four workers, a missing model, missing
 * embeddings and overlap validation.
 */
#include "chunking/chunk_similarity.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "chunk_test_support.h"
#include "chunking/local_embeddings.h"
#include "chunking/split_text.h"
#include "core/rag_exception.h"
#include "temp_model_folder.h"

namespace {

using chunk_test::kSentences;
using Chunk::ChunkSimilarity;

// The fixture supplies a temporary model folder, and RemoveModel is used below to take the model
// away.
class ChunkSimilarityTest : public chunk_test::TempModelFolder {};

// Keeps only each document's text, in result order.
std::vector<std::string> Texts(const std::vector<RAGLibrary::Document>& documents) {
  std::vector<std::string> texts;
  for (const auto& [id, text] : chunk_test::Flatten(documents)) texts.push_back(text);
  return texts;
}

// Centrality in double precision: e_i · (e_0 + ... + e_(n-1)).
std::vector<double> Centrality(const std::vector<std::vector<float>>& vectors) {
  // The size is taken from the first row, so the list must not be empty; the one caller asserts
  // more than four chunks.
  std::vector<double> total(vectors.front().size(), 0.0);
  for (const auto& v : vectors) for (std::size_t k = 0; k < v.size(); ++k) total[k] += v[k];
  std::vector<double> sums;
  for (const auto& v : vectors) {
    double s = 0;
    // Float values are multiplied by the double totals. Rows (1,0), (2,0) and (0,1) sum to (3,1)
    // and score 3, 6 and 1.
    for (std::size_t k = 0; k < v.size(); ++k) s += v[k] * total[k];
    sums.push_back(s);
  }
  return sums;
}

TEST_F(ChunkSimilarityTest, ReturnsEveryChunkMostCentralFirst) {
  const RAGLibrary::LoaderDataStruct item("notes", kSentences);
  const std::vector<std::string> chunks = Chunk::SplitText(kSentences, 10, 40);
  // More than four chunks keeps the ordering check from being trivial.
  ASSERT_GT(chunks.size(), 4u);
  const std::vector<RAGLibrary::Document> documents =
      ChunkSimilarity(40, 10, Chunk::HuggingFace, "").ProcessSingleDocument(item);

  const std::vector<std::string> got = Texts(documents);
  // No chunk may be dropped or repeated; only the order may differ from text order.
  EXPECT_THAT(got, testing::UnorderedElementsAreArray(chunks));
  const std::vector<double> sums = Centrality(EmbeddingHuggingFaceTransformers(chunks));
  std::vector<double> got_sums;
  for (const std::string& text : got) {
    // Maps each returned text back to its score through its position in the split. A repeated text
    // maps to its first position, and an identical text has the same embedding and so the same
    // score.
    got_sums.push_back(sums[std::find(chunks.begin(), chunks.end(), text) - chunks.begin()]);
  }
  // Scores must not increase, with a 1e-5 allowance because the library's float sums may order
  // near-ties differently from these doubles.
  for (std::size_t k = 1; k < got_sums.size(); ++k) EXPECT_GE(got_sums[k - 1] + 1e-5, got_sums[k]) << k;
  // The first chunk must carry the highest score.
  EXPECT_DOUBLE_EQ(got_sums.front(), *std::max_element(sums.begin(), sums.end()));
  for (const auto& [id, text] : chunk_test::Flatten(documents)) EXPECT_EQ(id, "notes");
  // Each document carries only its fileIdentifer entry.
  for (const auto& document : documents) EXPECT_EQ(document.metadata.size(), 1u);
}

TEST_F(ChunkSimilarityTest, ShortAndEmptyTexts) {
  const ChunkSimilarity chunker(100, 20, Chunk::HuggingFace, "");
  EXPECT_TRUE(chunker.ProcessSingleDocument({"empty", {}}).empty());
  // A single empty string gives no chunks rather than one empty chunk.
  EXPECT_TRUE(chunker.ProcessSingleDocument({"blank", {""}}).empty());
  // A text shorter than the chunk size comes back as one chunk, unchanged.
  EXPECT_EQ(Texts(chunker.ProcessSingleDocument({"one", {"hello world"}})), std::vector<std::string>{"hello world"});
}

TEST_F(ChunkSimilarityTest, BatchKeepsEachRecordTogether) {
  std::vector<RAGLibrary::LoaderDataStruct> items;
  for (std::size_t i = 0; i < kSentences.size(); ++i) {
    // Record i holds the sentences from index i on, so the records vary in length.
    items.emplace_back("doc-" + std::to_string(i),
                       std::vector<std::string>(kSentences.begin() + i, kSentences.end()));
  }
  const ChunkSimilarity chunker(30, 5, Chunk::HuggingFace, "");
  std::vector<RAGLibrary::Document> sequential;
  for (const auto& item : items) {
    for (auto& document : chunker.ProcessSingleDocument(item)) sequential.push_back(document);
  }
  // With one worker, the order must match the sequential result exactly.
  EXPECT_EQ(chunk_test::Flatten(chunker.ProcessDocuments(items, 1)), chunk_test::Flatten(sequential));
  // With four workers only the sorted groups are compared, so record order is free, but each
  // record's chunks must stay consecutive and ordered.
  EXPECT_EQ(chunk_test::SortedGroups(chunker.ProcessDocuments(items, 4)), chunk_test::SortedGroups(sequential));
  EXPECT_TRUE(chunker.ProcessDocuments({}, 4).empty());
}

// Each record loads the model: a missing one fails every record, also an
// empty one, and the batch passes the failure on instead of ending the process.
TEST_F(ChunkSimilarityTest, MissingModelFailsInOrder) {
  RemoveModel();
  const ChunkSimilarity chunker(100, 20, Chunk::HuggingFace, "");
  testing::internal::CaptureStderr();
  EXPECT_THROW(chunker.ProcessSingleDocument({"empty", {}}), Ort::Exception);
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  testing::internal::CaptureStderr();
  EXPECT_THROW(chunker.ProcessDocuments({{"a", {"text"}}, {"b", {"more text"}}}, 2), Ort::Exception);
  // The captured text is read only to end the capture; its content is not checked.
  testing::internal::GetCapturedStderr();
}

// A model value that embeds nothing gives no vectors for the chunks: refused,
// never paired with the wrong chunk.
TEST_F(ChunkSimilarityTest, MissingEmbeddingsAreRefused) {
  const ChunkSimilarity chunker(100, 20, static_cast<Chunk::EmbeddingModel>(2), "");
  // With no chunks there is nothing to embed, so the empty record passes even with this model
  // value.
  EXPECT_TRUE(chunker.ProcessSingleDocument({"empty", {}}).empty());
  testing::internal::CaptureStderr();
  try {
    chunker.ProcessSingleDocument({"notes", {"hello world"}});
    ADD_FAILURE() << "no exception";
  } catch (const RAGLibrary::RagException& e) {
    // The message names the record and gives both counts.
    EXPECT_STREQ(e.what(), "Similarity chunking 'notes': 0 embeddings for 1 chunks");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Similarity chunking 'notes': 0 embeddings for 1 chunks\n");
}

TEST(ChunkSimilarity, ConstructorChecksOverlap) {
  // Equal, larger and equal-negative overlaps are all refused, since none is below its size.
  for (const auto& [size, overlap] : {std::pair{100, 100}, {100, 120}, {-5, -5}}) {
    try {
      ChunkSimilarity(size, overlap, Chunk::HuggingFace, "");
      ADD_FAILURE() << size << " " << overlap << " accepted";
    } catch (const RAGLibrary::RagException& e) {
      EXPECT_STREQ(e.what(), "The overlap value must be smaller than the chunk size.");
    }
  }
  // A negative overlap below the size is accepted, so only overlap < size is checked.
  EXPECT_NO_THROW(ChunkSimilarity(100, -5, Chunk::HuggingFace, ""));
}

}  // namespace
