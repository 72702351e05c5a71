/*
 * Checks ChunkCount from several sides. Table cases compare its chunks with fixed expectations.
 * Chunk::SplitTextByCount is used as a reference over many units, texts and settings. Further
 * tests cover the source tag on each document, refusals at construction, an empty match that only
 * shows up while processing, a chunker built with no pattern, and batch runs, which must hold the
 * same per-record groups as calling ProcessSingleDocument on each record.
 */
#include "chunking/chunk_count.h"

#include <any>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "chunking/split_text.h"
#include "core/rag_exception.h"
#include "tests/chunking/chunk_test_support.h"

namespace {

using Chunk::ChunkCount;
using RAGLibrary::LoaderDataStruct;
using Strings = std::vector<std::string>;

// Runs one record with source "id" and keeps only the chunk texts.
Strings Chunks(ChunkCount& chunker, const Strings& pieces) {
  Strings texts;
  for (const auto& document : chunker.ProcessSingleDocument(LoaderDataStruct("id", pieces))) {
    texts.push_back(document.page_content);
  }
  return texts;
}

TEST(ChunkCount, UnitForms) {
  struct Case {
    const char* name;
    std::string unit;
    int overlap;
    int count_threshold;
    Strings pieces;
    Strings want;
  };
  // In worked_example, "a.b.c.d" with threshold 2 ends its first chunk after the second '.',
  // giving "a.b.". The next chunk starts one byte earlier because the overlap is 1, giving ".c.d".
  // A unit that never occurs yields no chunk at all, even for 5000 bytes. Overlap 600 clamps every
  // start to 0. Pieces are joined with '\n' before counting. A negative threshold keeps the whole
  // text as one chunk.
  const Case kCases[] = {
      {"worked_example", ".", 1, 2, {"a.b.c.d"}, {"a.b.", ".c.d"}},
      {"literal_unit_is_not_a_pattern", "a.b", 0, 1, {"xa.by axb a.bz"}, {"xa.b", "y axb a.bz"}},
      {"bare_prefix_is_literal", "regex:", 0, 1, {"1regex:2regex:3"}, {"1regex:", "2regex:3"}},
      {"regex_unit", "regex:[0-9]+", 0, 1, {"ab12cd3ef"}, {"ab12", "cd3ef"}},
      {"whitespace_unit_escaped", " ", 0, 2, {"a b c d"}, {"a b ", "c d"}},
      {"never_occurs", ".", 0, 1, {std::string(5000, 'x')}, {}},
      {"exactly_threshold_runs_to_end", ".", 0, 3, {"a.b.c.tail"}, {"a.b.c.tail"}},
      {"large_overlap_starts_at_zero", ".", 600, 1, {"a.b.c.d"}, {"a.", "a.b.", "a.b.c.d"}},
      {"newline_joins_pieces", ".", 1, 1, {"a.b", "c.d"}, {"a.", ".b\nc.d"}},
      {"newline_as_unit", "\n", 0, 1, {"l1", "l2", "l3"}, {"l1\n", "l2\nl3"}},
      {"negative_threshold_whole_text", ".", 0, -2, {"a.b.c"}, {"a.b.c"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE tags any failure with the case name.
    ChunkCount chunker(c.unit, c.overlap, c.count_threshold);
    EXPECT_EQ(Chunks(chunker, c.pieces), c.want);
  }
}

TEST(ChunkCount, CountsExactlyWhatSplitTextByCountCounts) {
  // Plain units are searched byte for byte and wrapped patterns by their match
  // bounds only; both must cut exactly where the general call cuts. A
  // backslash keeps its pattern meaning: 'x\.' is x, a backslash, any byte.
  struct Unit {
    std::string unit;
    std::string pattern;
  };
  // Each unit is paired with the pattern the reference call receives for it: a plain unit escaped
  // and wrapped in a group, and a "regex:" unit wrapped as written. "regex:a)x(b" shows that the
  // wrap is plain text concatenation, so the group boundaries shift: "(a)x(b)".
  const Unit kUnits[] = {{".", R"((\.))"},          {"aa", "(aa)"},         {"\xC3\xA9", "(\xC3\xA9)"},
                         {" ", "(\\ )"},           {"ab.", R"((ab\.))"},    {"\n", "(\\\n)"},
                         {"regex:a+", "(a+)"},     {"regex:[.!?]\\s", R"(([.!?]\s))"}, {"x\\.", R"((x\\.))"},
                         {"regex:a)x(b", "(a)x(b)"}};
  // The texts include a multi-byte unit, several pieces, one empty piece and no pieces at all.
  const Strings kTexts[] = {{"aaaaa"}, {"a.b.c"}, {"\xC3\xA9\xC3\xA9 \xC3\xA9"}, {"ab.ab.xab.", "x.y"},
                            {"l1", "l2 a. b! c"}, {"x - y -- z"}, {"a x\\y x\\.z"}, {"axb-axb"}, {""}, {}};
  for (const Unit& u : kUnits) {
    for (const Strings& text : kTexts) {
      // The pairs cover no overlap, an overlap larger than any text, and a negative threshold.
      for (const auto& [overlap, threshold] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{600, 1}, std::pair{2, -1}}) {
        SCOPED_TRACE(testing::Message() << "unit '" << u.unit << "' overlap " << overlap << " threshold " << threshold);
        ChunkCount chunker(u.unit, overlap, threshold);
        EXPECT_EQ(Chunks(chunker, text),
                  Chunk::SplitTextByCount(text, overlap, threshold, std::make_shared<re2::RE2>(u.pattern)));
      }
    }
  }
}

TEST(ChunkCount, DocumentsCarryTheSource) {
  ChunkCount chunker(".", 0, 1);
  const auto documents = chunker.ProcessSingleDocument(LoaderDataStruct("report", {"a.b."}));
  ASSERT_EQ(documents.size(), 2u);
  for (const auto& document : documents) {
    ASSERT_EQ(document.metadata.size(), 1u);
    // Each chunk carries exactly one metadata entry, the key spelled "fileIdentifer", holding the
    // record's source.
    EXPECT_EQ(std::any_cast<std::string>(document.metadata.at("fileIdentifer")), "report");
  }
}

TEST(ChunkCount, RefusedAtConstruction) {
  struct Case {
    const char* name;
    std::string unit;
    int count_threshold;
    const char* message;
  };
  // The empty-unit case with threshold 0 shows that the unit is checked before the threshold.
  // Compile errors are matched by prefix only, since RE2 supplies the rest of the text. A plain
  // unit ending in a backslash keeps the backslash, and the pattern it makes does not compile.
  const Case kCases[] = {
      {"empty_unit", "", 1, "count_unit cannot be an empty string."},
      {"empty_unit_checked_first", "", 0, "count_unit cannot be an empty string."},
      {"zero_threshold", ".", 0, "ChunkCount: count_threshold must not be 0"},
      {"invalid_regex", "regex:(", 1, "ChunkCount: count_unit 'regex:(' does not compile: "},
      {"unit_ending_in_backslash", "ab\\", 1, "ChunkCount: count_unit 'ab\\' does not compile: "},
      {"regex_matching_empty", "regex:a*", 1, "ChunkCount: count_unit 'regex:a*' matches the empty string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { ChunkCount(c.unit, 600, c.count_threshold); },
                testing::ThrowsMessage<RAGLibrary::RagException>(testing::StartsWith(c.message)));
  }
}

// "\b" can match empty, yet construction accepts the unit. Both a single call and a batch of three
// records with two workers must then throw.
TEST(ChunkCount, EmptyMatchInContextFailsTheCall) {
  // "\b" matches nothing in an empty text, so only a real text reveals it.
  ChunkCount chunker("regex:\\.|\\b", 0, 1);
  const auto record = LoaderDataStruct("id", {"a.b"});
  EXPECT_THROW(chunker.ProcessSingleDocument(record), RAGLibrary::RagException);
  // A batch runs on its own thread, as in the batch test below, so nothing it leaves on the thread
  // reaches later tests.
  std::thread([&] {
    EXPECT_THAT([&] { chunker.ProcessDocuments({record, record, record}, 2); },
                testing::ThrowsMessage<RAGLibrary::RagException>(testing::HasSubstr("matched an empty string")));
  }).join();
}

TEST(ChunkCount, DefaultBuiltChunkerRefusesToProcess) {
  ChunkCount chunker;
  const auto record = LoaderDataStruct("id", {"a.b"});
  const auto message = testing::StartsWith("ChunkCount: no counting pattern");
  EXPECT_THAT([&] { chunker.ProcessSingleDocument(record); }, testing::ThrowsMessage<RAGLibrary::RagException>(message));
  EXPECT_THAT([&] { chunker.ProcessDocuments({record}, 4); }, testing::ThrowsMessage<RAGLibrary::RagException>(message));
  // Even an empty batch is refused, so the pattern check comes before any work.
  EXPECT_THAT([&] { chunker.ProcessDocuments({}, 4); }, testing::ThrowsMessage<RAGLibrary::RagException>(message));
}

// The 41 sample records are first chunked one by one as the reference. Only with a single worker
// is the flattened order fixed; for other worker counts, 0 included, the test checks that each
// record still forms one whole group.
TEST(ChunkCount, BatchKeepsEveryGroupWhole) {
  const auto records = chunk_test::SampleRecords(41);
  ChunkCount chunker(".", 3, 2);
  std::vector<RAGLibrary::Document> sequential;
  for (const auto& record : records) {
    const auto documents = chunker.ProcessSingleDocument(record);
    sequential.insert(sequential.end(), documents.begin(), documents.end());
  }
  for (int max_workers : {1, 4, 0}) {
    SCOPED_TRACE(testing::Message() << "max_workers " << max_workers);
    std::thread([&] {
      const auto batch = chunker.ProcessDocuments(records, max_workers);
      if (max_workers == 1) EXPECT_EQ(chunk_test::Flatten(batch), chunk_test::Flatten(sequential));
      EXPECT_EQ(chunk_test::Groups(batch).size(), records.size());
      EXPECT_EQ(chunk_test::SortedGroups(batch), chunk_test::SortedGroups(sequential));
    }).join();
  }
}

}  // namespace
