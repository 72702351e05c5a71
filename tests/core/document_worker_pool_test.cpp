/*
 * Checks ProcessWithWorkerPool on numbered documents. Each document comes back processed once, and
 * one worker keeps the input order. A worker's RagException reaches the caller only after every
 * document has been tried, and worker counts outside 1 to 1024 are refused before any processing.
 */
#include "core/document_worker_pool.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/document_records.h"
#include "core/rag_exception.h"

namespace RAGLibrary {
namespace {

using Doc = Embedding::Document;

// Each document's first page-content piece is its index as text, so results can be matched up
// after any reordering.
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
  // The results are sorted so the check holds whatever order they come back in.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  // Even with two workers the callback never ran for two documents at once, as the peak
  // in_progress count shows.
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
  // All six documents were processed although document 2 failed, and its message comes through
  // unchanged.
  EXPECT_EQ(processed.load(), 6);
}

// Each worker is a thread: a count past the bound is refused before any
// starts, so a mistyped 100000 fails at once instead of starting 100000.
TEST(DocumentWorkerPool, WorkerCountOutsideOneTo1024IsRefusedBeforeAnyWork) {
  std::atomic<int> processed{0};
  auto counted = [&](Doc d) {
    ++processed;
    return d;
  };
  for (int workers : {0, -1, INT_MIN, 1025, 100000, INT_MAX}) {
    SCOPED_TRACE(workers);
    try {
      ProcessWithWorkerPool<Doc>(Numbered(3), workers, counted);
      ADD_FAILURE() << "accepted";
    } catch (const RagException& e) {
      // The message names the bad count exactly as given, INT_MIN and INT_MAX included.
      EXPECT_EQ(std::string(e.what()),
                "ProcessDocuments: maxWorkers must be between 1 and 1024, got " + std::to_string(workers));
    }
  }
  EXPECT_EQ(processed.load(), 0);

  // Both bounds themselves are accepted.
  for (int workers : {1, 1024}) {
    SCOPED_TRACE(workers);
    std::vector<std::string> got = FirstPieces(ProcessWithWorkerPool<Doc>(Numbered(3), workers, counted));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"}));
  }
}

}  // namespace
}  // namespace RAGLibrary
