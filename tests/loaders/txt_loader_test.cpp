/*
 * Tests TXTLoader: which lines of a file become entries, how records are named by file stem, where
 * keyword hits are placed (entry index and byte offset), how an empty loader answers, and how an
 * unreadable file fails inline versus on a worker. The Load helper builds a loader and makes one
 * reader call while stdout is captured, so output printed during loading is swallowed. Most checks
 * run with zero and with one worker so that both paths give the same records.
 */
#include "loaders/txt_loader.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "tests/loaders/temp_tree.h"

namespace {

using quillmark_test::TempTree;
using RAGLibrary::DataExtractRequestStruct;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Loads the given paths and swallows the "IsRegularFile" lines.
std::unique_ptr<TXTLoader::TXTLoader> Load(const std::vector<DataExtractRequestStruct>& paths, unsigned workers) {
  ::testing::internal::CaptureStdout();
  auto loader = std::make_unique<TXTLoader::TXTLoader>(paths, workers);
  // The result is dropped; this reader call lets the loading finish, and print, before the capture
  // ends.
  loader->GetTextContent("");
  ::testing::internal::GetCapturedStdout();
  return loader;
}

TEST(TXTLoader, KeepsNonBlankLinesByteForByte) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;  // empty: no record at all
  };
  // Lines made only of whitespace are dropped, and others are kept byte for byte. For
  // "a\r\nb\r\n\r\n", splitting on line feeds gives "a\r", "b\r", "\r" and "", and the last two
  // are blank.
  const Case cases[] = {
      {"empty", "", {}},
      {"blank_lines_only", "\n  \n\t\r\n\v\f\n", {}},
      {"crlf", "a\r\nb\r\n\r\n", {"a\r", "b\r"}},
      {"no_final_line_feed", "x\n\ny", {"x", "y"}},
      {"spaces_kept", "  lead and trail \t\n", {"  lead and trail \t"}},
      {"nul_byte", std::string(" \0 \n", 4), {std::string(" \0 ", 3)}},
      {"high_bytes", " \xc2\xa0 \n\xff", {" \xc2\xa0 ", "\xff"}},
      {"carriage_return_only_is_blank", "\r\nz", {"z"}},
  };
  // One tree for all cases; each file is named after its case, so the stems differ.
  TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tree.Write(std::string(c.name) + ".txt", c.content);
    for (unsigned workers : {0u, 1u}) {
      // A new loader for each worker count, so the two runs do not share records.
      auto loader = Load({{path, 0}}, workers);
      std::optional<RAGLibrary::LoaderDataStruct> record = loader->GetTextContent(c.name);
      if (c.want.empty()) {
        EXPECT_FALSE(record.has_value());
      } else {
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->fileIdentifer, c.name);
        EXPECT_EQ(record->textContent, c.want);
      }
    }
  }
}

TEST(TXTLoader, NamesRecordsByStemAndKeepsRepeats) {
  TempTree tree;
  std::string first = tree.Write("one/report.final.txt", "first");
  tree.Write("two/report.final.txt", "second");
  for (unsigned workers : {0u, 1u}) {
    SCOPED_TRACE(workers);
    // One worker keeps the order of the requests.
    auto loader = Load({{first, 0}, {tree.Path("two"), 0}, {first, 0}}, workers);
    ASSERT_TRUE(loader->GetTextContent("report.final").has_value());
    EXPECT_THAT(loader->GetTextContent("report.final")->textContent, ElementsAre("first"));
    EXPECT_FALSE(loader->GetTextContent("report.final.txt").has_value());
    // Record names are matched case-sensitively.
    EXPECT_FALSE(loader->GetTextContent("Report.final").has_value());
    RAGLibrary::UpperKeywordData hits = loader->GetKeywordOccurences("s");
    // Records sharing a name add up under it, in record order.
    EXPECT_EQ(hits.totalOccurences, 3);
    // "s" is at byte 3 of "first", byte 0 of "second" and byte 3 of "first" again: three hits, in
    // request order.
    EXPECT_THAT(hits.keywordDataPerFile["report.final"].position, ElementsAre(Pair(0, 3), Pair(0, 0), Pair(0, 3)));
  }
}

