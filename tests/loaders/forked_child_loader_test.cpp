/*
 * Tests how a BaseDataLoader behaves in a child process forked from its owner. Threads do not
 * survive fork, so the child's copy of a parent loader has no working workers. When idle, that
 * copy still answers reads from its records but refuses new requests. When requests were pending
 * at the fork, it refuses reads as well. In both cases it can be stopped and dropped without
 * waiting. A loader without workers works fully in the child, and one built in the child gets
 * workers of its own. Each child reports through its exit code.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "loaders/base_data_loader.h"
#include "tests/core/forked_child.h"

namespace {

using quillmark_test::RunInForkedChild;

// Each request waits until the gate opens, then appends a record named after
// its target holding the target; so a fork can come while requests are
// surely queued or running.
class GatedLoader : public DataLoader::BaseDataLoader {
 public:
  // The callback polls the gate every millisecond, so the test controls when queued requests may
  // finish.
  GatedLoader(int workers, const std::atomic<bool>& gate) : BaseDataLoader(workers) {
    AddThreadsCallback([this, &gate](RAGLibrary::DataExtractRequestStruct request) {
      while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Several workers append to loadedData at once, so the append is serialized here.
      std::lock_guard<std::mutex> lock(loaderMutex);
      loadedData.emplace_back(request.targetIdentifier, std::vector<std::string>{request.targetIdentifier});
    });
  }
  // Stops the workers while loaderMutex still exists; the base destructor runs after this class's
  // members are destroyed, too late for callbacks that lock them.
  ~GatedLoader() override { StopWorkers(); }

  void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) override {
    DistributeRequests(dataPaths);
  }

 private:
  std::mutex loaderMutex;
};

std::vector<RAGLibrary::DataExtractRequestStruct> Requests(const std::vector<std::string>& targets) {
  std::vector<RAGLibrary::DataExtractRequestStruct> requests;
  // Each request pairs the target with 0.
  for (const std::string& target : targets) requests.emplace_back(target, 0);
  return requests;
}

// The text of the RagException that call throws, or "" when it returns.
template <typename Call>
std::string RagExceptionOf(Call call) {
  try {
    call();
  } catch (const RAGLibrary::RagException& e) {
    return e.what();
  }
  // An empty string means the call returned; other exception types propagate to the caller.
  return "";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kParent = "belong to the parent process";
constexpr const char* kPending = "requests were still pending at the fork";

// Exit codes of the child: 0, or the first check that failed.
enum ChildFailure { kReadersFailed = 1, kInsertAccepted, kFilesAccepted };

TEST(ForkedChildLoader, IdleParentLoaderAnswersFromItsRecordsRefusesRequestsAndDropsAtOnce) {
  // The gate is open from the start, so a and b can finish before the fork.
  std::atomic<bool> gate{true};
  auto loader = std::make_unique<GatedLoader>(2, gate);
  loader->InsertDataToExtract(Requests({"a", "b"}));
  // Reading waits for pending work, so the loader is idle when the child forks.
  ASSERT_TRUE(loader->GetTextContent("a").has_value());

  // An empty result is treated as the child having waited for the parent's workers.
  std::optional<int> child = RunInForkedChild([&]() -> int {
    if (!loader->GetTextContent("b").has_value() || !loader->KeywordExists("a", "a") ||
        loader->GetKeywordOccurences("b").totalOccurences != 1) {
      return kReadersFailed;
    }
    // A new request would need the parent's workers, so it is refused with a message naming the
    // parent.
    if (!Contains(RagExceptionOf([&] { loader->InsertDataToExtract(Requests({"c"})); }), kParent)) {
      return kInsertAccepted;
    }
    if (!Contains(RagExceptionOf([&] { loader->InsertFilesWithExtension(Requests({"/"}), ".txt"); }), kParent)) {
      return kFilesAccepted;
    }
    // With nothing pending, waiting returns at once in the child.
    loader->WaitForPendingWork();
    loader.reset();
    return 0;
  });
  ASSERT_TRUE(child.has_value()) << "the child waited for the parent's workers";
  EXPECT_EQ(*child, 0);

  // The parent's loader is unchanged.
  loader->InsertDataToExtract(Requests({"c"}));
  EXPECT_TRUE(loader->GetTextContent("c").has_value());
  loader.reset();
}

TEST(ForkedChildLoader, ParentLoaderWithPendingRequestsRefusesItsReadersAndDropsAtOnce) {
  // The gate is closed, so a, b and c are still queued or running when the child forks.
  std::atomic<bool> gate{false};
  auto loader = std::make_unique<GatedLoader>(2, gate);
  loader->InsertDataToExtract(Requests({"a", "b", "c"}));

  std::optional<int> child = RunInForkedChild([&]() -> int {
    // Each reader would wait on work that no thread in the child will finish, so each refuses with
    // both the parent and pending texts.
    for (const std::string& text : {RagExceptionOf([&] { loader->GetTextContent("a"); }),
                                    RagExceptionOf([&] { loader->KeywordExists("a", "a"); }),
                                    RagExceptionOf([&] { loader->GetKeywordOccurences("a"); })}) {
      if (!Contains(text, kParent) || !Contains(text, kPending)) return kReadersFailed;
    }
    if (!Contains(RagExceptionOf([&] { loader->InsertDataToExtract(Requests({"d"})); }), kParent)) {
      return kInsertAccepted;
    }
    // Stopping and dropping neither wait for the parent's workers.
    loader->StopWorkers();
    // Dropping the loader in the child must not wait on the parent's queue.
    loader.reset();
    return 0;
  });
  ASSERT_TRUE(child.has_value()) << "the child waited for the parent's workers";
  EXPECT_EQ(*child, 0);

  // Opening the gate lets the parent's workers finish all three requests.
  gate.store(true);
  for (const char* target : {"a", "b", "c"}) EXPECT_TRUE(loader->GetTextContent(target).has_value()) << target;
  loader.reset();
}

TEST(ForkedChildLoader, LoaderWithoutWorkersWorksInTheChild) {
  std::atomic<bool> gate{true};
  // Zero workers means requests run inline on the caller, which also works after a fork.
  auto loader = std::make_unique<GatedLoader>(0, gate);
  loader->InsertDataToExtract(Requests({"a"}));

  std::optional<int> child = RunInForkedChild([&]() -> int {
    // Runs inline in the child, so the record is added right away.
    loader->InsertDataToExtract(Requests({"b"}));
    if (!loader->GetTextContent("a").has_value() || !loader->GetTextContent("b").has_value()) return 1;
    loader.reset();
    return 0;
  });
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(*child, 0);
  // The child's record lives only in the child's memory, so the parent never sees "b".
  EXPECT_FALSE(loader->GetTextContent("b").has_value());
}

TEST(ForkedChildLoader, LoaderBuiltInTheChildUsesWorkersOfItsOwn) {
  // Forked while this process runs no other thread, as a child that starts
  // threads of its own should be.
  std::optional<int> child = RunInForkedChild([]() -> int {
    std::atomic<bool> gate{true};
    // Built after the fork, so its two workers belong to the child.
    GatedLoader own(2, gate);
    own.InsertDataToExtract(Requests({"a", "b", "c"}));
    for (const char* target : {"a", "b", "c"}) {
      if (!own.GetTextContent(target).has_value()) return 1;
    }
    return 0;
  });
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(*child, 0);
}

}  // namespace
