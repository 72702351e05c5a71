#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/thread_safe_queue.h"

namespace RAGLibrary {

// One loader request: a file path, directory path or URL, and how much of it
// to extract (0 = no limit; a page limit for PDFs).
struct DataExtractRequestStruct {
  DataExtractRequestStruct() = default;
  DataExtractRequestStruct(const std::string& targetIdentifier, const unsigned int& extractContentLimit)
      : targetIdentifier(targetIdentifier), extractContentLimit(extractContentLimit) {}

  std::string targetIdentifier;
  unsigned int extractContentLimit = 0;
};

// The text loaded from one source: pages, paragraphs, lines or tagged web lines.
struct LoaderDataStruct {
  LoaderDataStruct(const std::string& fileIdentifer, const std::vector<std::string>& textContent)
      : fileIdentifer(fileIdentifer), textContent(textContent) {}

  std::string fileIdentifer;
  std::vector<std::string> textContent;
};

// Hits of a keyword in one text: (entry index, byte offset in the entry) pairs.
struct KeywordData {
  int occurrences = 0;
  std::vector<std::pair<int, int>> position;
};

// Hits of a keyword over every text, keyed by file identifier.
struct UpperKeywordData {
  int totalOccurences = 0;
  std::map<std::string, KeywordData> keywordDataPerFile;
};

// One loader worker: its task, its pending requests and the count of requests
// handed to it and not yet finished. Destroying it waits for the task.
struct ThreadStruct {
  ThreadStruct() = default;
  ThreadStruct(std::shared_ptr<std::future<void>> threadRunner,
               ThreadSafeQueue<DataExtractRequestStruct> threadQueue, unsigned int threadRemainingWork)
      : threadRunner(std::move(threadRunner)),
        threadQueue(threadQueue),
        threadRemainingWork(threadRemainingWork) {}
  // Lets a std::vector of workers grow; the source keeps no runner, so
  // destroying it does not wait.
  ThreadStruct(ThreadStruct&& other) noexcept
      : threadRunner(std::move(other.threadRunner)),
        threadQueue(other.threadQueue),
        threadRemainingWork(other.threadRemainingWork.load()) {}
  ~ThreadStruct() {
    if (threadRunner && threadRunner->valid()) threadRunner->wait();
  }

  std::shared_ptr<std::future<void>> threadRunner;
  ThreadSafeQueue<DataExtractRequestStruct> threadQueue;
  std::atomic<unsigned int> threadRemainingWork{0};
};

std::ostream& operator<<(std::ostream& out, const LoaderDataStruct& data);
std::ostream& operator<<(std::ostream& out, const UpperKeywordData& data);

}  // namespace RAGLibrary
