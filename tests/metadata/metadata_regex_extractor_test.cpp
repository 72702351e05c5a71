/*
 * These tests check how MetadataRegexExtractor labels the pieces of a document. A piece is
 * labelled only when a pattern matches the whole piece. Each match appends a (piece, pattern name)
 * pair after the document's own metadata, ordered by piece and then by pattern name. AddPattern
 * adds or replaces a pattern by name. It rejects a malformed regex with a RagException and leaves
 * the patterns unchanged, and it waits while a ProcessDocuments call is running.
 */
#include "metadata/metadata_regex_extractor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"

namespace {

using MetadataExtractor::Document;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The Document gets empty metadata, so the returned pairs are only the ones the extractor added.
Pairs Extract(MetadataRegexExtractor::MetadataRegexExtractor& extractor, const std::vector<std::string>& pieces) {
  return extractor.ProcessDocument(Document(pieces, {})).metadata;
}

TEST(MetadataRegexExtractor, BuiltInPatternsMatchWholePieces) {
  struct Case {
    const char* name;
    std::string piece;
    Pairs want;
  };
  // A match must cover the whole piece, so "Call 42 now" yields nothing even though it contains a
  // number, and "3.14" fits no pattern.
  const Case kCases[] = {
      {"date_slashes", "12/31/2024", {{"12/31/2024", "Date"}}},
      {"date_iso", "2024-01-31", {{"2024-01-31", "Date"}}},
      {"number", "42", {{"42", "Number"}}},
      {"number_leading_zeros", "007", {{"007", "Number"}}},
      {"proper_name", "New York", {{"New York", "ProperName"}}},
      {"email", "ana.silva+rag@example.com.br", {{"ana.silva+rag@example.com.br", "Email"}}},
      {"url", "https://example.com/docs", {{"https://example.com/docs", "URL"}}},
      {"url_http", "http://example.com", {{"http://example.com", "URL"}}},
      {"url_trailing_slash", "http://example.com/", {}},
      {"only_contains_match", "Call 42 now", {}},
      {"lowercase_words", "hello world", {}},
      {"inner_capital", "McDonald", {}},
      {"all_capitals", "JOHN", {}},
      {"decimal", "3.14", {}},
      {"two_spaces_between_names", "New  York", {}},
      {"empty_piece", "", {}},
  };
  MetadataRegexExtractor::MetadataRegexExtractor extractor;
  // A single extractor serves every case, so processing one piece must not change the result for
  // the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Extract(extractor, {c.piece}), c.want);
  }
}

TEST(MetadataRegexExtractor, PairsFollowPieceThenPatternNameOrder) {
  MetadataRegexExtractor::MetadataRegexExtractor extractor;
  Document doc({"12/31/2024", "42", "New York", "hello world", "2024-01-31"}, {{"source", "notes"}});
  Document out = extractor.ProcessDocument(doc);
  EXPECT_EQ(out.pageContent, doc.pageContent);
  // The document's own pairs come first and are kept. A piece no pattern matches, such as "hello
  // world", adds nothing, and a document with no pieces keeps its metadata as it is.
  EXPECT_EQ(out.metadata, (Pairs{{"source", "notes"},
                                 {"12/31/2024", "Date"},
                                 {"42", "Number"},
                                 {"New York", "ProperName"},
                                 {"2024-01-31", "Date"}}));
  EXPECT_EQ(extractor.ProcessDocument(Document({}, {{"k", "v"}})).metadata, (Pairs{{"k", "v"}}));
}

