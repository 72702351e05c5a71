/*
 * Checks ChunkDefault's constructor rule that the overlap must be smaller than the size, the chunk
 * texts and source tag, the empty inputs, and batch runs. Whatever the worker count, a batch must
 * give the same per-record groups as calling ProcessSingleDocument on each record.
 */
#include "chunking/chunk_default.h"

#include <any>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chunking/split_text.h"
#include "core/rag_exception.h"
#include "tests/chunking/chunk_test_support.h"

namespace {

using Chunk::ChunkDefault;
using RAGLibrary::LoaderDataStruct;
using Strings = std::vector<std::string>;

Strings Texts(const std::vector<RAGLibrary::Document>& documents) {
  Strings texts;
  for (const auto& document : documents) texts.push_back(document.page_content);
  return texts;
}

// Only an overlap at or above the size is refused. Negative sizes and overlaps pass, and equality
// gives the exact message.
TEST(ChunkDefault, OverlapMustBeSmallerThanSize) {
  struct Case {
    int chunk_size;
    int overlap;
    bool ok;
  };
  const Case kCases[] = {{100, 20, true}, {100, -5, true}, {-5, -10, true},
                         {100, 100, false}, {100, 120, false}, {20, 20, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.chunk_size << "/" << c.overlap);
    if (c.ok) {
      EXPECT_NO_THROW(ChunkDefault(c.chunk_size, c.overlap));
    } else {
      EXPECT_THAT([&] { ChunkDefault(c.chunk_size, c.overlap); },
                  testing::ThrowsMessage<RAGLibrary::RagException>(
                      testing::StrEq("The overlap value must be smaller than the chunk size.")));
    }
  }
}

TEST(ChunkDefault, OneDocumentPerChunkTaggedWithSource) {
  ChunkDefault chunker(5, 2);
  const auto documents = chunker.ProcessSingleDocument(LoaderDataStruct("notes", {"abcdef", "ghij"}));
  // The pieces join to "abcdef\nghij", 11 characters. Size 5 with overlap 2 steps by 3, so chunks
  // start at 0, 3, 6 and 9: "abcde", "def\ng", "\nghij" and the short tail "ij".
  EXPECT_EQ(Texts(documents), (Strings{"abcde", "def\ng", "\nghij", "ij"}));
  for (const auto& document : documents) {
    ASSERT_EQ(document.metadata.size(), 1u);
    EXPECT_EQ(std::any_cast<std::string>(document.metadata.at("fileIdentifer")), "notes");
  }
}

TEST(ChunkDefault, EmptyTextsGiveNoDocuments) {
  ChunkDefault chunker(5, 2);
  // No pieces, or one empty piece, give nothing. Two empty pieces join to "\n", which is text and
  // so becomes one chunk.
  EXPECT_TRUE(chunker.ProcessSingleDocument(LoaderDataStruct("a", {})).empty());
  EXPECT_TRUE(chunker.ProcessSingleDocument(LoaderDataStruct("a", {""})).empty());
  EXPECT_EQ(Texts(chunker.ProcessSingleDocument(LoaderDataStruct("a", {"", ""}))), Strings{"\n"});
  EXPECT_TRUE(chunker.ProcessDocuments({}, 4).empty());
}

TEST(ChunkDefault, BatchKeepsEveryGroupWhole) {
  const auto records = chunk_test::SampleRecords(53);
  ChunkDefault chunker(40, 7);
  std::vector<RAGLibrary::Document> sequential;
  for (const auto& record : records) {
    const auto documents = chunker.ProcessSingleDocument(record);
    sequential.insert(sequential.end(), documents.begin(), documents.end());
  }
  // The worker counts include 0, -1 and 1000, more than the 53 records.
  for (int max_workers : {1, 2, 3, 8, 0, -1, 1000}) {
    SCOPED_TRACE(testing::Message() << "max_workers " << max_workers);
    // A fresh thread each time: a batch leaves its team size as the thread's default.
    std::thread([&] {
      const auto batch = chunker.ProcessDocuments(records, max_workers);
      if (max_workers == 1) {
        EXPECT_EQ(chunk_test::Flatten(batch), chunk_test::Flatten(sequential));
      }
      // Each source once, as one group in chunk order; the groups in any order.
      EXPECT_EQ(chunk_test::Groups(batch).size(), records.size());
      EXPECT_EQ(chunk_test::SortedGroups(batch), chunk_test::SortedGroups(sequential));
    }).join();
  }
}

}  // namespace
