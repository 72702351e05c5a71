#include "core/document_worker_pool.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/document_records.h"
#include "core/rag_exception.h"

namespace RAGLibrary {
namespace {

using Doc = Embedding::Document;

std::vector<Doc> Numbered(int n) {
  std::vector<Doc> docs;
  for (int i = 0; i < n; ++i) docs.push_back(Doc({std::to_string(i)}, {}, {}));
  return docs;
}

std::vector<std::string> FirstPieces(const std::vector<Doc>& docs) {
  std::vector<std::string> out;
  for (const Doc& d : docs) out.push_back(d.pageContent.at(0));
  return out;
}

TEST(DocumentWorkerPool, ProcessesEveryDocumentOnceWithoutOverlap) {
  std::atomic<int> in_progress{0};
  std::atomic<int> max_in_progress{0};
  auto process = [&](Doc d) {
    int now = ++in_progress;
    max_in_progress = std::max(max_in_progress.load(), now);
    d.embeddings = {1, 2, 3};
    --in_progress;
    return d;
  };
  std::vector<Doc> results = ProcessWithWorkerPool<Doc>(Numbered(5), 2, process);
  std::vector<std::string> got = FirstPieces(results);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(max_in_progress.load(), 1);
  for (const Doc& d : results) EXPECT_EQ(d.embeddings, (std::vector<float>{1, 2, 3}));
}

TEST(DocumentWorkerPool, OneWorkerKeepsInputOrder) {
  auto identity = [](Doc d) { return d; };
  EXPECT_EQ(FirstPieces(ProcessWithWorkerPool<Doc>(Numbered(6), 1, identity)),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_TRUE(ProcessWithWorkerPool<Doc>({}, 4, identity).empty());
}

TEST(DocumentWorkerPool, WorkerFailureReachesCallerAfterAllDocuments) {
  std::atomic<int> processed{0};
  auto process = [&](Doc d) {
    ++processed;
    if (d.pageContent.at(0) == "2") throw RagException("bad document 2");
    return d;
  };
  try {
    ProcessWithWorkerPool<Doc>(Numbered(6), 3, process);
    FAIL() << "expected RagException";
  } catch (const RagException& e) {
    EXPECT_STREQ(e.what(), "bad document 2");
  }
  EXPECT_EQ(processed.load(), 6);
}

TEST(DocumentWorkerPool, RefusesFewerThanOneWorker) {
  auto identity = [](Doc d) { return d; };
  for (int workers : {0, -1}) {
    SCOPED_TRACE(workers);
    EXPECT_THROW(ProcessWithWorkerPool<Doc>(Numbered(1), workers, identity), RagException);
  }
}

}  // namespace
}  // namespace RAGLibrary
