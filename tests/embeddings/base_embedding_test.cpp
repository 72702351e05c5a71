/*
 * Exercises BaseEmbedding through RecordingEmbedder, a stub that gives {1, 2, 3} for every call.
 * ProcessDocuments is checked to deal documents round-robin to worker threads and to never overlap
 * GenerateEmbeddings calls. It must refuse worker counts below one before any call, and raise a
 * worker's exception only after every document was tried. A subclass shows that the workers call
 * ProcessDocument virtually.
 */
#include "embeddings/base_embedding.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"

namespace {

// Returns {1, 2, 3}; records the thread of each text, the overlap of calls,
// and throws for the text "fail".
class RecordingEmbedder : public Embedding::BaseEmbedding {
 public:
  // Raises most_active_ to the most calls that were running at once. The 200 µs sleep widens the
  // window in which overlapping calls would show.
  std::vector<float> GenerateEmbeddings(const std::vector<std::string>& text) override {
    const int now = ++active_;
    int seen = most_active_.load();
    // compare_exchange_weak reloads seen when it fails, so the loop ends once most_active_ is at
    // least now.
    while (now > seen && !most_active_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Keyed by the first text, which Numbered makes different for each document, so each entry
      // names the thread that embedded that document.
      thread_of_[text.empty() ? "" : text[0]] = std::this_thread::get_id();
      ++calls_;
    }
    --active_;
    // The throw comes after calls_ has grown, so a failing call still counts in calls_.
    if (!text.empty() && text[0] == "fail") throw RAGLibrary::RagException("cannot embed 'fail'");
    return {1, 2, 3};
  }

  std::map<std::string, std::thread::id> thread_of_;
  int calls_ = 0;
  std::atomic<int> most_active_{0};

 private:
  std::mutex mutex_;
  std::atomic<int> active_{0};
};

std::vector<Embedding::Document> Numbered(int count) {
  std::vector<Embedding::Document> documents;
  for (int i = 0; i < count; ++i) documents.push_back(Embedding::Document({std::to_string(i)}, {}, {}));
  return documents;
}

std::vector<std::string> Firsts(const std::vector<Embedding::Document>& documents) {
  std::vector<std::string> firsts;
  for (const Embedding::Document& document : documents) firsts.push_back(document.pageContent.at(0));
  return firsts;
}

TEST(BaseEmbedding, ProcessDocumentReplacesEmbeddingsOnly) {
  RecordingEmbedder embedder;
  const Embedding::Document in({"a", "b"}, {{"k", "v"}}, {9});
  const Embedding::Document out = embedder.ProcessDocument(in);
  EXPECT_EQ(out.pageContent, in.pageContent);
  EXPECT_EQ(out.metadata, in.metadata);
  EXPECT_EQ(out.embeddings, (std::vector<float>{1, 2, 3}));
}

TEST(BaseEmbedding, ProcessDocumentsDealsRoundRobinAndReturnsEachOnce) {
  RecordingEmbedder embedder;
  const std::vector<Embedding::Document> documents = Numbered(5);
  const std::vector<Embedding::Document> results = embedder.ProcessDocuments(documents, 2);
  std::multiset<std::string> seen;
  for (const std::string& first : Firsts(results)) seen.insert(first);
  EXPECT_EQ(seen, (std::multiset<std::string>{"0", "1", "2", "3", "4"}));
  for (const Embedding::Document& result : results) EXPECT_EQ(result.embeddings.size(), 3u);
  // Worker 0 takes documents 0, 2 and 4; worker 1 takes 1 and 3.
  EXPECT_EQ(embedder.thread_of_["0"], embedder.thread_of_["2"]);
  EXPECT_EQ(embedder.thread_of_["0"], embedder.thread_of_["4"]);
  EXPECT_EQ(embedder.thread_of_["1"], embedder.thread_of_["3"]);
  EXPECT_NE(embedder.thread_of_["0"], embedder.thread_of_["1"]);
  // The work runs off the calling thread, and the caller's documents keep their empty embeddings.
  EXPECT_NE(embedder.thread_of_["0"], std::this_thread::get_id());
  EXPECT_TRUE(documents[0].embeddings.empty());
}

TEST(BaseEmbedding, OneWorkerKeepsInputOrder) {
  RecordingEmbedder embedder;
  EXPECT_EQ(Firsts(embedder.ProcessDocuments(Numbered(6), 1)), Firsts(Numbered(6)));
}

TEST(BaseEmbedding, CallsNeverOverlap) {
  RecordingEmbedder embedder;
  EXPECT_EQ(embedder.ProcessDocuments(Numbered(24), 6).size(), 24u);
  // With six workers and 24 documents, a peak of 1 shows that the calls ran one at a time.
  EXPECT_EQ(embedder.most_active_.load(), 1);
}

TEST(BaseEmbedding, EmptyListGivesEmptyResult) {
  RecordingEmbedder embedder;
  EXPECT_TRUE(embedder.ProcessDocuments({}, 4).empty());
}

TEST(BaseEmbedding, WorkerCountBelowOneIsRefused) {
  RecordingEmbedder embedder;
  for (int workers : {0, -3}) {
    SCOPED_TRACE(workers);
    // Refused even for an empty list. calls_ staying 0 shows the check comes before any embedding.
    EXPECT_THROW(embedder.ProcessDocuments(Numbered(2), workers), RAGLibrary::RagException);
    EXPECT_THROW(embedder.ProcessDocuments({}, workers), RAGLibrary::RagException);
  }
  EXPECT_EQ(embedder.calls_, 0);
}

TEST(BaseEmbedding, WorkerFailureIsRaisedAfterEveryDocumentIsTried) {
  RecordingEmbedder embedder;
  std::vector<Embedding::Document> documents = Numbered(9);
  // Dealt over 3 workers, document 4 goes to the worker that also holds 1 and 7. calls_ reaching 9
  // shows that this worker still went on to 7 after the failure.
  documents[4].pageContent = {"fail"};
  try {
    embedder.ProcessDocuments(documents, 3);
    ADD_FAILURE() << "no exception";
  } catch (const RAGLibrary::RagException& e) {
    EXPECT_EQ(std::string(e.what()), "cannot embed 'fail'");
  }
  EXPECT_EQ(embedder.calls_, 9);
}

// An override of ProcessDocument runs on the workers, not the base version.
class TaggingEmbedder : public RecordingEmbedder {
 public:
  Embedding::Document ProcessDocument(Embedding::Document document) override {
    document.metadata.push_back({"by", "override"});
    return document;
  }
};

TEST(BaseEmbedding, WorkersCallTheVirtualProcessDocument) {
  TaggingEmbedder embedder;
  for (const Embedding::Document& result : embedder.ProcessDocuments(Numbered(4), 2)) {
    EXPECT_EQ(result.metadata, (std::vector<std::pair<std::string, std::string>>{{"by", "override"}}));
    EXPECT_TRUE(result.embeddings.empty());
  }
  // calls_ stays 0 because the override never calls GenerateEmbeddings, and the embeddings stay as
  // empty as Numbered made them.
  EXPECT_EQ(embedder.calls_, 0);
}

}  // namespace
