#include "metadata/metadata_extractor.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace {

using MetadataExtractor::Document;

// Tags each document with "seen" and records how many calls overlapped.
class CountingExtractor : public MetadataExtractor::MetadataExtractor {
 public:
  Document ProcessDocument(Document doc) override {
    int now = ++in_progress_;
    int seen = max_in_progress_.load();
    while (now > seen && !max_in_progress_.compare_exchange_weak(seen, now)) {
    }
    if (!doc.pageContent.empty() && doc.pageContent[0] == fail_on_) {
      --in_progress_;
      throw std::out_of_range("no label for " + fail_on_);
    }
    doc.metadata.emplace_back("seen", "yes");
    ++calls_;
    --in_progress_;
    return doc;
  }

  std::string fail_on_ = "\x01none";
  std::atomic<int> in_progress_{0};
  std::atomic<int> max_in_progress_{0};
  std::atomic<int> calls_{0};
};

std::vector<Document> NumberedDocs(int count) {
  std::vector<Document> docs;
  for (int i = 0; i < count; ++i) docs.push_back(Document({std::to_string(i)}, {}));
  return docs;
}

std::vector<std::string> FirstPieces(const std::vector<Document>& docs) {
  std::vector<std::string> pieces;
  for (const Document& doc : docs) pieces.push_back(doc.pageContent.at(0));
  return pieces;
}

// The pool itself is tested in core; these pin that ProcessDocuments reaches
// a derived class's ProcessDocument and passes its failures on.
TEST(MetadataExtractorPool, EveryDocumentOnceThroughDerivedProcessDocument) {
  struct Case {
    const char* name;
    int docs;
    int workers;
  };
  const Case kCases[] = {{"empty", 0, 4}, {"five_on_two", 5, 2}, {"one_on_eight", 1, 8}, {"many_on_four", 40, 4}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CountingExtractor extractor;
    std::vector<Document> input = NumberedDocs(c.docs);
    std::vector<Document> out = extractor.ProcessDocuments(input, c.workers);
    std::vector<std::string> got = FirstPieces(out);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = FirstPieces(input);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    for (const Document& doc : out) {
      EXPECT_EQ(doc.metadata, (std::vector<std::pair<std::string, std::string>>{{"seen", "yes"}}));
    }
    EXPECT_EQ(extractor.calls_.load(), c.docs);
    EXPECT_LE(extractor.max_in_progress_.load(), 1);
  }
}

// A failing document must not hang the call: the failure comes back as the
// original exception once every worker has ended, the others are processed.
TEST(MetadataExtractorPool, WorkerFailureReachesCallerAfterJoin) {
  CountingExtractor extractor;
  extractor.fail_on_ = "2";
  EXPECT_THROW(extractor.ProcessDocuments(NumberedDocs(9), 3), std::out_of_range);
  EXPECT_EQ(extractor.calls_.load(), 8);
  EXPECT_EQ(extractor.in_progress_.load(), 0);
  // The extractor stays usable.
  extractor.fail_on_ = "\x01none";
  EXPECT_EQ(extractor.ProcessDocuments(NumberedDocs(2), 2).size(), 2u);
}

}  // namespace
