/*
 * Exercises PDFLoader on fixture PDFs: page limits, the text kept for each page, files that cannot
 * be opened or lack a page, batches that stop at a failing file, folders loaded by worker threads,
 * and many loaders running on concurrent threads. Each request pairs a path with a page limit and
 * is given to the constructor or to InsertDataToExtract, along with a worker count. Results are
 * read back through GetTextContent, keyed by file stem, and through GetKeywordOccurences and
 * KeywordExists. With zero workers, failures reach the caller as RagException messages, which
 * FailureOf turns into strings; with workers, the tests expect the constructor not to throw and
 * expect the failures on stderr instead.
 */
#include "loaders/pdf_loader.h"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "tests/loaders/temp_tree.h"

namespace {

using RAGLibrary::DataExtractRequestStruct;
using Requests = std::vector<DataExtractRequestStruct>;

// QUILLMARK_SOURCE_DIR is joined to the literal at compile time, so fixture paths do not depend on
// the working directory.
const std::string kFixtures = QUILLMARK_SOURCE_DIR "/tests/fixtures/pdf/";

std::string Fixture(const std::string& name) { return kFixtures + name; }

// Counts overlapping matches because each search restarts one byte past the last hit: "aaa" holds
// "aa" twice.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives the RagException message, or an empty string when the insert succeeds; any other exception
// type escapes and fails the test.
std::string FailureOf(PDFLoader::PDFLoader& loader, const Requests& requests) {
  try {
    loader.InsertDataToExtract(requests);
  } catch (const RAGLibrary::RagException& e) {
    return e.what();
  }
  return "";
}

TEST(PDFLoader, PageLimit) {
  struct Case {
    unsigned int limit;
    std::size_t pages;  // 0: the request fails
  };
  // Limit 0 reads the whole ten pages, 3 reads the first three and 10 reads exactly all of them;
  // 11 is past the end and fails.
  const Case cases[] = {{0, 10}, {3, 3}, {10, 10}, {11, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // A fresh loader for each case, so a record left by one case cannot stand in for a missing one
    // in the next.
    PDFLoader::PDFLoader loader({}, 0);
    // Stdout carries the "Number of pages" line and stderr the failure line; both are compared
    // exactly below.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string failure = FailureOf(loader, {{Fixture("ten_pages.pdf"), c.limit}});
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    std::optional<RAGLibrary::LoaderDataStruct> record = loader.GetTextContent("ten_pages");
    if (c.pages == 0) {
      EXPECT_EQ(failure, "End page limit is bigger than total page size");
      EXPECT_EQ(err, "End page limit is bigger than total page size\n");
      EXPECT_EQ(out.find("Number of pages"), std::string::npos);
      EXPECT_FALSE(record);
      continue;
    }
    EXPECT_EQ(failure, "");
    EXPECT_NE(out.find("Number of pages: 10\n"), std::string::npos);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->textContent.size(), c.pages);
    // rfind with start position 0 only tests position 0, so this is a starts-with check.
    EXPECT_EQ(record->textContent[0].rfind("Page 1 of ten.\nKeyword quill appears once here.\n", 0), 0u);
    // The last entry belongs to the last page read, e.g. limit 3 gives "Page 3 of ten.".
    EXPECT_EQ(record->textContent.back().rfind("Page " + std::to_string(c.pages) + " of ten.", 0), 0u);
  }
}

TEST(PDFLoader, PageTexts) {
  PDFLoader::PDFLoader loader({{Fixture("image_page.pdf"), 0}, {Fixture("non_bmp.pdf"), 0},
                               {Fixture("zero_pages.pdf"), 0}},
                              0);
  // A page holding only a picture still gets an entry, the empty string, so entry indexes stay
  // page numbers.
  EXPECT_EQ(loader.GetTextContent("image_page")->textContent,
            (std::vector<std::string>{"Before the picture.\n\n", "", "After the picture.\n\n"}));
  // Outside the Basic Multilingual Plane: one 4-byte sequence per character.
  EXPECT_EQ(loader.GetTextContent("non_bmp")->textContent,
            std::vector<std::string>{"caf\xC3\xA9\n\xF0\x9D\x90\x80\xF0\x9F\x98\x80\n\n"});
  // A document with no pages still gets a record, only with no entries; a limit of 1 on it fails
  // instead.
  EXPECT_EQ(loader.GetTextContent("zero_pages")->textContent, std::vector<std::string>{});

  testing::internal::CaptureStderr();
  EXPECT_EQ(FailureOf(loader, {{Fixture("zero_pages.pdf"), 1}}), "End page limit is bigger than total page size");
  testing::internal::GetCapturedStderr();
}

TEST(PDFLoader, UnreadableFilesFailToOpen) {
  for (const char* name : {"encrypted.pdf", "corrupt.pdf", "truncated.pdf", "not_a_pdf.pdf"}) {
    SCOPED_TRACE(name);
    PDFLoader::PDFLoader loader({}, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(FailureOf(loader, {{Fixture(name), 0}}), "Failed to open PDF file");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open PDF file\n");
    // With every request failing, the test expects even the empty keyword to find no hits, so
    // nothing was stored.
    EXPECT_EQ(loader.GetKeywordOccurences("").totalOccurences, 0);
  }
}

TEST(PDFLoader, MissingPageFailsTheWholeFile) {
  PDFLoader::PDFLoader loader({}, 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // A page missing inside the range fails the whole file, leaving no partial record.
  EXPECT_EQ(FailureOf(loader, {{Fixture("missing_pages.pdf"), 0}}), "Failed to load page");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to load page\n");
  EXPECT_FALSE(loader.GetTextContent("missing_pages"));
  // The page that exists is read when the limit stops before the gap.
  loader.InsertDataToExtract({{Fixture("missing_pages.pdf"), 1}});
  // The capture begun above also covered the second insert, so its page-count line is swallowed
  // here.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(loader.GetTextContent("missing_pages")->textContent, std::vector<std::string>{"The only page.\n\n"});
}

TEST(PDFLoader, InlineBatchStopsAtTheFailingFile) {
  PDFLoader::PDFLoader loader({}, 0);
  testing::internal::CaptureStderr();
  // With zero workers the requests run in order: ten_pages is stored before corrupt.pdf throws,
  // and image_page is never reached.
  EXPECT_EQ(FailureOf(loader, {{Fixture("ten_pages.pdf"), 0}, {Fixture("corrupt.pdf"), 0},
                               {Fixture("image_page.pdf"), 0}}),
            "Failed to open PDF file");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(loader.GetTextContent("ten_pages"));
  EXPECT_FALSE(loader.GetTextContent("image_page"));
  // The library stays usable for the next batch although the failed one
  // never reached its end callback.
  loader.InsertDataToExtract({{Fixture("image_page.pdf"), 0}});
  EXPECT_TRUE(loader.GetTextContent("image_page"));
}

TEST(PDFLoader, WorkersLoadEveryReadableFileAndReportTheOthers) {
  quillmark_test::TempTree tree;
  // Two files with one stem in different folders give two records "a.b".
  std::filesystem::copy_file(Fixture("ten_pages.pdf"), tree.Dir("in") + "/a.b.pdf");
  std::filesystem::copy_file(Fixture("image_page.pdf"), tree.Dir("other") + "/a.b.pdf");
  for (const char* name : {"encrypted.pdf", "corrupt.pdf", "two_columns.pdf", "non_bmp.pdf"}) {
    std::filesystem::copy_file(Fixture(name), tree.Dir("in") + "/" + name);
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<RAGLibrary::LoaderDataStruct> records;
  {
    // Three workers; each folder request is expanded to the PDF files inside it.
    PDFLoader::PDFLoader loader({{tree.Path("in"), 0}, {tree.Path("other"), 0}}, 3);
    RAGLibrary::UpperKeywordData hits = loader.GetKeywordOccurences("quill");
    // All ten hits fall under one key.
    EXPECT_EQ(hits.totalOccurences, 10);
    EXPECT_EQ(hits.keywordDataPerFile.size(), 1u);
    for (const char* stem : {"two_columns", "non_bmp"}) EXPECT_TRUE(loader.GetTextContent(stem)) << stem;
    EXPECT_FALSE(loader.GetTextContent("encrypted"));
    EXPECT_FALSE(loader.GetTextContent("corrupt"));
    // "After the picture." comes from other/a.b.pdf, so the second record is still searched under
    // the shared name.
    EXPECT_TRUE(loader.KeywordExists("a.b", "After the picture."));
  }
  // Read only after the loader's scope has closed, so no worker can still be printing.
  testing::internal::GetCapturedStdout();
  // Each of the two failures is reported (by the extraction, and again by
  // the worker that caught it); nothing else is.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GE(Count(err, "Failed to open PDF file\n"), 2u);
  // Every stderr line is a failure line, so nothing else was reported.
  EXPECT_EQ(Count(err, "\n"), Count(err, "Failed to open PDF file\n"));
}

TEST(PDFLoader, OneLoaderEndingLeavesTheOthersWorking) {
  // Loaders on several threads start and stop their workers (and so
  // initialise and release the library) while the others extract.
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  // One slot per thread, so no two threads write the same int; the main thread reads them only
  // after the joins.
  std::vector<int> pages(6, 0);
  for (std::size_t t = 0; t < pages.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        PDFLoader::PDFLoader loader({{Fixture("ten_pages.pdf"), 0}, {Fixture("image_page.pdf"), 0}},
                                    static_cast<unsigned int>(t % 3));
        pages[t] += static_cast<int>(loader.GetTextContent("ten_pages")->textContent.size() +
                                     loader.GetTextContent("image_page")->textContent.size());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  testing::internal::GetCapturedStdout();
  // Four rounds of 10 + 3 pages each give 52.
  for (int count : pages) EXPECT_EQ(count, 4 * 13);
}

}  // namespace
