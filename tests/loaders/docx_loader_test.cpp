/*
 * Tests DOCXLoader against fixture packages. It reads the body paragraphs of real files, reports
 * and skips archives that cannot be opened or extracted, and lets XML structure failures escape
 * InsertDataToExtract when there are no workers. It also loads a copied fixture folder with four
 * workers, where the good files load and the bad ones are printed to stderr and skipped. Records
 * are keyed by the file name without its extension.
 */
#include "loaders/docx_loader.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include "core/rag_exception.h"
#include "loaders/docx_archive.h"
#include "tests/loaders/temp_tree.h"

namespace {

using RAGLibrary::DataExtractRequestStruct;
using Requests = std::vector<DataExtractRequestStruct>;

// QUILLMARK_SOURCE_DIR is a build-time macro, so the fixtures are found regardless of the working
// directory.
const std::string kFixtures = QUILLMARK_SOURCE_DIR "/tests/fixtures/docx/";

std::string Fixture(const std::string& name) { return kFixtures + name; }

TEST(DOCXLoader, BodyParagraphsOfARealPackage) {
  // The constructor prints "IsRegularFile: <path>" for each input path, which the next check
  // matches.
  testing::internal::CaptureStdout();
  // The limit plays no part for DOCX.
  DOCXLoader::DOCXLoader loader({{Fixture("paragraphs.docx"), 1}, {Fixture("table_only.docx"), 0}}, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "IsRegularFile: " + Fixture("paragraphs.docx") + "\nIsRegularFile: " + Fixture("table_only.docx") + "\n");
  // Each paragraph is one string, with a newline after every run text; "\n" alone is a paragraph
  // whose single text is empty.
  EXPECT_EQ(loader.GetTextContent("paragraphs")->textContent,
            (std::vector<std::string>{"Hello \nworld\n", "a\nb\n", "\n", "Fish & chips\n  spaced  \n",
                                      "after link\n", "caf\xC3\xA9 \xF0\x9F\x98\x80\n"}));
  // A body holding only a table still gives its (empty) record.
  ASSERT_TRUE(loader.GetTextContent("table_only"));
  // The record exists even with no paragraph text, since table contents are not read.
  EXPECT_TRUE(loader.GetTextContent("table_only")->textContent.empty());
}

TEST(DOCXLoader, UnreadableArchivesAreReportedAndSkipped) {
  struct Case {
    const char* file;
    std::string message;
  };
  const Case cases[] = {
      {"plain_text.docx", "Failed to open ZIP archive"},
      {"truncated.docx", "Failed to open ZIP archive"},
      {"no_document_xml.docx", "File not found in ZIP archive"},
      {"bad_crc.docx", "Failed to extract file from ZIP arichive: word/document.xml"},
      {"missing.docx", "Failed to open ZIP archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The free function throws, while the loader method below catches the same failure, prints its
    // message and returns nullopt.
    EXPECT_THROW(DOCXLoader::ReadDocumentXml(Fixture(c.file)), RAGLibrary::RagException);
    DOCXLoader::DOCXLoader loader({}, 0);
    testing::internal::CaptureStderr();
    // The message goes to stderr followed by one newline, and nothing else is printed.
    EXPECT_EQ(loader.ExtractDocumentXml({Fixture(c.file), 0}), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + "\n");
  }
  // In a batch the other files are loaded all the same.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The unreadable archive is printed and skipped, and the next file in the same batch still
  // loads.
  DOCXLoader::DOCXLoader loader({{Fixture("plain_text.docx"), 0}, {Fixture("paragraphs.docx"), 0}}, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open ZIP archive\n");
  EXPECT_TRUE(loader.GetTextContent("paragraphs"));
  EXPECT_FALSE(loader.GetTextContent("plain_text"));
}

TEST(DOCXLoader, XmlFailuresReachTheCallerWithoutWorkers) {
  struct Case {
    const char* file;
    std::string message;
  };
  const Case cases[] = {
      {"other_prefix.docx", "Invalid XML: Missing 'w:document' node"},
      {"no_body.docx", "Invalid XML: Missing 'w:body' node"},
      {"deep.docx", "Invalid XML: elements of 'word/document.xml' nested deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DOCXLoader::DOCXLoader loader({}, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      // With zero workers a structural error is printed to stderr and then rethrown to the caller.
      loader.InsertDataToExtract({{Fixture(c.file), 0}});
      ADD_FAILURE() << "no exception";
    } catch (const RAGLibrary::RagException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + "\n");
    // A failed file adds no record, so an empty keyword search counts nothing.
    EXPECT_EQ(loader.GetKeywordOccurences("").totalOccurences, 0);
  }
  DOCXLoader::DOCXLoader loader({}, 0);
  testing::internal::CaptureStdout();
  // Malformed XML escapes as rapidxml's own parse_error rather than RagException.
  EXPECT_THROW(loader.InsertDataToExtract({{Fixture("malformed_xml.docx"), 0}}), rapidxml::parse_error);
  testing::internal::GetCapturedStdout();
}

TEST(DOCXLoader, WorkersLoadTheGoodFilesOfAFolder) {
  // Every fixture is copied into docs and into docs/again, so the loader must walk subfolders and
  // will meet each good file twice.
  quillmark_test::TempTree tree;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(kFixtures)) {
    std::filesystem::copy_file(entry.path(), tree.Dir("docs") + "/" + entry.path().filename().string());
    std::filesystem::copy_file(entry.path(), tree.Dir("docs/again") + "/" + entry.path().filename().string());
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    // Four workers; the reader below waits for them, so the loader is fully loaded when queried.
    DOCXLoader::DOCXLoader loader({{tree.Path("docs"), 0}}, 4);
    RAGLibrary::UpperKeywordData hits = loader.GetKeywordOccurences("world");
    EXPECT_EQ(hits.totalOccurences, 2);
    // Both copies share the stem "paragraphs" and merge into one entry. "world" starts at offset 7
    // of paragraph 0, just after "Hello " and its newline.
    EXPECT_EQ(hits.keywordDataPerFile.at("paragraphs").position,
              (std::vector<std::pair<int, int>>{{0, 7}, {0, 7}}));
    EXPECT_TRUE(loader.GetTextContent("table_only"));
    // On workers every failing fixture is skipped instead of stopping the load.
    for (const char* stem : {"plain_text", "truncated", "no_document_xml", "bad_crc", "other_prefix", "no_body",
                             "deep", "malformed_xml"}) {
      EXPECT_FALSE(loader.GetTextContent(stem)) << stem;
    }
  }
  testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to open ZIP archive\n"), std::string::npos);
  // rapidxml's own message for the truncated XML reaches stderr unchanged.
  EXPECT_NE(err.find("unexpected end of data\n"), std::string::npos) << err;
}

}  // namespace