TEST(TXTLoader, KeywordPositionsAreEntryAndByteOffset) {
  TempTree tree;
  // "ação" is 6 bytes: a, ç (2), ã (2), o.
  tree.Write("docs/pt.txt", "uma ação e outra ação\n\nação\n");
  tree.Write("docs/aa.txt", "aaa\nxa\nay\n");
  tree.Write("docs/Zeta.txt", "nothing here\n");
  // Folder request with two workers; the three files become records pt, aa and Zeta.
  auto loader = Load({{tree.Path("docs"), 0}}, 2);

  RAGLibrary::UpperKeywordData hits = loader->GetKeywordOccurences("ação");
  EXPECT_EQ(hits.totalOccurences, 3);
  ASSERT_EQ(hits.keywordDataPerFile.size(), 1u);
  EXPECT_EQ(hits.keywordDataPerFile["pt"].occurrences, 3);
  // "uma " is 4 bytes, so the first hit is at 4; that word's 6 bytes plus " e outra " bring the
  // second to 19. The blank line is dropped, so the last "ação" is entry 1.
  EXPECT_THAT(hits.keywordDataPerFile["pt"].position, ElementsAre(Pair(0, 4), Pair(0, 19), Pair(1, 0)));

  // Overlapping hits count; a keyword split across two lines does not.
  hits = loader->GetKeywordOccurences("aa");
  EXPECT_EQ(hits.totalOccurences, 2);
  EXPECT_THAT(hits.keywordDataPerFile["aa"].position, ElementsAre(Pair(0, 0), Pair(0, 1)));

  // The empty keyword matches at every offset up to each line's length.
  hits = loader->GetKeywordOccurences("");
  // A line of n bytes gives n + 1 empty matches: "aaa" 4, "xa" 3, "ay" 3. The same rule gives Zeta
  // 13, pt 26 (21 characters, 25 bytes) and 7 for the last "ação" line.
  EXPECT_EQ(hits.keywordDataPerFile["aa"].occurrences, 4 + 3 + 3);
  EXPECT_EQ(hits.totalOccurences, 4 + 3 + 3 + 13 + 26 + 7);
  // Keys in byte order: upper case first.
  std::vector<std::string> keys;
  for (const auto& [key, value] : hits.keywordDataPerFile) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("Zeta", "aa", "pt"));

  EXPECT_TRUE(loader->KeywordExists("pt", "outra"));
  EXPECT_TRUE(loader->KeywordExists("aa", ""));
  // The two lines are separate entries, so a keyword spanning the line feed is not found.
  EXPECT_FALSE(loader->KeywordExists("aa", "xa\nay"));
  EXPECT_FALSE(loader->KeywordExists("PT", "outra"));
  EXPECT_FALSE(loader->KeywordExists("missing", ""));
}

TEST(TXTLoader, AnEmptyLoaderAnswersAtOnce) {
  // No requests and three idle workers; the reader calls below must return rather than wait.
  TXTLoader::TXTLoader loader({}, 3);
  EXPECT_FALSE(loader.GetTextContent("x").has_value());
  EXPECT_FALSE(loader.KeywordExists("x", ""));
  RAGLibrary::UpperKeywordData hits = loader.GetKeywordOccurences("x");
  EXPECT_EQ(hits.totalOccurences, 0);
  EXPECT_TRUE(hits.keywordDataPerFile.empty());
}

// /proc/self/mem is a regular file whose first bytes cannot be read.
TEST(TXTLoader, AnUnreadableFileFailsInlineAndIsReportedOnAWorker) {
  TempTree tree;
  std::string good = tree.Write("docs/good.txt", "fine\n");
  // The ".txt" link name lets the extension filter accept it, and its stem is "bad".
  std::filesystem::create_symlink("/proc/self/mem", tree.Path("docs/bad.txt"));
  std::string bad = tree.Path("docs/bad.txt");

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // With zero workers, the bad second request throws out of the constructor.
  EXPECT_THROW(TXTLoader::TXTLoader({{good, 0}, {bad, 0}}, 0), RAGLibrary::RagException);
  TXTLoader::TXTLoader inline_loader({}, 0);
  // The bad file comes first, so the throw happens before good.txt is read, and no "good" record
  // exists.
  EXPECT_THROW(inline_loader.InsertDataToExtract({{bad, 0}, {good, 0}}), RAGLibrary::RagException);
  EXPECT_FALSE(inline_loader.GetTextContent("good").has_value());

  // On a worker both bad requests are reported and dropped, and good.txt still loads.
  TXTLoader::TXTLoader worker_loader({{bad, 0}, {good, 0}, {bad, 0}}, 1);
  EXPECT_TRUE(worker_loader.GetTextContent("good").has_value());
  EXPECT_FALSE(worker_loader.GetTextContent("bad").has_value());
  ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // FileReader's own line and the worker's report, for each failure.
  EXPECT_GE(std::count(err.begin(), err.end(), '\n'), 6);
}

}  // namespace
