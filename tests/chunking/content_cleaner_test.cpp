/*
 * Checks ContentCleaner, which applies a list of default regex patterns, then any per-call custom
 * patterns, and trims the result while keeping a document's metadata. As the expected strings
 * show, each match becomes a space before the final trim. An empty default list selects built-in
 * patterns, and a non-empty list replaces them. Batches must return results in input order for any
 * worker count, and an invalid pattern reaches the caller as a RagException.
 */
#include "chunking/content_cleaner.h"

#include <any>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/rag_exception.h"

namespace {

using CleanData::ContentCleaner;
using RAGLibrary::Document;
using Strings = std::vector<std::string>;

// Each case gives an input and its expected output under the built-in defaults with no custom
// patterns.
TEST(ContentCleaner, BuiltInPatterns) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case kCases[] = {
      {"accent_and_trailing_punctuation", "  Ol\xC3\xA1, mundo!  ", "Ol , mundo"},
      {"whitespace_collapses_before_non_ascii", "Ol\xC3\xA1 mundo", "Ol  mundo"},
      {"each_whitespace_run_one_space", "a\tb\n\nc", "a b c"},
      {"non_word_ends", "--Hello--", "Hello"},
      {"only_non_word", "***", ""},
      {"only_whitespace", " \t\n\r ", ""},
      {"empty", "", ""},
      {"inner_punctuation_kept", "a-b, c", "a-b, c"},
  };
  // An empty list selects the built-in patterns.
  ContentCleaner cleaner({});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleaner.CleanText(c.before, {}), c.after);
  }
}

TEST(ContentCleaner, CustomPatternsApplyAfterTheDefaults) {
  ContentCleaner cleaner({});
  // The custom match becomes spaces that the final trim removes.
  EXPECT_EQ(cleaner.CleanText("Ol\xC3\xA1 mundo", {"mundo"}), "Ol");
  // The custom pattern sees the defaults' output: the tab is already a space.
  EXPECT_EQ(cleaner.CleanText("a\tb", {"a b"}), "");
}

TEST(ContentCleaner, GivenDefaultsReplaceTheBuiltIns) {
  // Only digit runs change here: whitespace is no longer collapsed, and the trailing bytes stay.
  ContentCleaner digits({"[0-9]+"});
  EXPECT_EQ(digits.CleanText("  x1y22\xC3\xA9  ", {}), "x y \xC3\xA9");
  // Trimming still removes the C library's whitespace bytes the patterns left.
  EXPECT_EQ(digits.CleanText("\t\v\f\r\n a \n\r\f\v\t", {}), "a");
}

TEST(ContentCleaner, InvalidPatternsAreRefused) {
  // The constructor checks every default pattern, so the valid first one does not hide the invalid
  // second one.
  EXPECT_THAT([] { ContentCleaner({"ok", "("}); },
              testing::ThrowsMessage<RAGLibrary::RagException>(testing::StartsWith("IsRegularPattern: ( error: ")));
  ContentCleaner cleaner({});
  const Document doc({{"k", std::any(std::string("v"))}}, "text");
  // Custom patterns are checked on each call, and the message names the bad one.
  EXPECT_THAT([&] { cleaner.ProcessDocument(doc, {"a", "[z-a]"}); },
              testing::ThrowsMessage<RAGLibrary::RagException>(testing::StartsWith("IsRegularPattern: [z-a] error: ")));
}

TEST(ContentCleaner, MetadataIsKept) {
  ContentCleaner cleaner({});
  // Values of several types, including an empty any, must come through unchanged.
  const Document doc({{"fileIdentifer", std::any(std::string("notes"))}, {"page", std::any(3)}, {"none", std::any()}},
                     "  body  ");
  const Document cleaned = cleaner.ProcessDocument(doc, {});
  EXPECT_EQ(cleaned.page_content, "body");
  EXPECT_EQ(cleaned.metadata.size(), 3u);
  EXPECT_EQ(std::any_cast<std::string>(cleaned.metadata.at("fileIdentifer")), "notes");
  EXPECT_EQ(std::any_cast<int>(cleaned.metadata.at("page")), 3);
  EXPECT_FALSE(cleaned.metadata.at("none").has_value());
}

TEST(ContentCleaner, BatchResultsInInputOrder) {
  std::vector<Document> docs;
  // 37 items split unevenly among 3 or 4 workers.
  for (int i = 0; i < 37; ++i) {
    docs.emplace_back(std::map<std::string, std::any>{{"i", std::any(i)}}, "  item\t" + std::to_string(i) + "!! ");
  }
  ContentCleaner cleaner({});
  // Zero, negative and very large worker counts must still return every item in order.
  for (int max_workers : {1, 3, 4, 0, -2, 1000}) {
    SCOPED_TRACE(testing::Message() << "max_workers " << max_workers);
    // ASSERT_EQ inside the lambda returns only from the lambda, and join waits for the result
    // before the next count.
    std::thread([&] {
      const auto cleaned = cleaner.ProcessDocuments(docs, {}, max_workers);
      ASSERT_EQ(cleaned.size(), docs.size());
      for (int i = 0; i < 37; ++i) {
        // The tab becomes one space, and the trailing "!!" and space are removed.
        EXPECT_EQ(cleaned[i].page_content, "item " + std::to_string(i));
        EXPECT_EQ(std::any_cast<int>(cleaned[i].metadata.at("i")), i);
      }
      EXPECT_TRUE(cleaner.ProcessDocuments({}, {}, max_workers).empty());
    }).join();
  }
}

TEST(ContentCleaner, BatchFailureReachesTheCaller) {
  // Twenty identical documents, each of which fails on the invalid custom pattern.
  const std::vector<Document> docs(20, Document({}, "text"));
  ContentCleaner cleaner({});
  std::thread([&] {
    // Even with four workers, the caller receives the RagException with the pattern named in its
    // message.
    EXPECT_THAT([&] { cleaner.ProcessDocuments(docs, {"("}, 4); },
                testing::ThrowsMessage<RAGLibrary::RagException>(testing::StartsWith("IsRegularPattern: ( error: ")));
  }).join();
}

}  // namespace