TEST(MetadataRegexExtractor, AddPatternReplacesOrAddsInNameOrder) {
  MetadataRegexExtractor::MetadataRegexExtractor extractor;
  extractor.AddPattern("Zip", R"(\d{5})");
  // "12345" matches both Number and Zip. Pairs for one piece follow name order, so Number comes
  // before Zip.
  EXPECT_EQ(Extract(extractor, {"12345"}), (Pairs{{"12345", "Number"}, {"12345", "Zip"}}));
  // Reusing the name Date replaces the built-in date pattern with \d+. "42" then gets Date before
  // Number, and "12/31/2024" matches nothing.
  extractor.AddPattern("Date", R"(\d+)");
  EXPECT_EQ(Extract(extractor, {"42"}), (Pairs{{"42", "Date"}, {"42", "Number"}}));
  EXPECT_EQ(Extract(extractor, {"12/31/2024"}), Pairs{});
  // Uppercase names sort before lowercase ones.
  extractor.AddPattern("alpha", R"(\d+)");
  EXPECT_EQ(Extract(extractor, {"7"}), (Pairs{{"7", "Date"}, {"7", "Number"}, {"7", "alpha"}}));
}

TEST(MetadataRegexExtractor, InvalidPatternIsRejectedAndChangesNothing) {
  MetadataRegexExtractor::MetadataRegexExtractor extractor;
  for (const char* pattern : {"(", "[a-", "a{2,1}", "(?P<x"}) {
    SCOPED_TRACE(pattern);
    try {
      extractor.AddPattern("Number", pattern);
      FAIL() << "no exception";
    } catch (const RAGLibrary::RagException& e) {
      EXPECT_NE(std::string(e.what()).find("AddPattern 'Number': invalid pattern"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(Extract(extractor, {"42"}), (Pairs{{"42", "Number"}}));
}

TEST(MetadataRegexExtractor, ProcessDocumentsLabelsEveryDocument) {
  MetadataRegexExtractor::MetadataRegexExtractor extractor;
  std::vector<Document> docs;
  // Each output document is checked against its own first piece, so the pairs must stay with their
  // document whatever order the four-way processing runs in.
  for (int i = 0; i < 20; ++i) docs.push_back(Document({std::to_string(i), "Ana Lima"}, {}));
  std::vector<Document> out = extractor.ProcessDocuments(docs, 4);
  ASSERT_EQ(out.size(), docs.size());
  for (const Document& doc : out) {
    EXPECT_EQ(doc.metadata, (Pairs{{doc.pageContent[0], "Number"}, {"Ana Lima", "ProperName"}}));
  }
}

// Blocks inside ProcessDocument until released, to hold a ProcessDocuments
// call open while another thread tries to change the patterns.
class GatedExtractor : public MetadataRegexExtractor::MetadataRegexExtractor {
 public:
  // entered_ is a promise, and setting its value a second time throws, so this class supports only
  // single-document batches.
  Document ProcessDocument(Document doc) override {
    entered_.set_value();
    release_.wait();
    return MetadataRegexExtractor::ProcessDocument(std::move(doc));
  }
  std::promise<void> entered_;
  std::shared_future<void> release_;
};

TEST(MetadataRegexExtractor, AddPatternWaitsForRunningProcessDocuments) {
  GatedExtractor extractor;
  std::promise<void> release;
  extractor.release_ = release.get_future().share();
  std::future<void> entered = extractor.entered_.get_future();

  // Waiting on entered makes sure ProcessDocuments is inside a document before AddPattern is
  // tried.
  auto processing = std::async(std::launch::async, [&] { return extractor.ProcessDocuments({Document({"42"}, {})}, 1); });
  entered.wait();
  std::atomic<bool> added{false};
  auto adding = std::async(std::launch::async, [&] {
    extractor.AddPattern("Answer", "42");
    added = true;
  });
  // Can only pass spuriously, never fail spuriously: while the document is
  // held, a waiting AddPattern cannot have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(added.load());
  release.set_value();
  std::vector<Document> out = processing.get();
  adding.get();
  EXPECT_TRUE(added.load());
  // The document was labelled with the patterns of the call's start.
  ASSERT_EQ(out.size(), 1u);
  // No "Answer" pair appears, because the document was processed with the patterns in place before
  // AddPattern returned.
  EXPECT_EQ(out[0].metadata, (Pairs{{"42", "Number"}}));
}

}  // namespace
