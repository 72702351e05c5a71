#include "loaders/process_set_up.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>

#include "core/fork_count.h"
#include "core/line_output.h"
#include "core/openmp_fork.h"
#include "core/process_exit.h"
#include "core/string_utils.h"
#include "loaders/base_data_loader.h"
#include "loaders/web/html_reader_memory_budget.h"
#include "loaders/web/html_reader_registry.h"
#include "loaders/web/html_readers.h"
#include "platform/http_client.h"
#include "platform/onnx_runtime.h"
#include "platform/openai_client.h"
#include "platform/pdf_document.h"
#include "platform/tls.h"
#include "platform/unicode_classes.h"

namespace DataLoader {

namespace {

using WebLoader::HtmlReaderRegistry;

// Made in the constructor, before the handlers that use it are installed,
// so no handler ever waits for a function-local static.
HtmlReaderRegistry* registry = nullptr;

// Held from a fork's prepare step to its parent or child step: what the
// prepare step took is noted in one place (each lock's own "held for the
// fork" flag), for one fork at a time.
std::mutex fork_turn;
// Whether the prepare step took the budget's lock.
bool budget_held_for_fork = false;

std::atomic<const ProcessSetUp::OuterLayer*> outer_layer{nullptr};
// The outer layer as the prepare step saw it, so that parent and child
// answer the same prepare even if it is set meanwhile.
const ProcessSetUp::OuterLayer* outer_at_fork = nullptr;

}  // namespace

// Everything here relies only on function-local statics and
// constant-initialised globals: the other files' dynamic initialisers may
// not have run yet.
ProcessSetUp::ProcessSetUp() {
  registry = &HtmlReaderRegistry::Instance();
  WebLoader::HtmlReaders::Shared();
  platform::InitHttpClient();
  // A failure shows again, as "curl cannot initialize", at the first client.
  openai::InitCurlLibrary();
  platform::InitTls();
  // Each call makes what is behind it: ICU's normaliser, the regular
  // expressions (RE2's own once-only state with them).
  try {
    tokenizers::CanonicalDecomposition(U"");
  } catch (const std::exception&) {
    // ICU's data is missing: the tokenizer's first call throws the same
    // error, and the library stays usable without it.
  }
  RAGLibrary::escapeRegex("");
  RAGLibrary::removeAccents("");
  pthread_atfork(&Prepare, &Parent, &Child);
  // Last, after every exit handler the set-up above registers (OpenSSL's).
  RAGLibrary::ProcessExit::Install();
}

void ProcessSetUp::SetOuterLayer(const OuterLayer* layer) { outer_layer.store(layer); }

void ProcessSetUp::Prepare() {
  // Another thread's fork holds its locks at most until its own deadline,
  // then forks.
  fork_turn.lock();
  const RAGLibrary::ForkDeadline deadline = std::chrono::steady_clock::now() + RAGLibrary::kForkWaitBound;
  RAGLibrary::ReleaseOpenMpPoolForFork();
  outer_at_fork = outer_layer.load();
  if (outer_at_fork != nullptr) outer_at_fork->prepare(deadline);
  registry->Prepare(deadline);
  budget_held_for_fork = RAGLibrary::LockBy(registry->budget().mutex(), deadline);
  openai::HoldClientCreationForFork(deadline);
  platform::HoldPdfLibraryForFork(deadline);
  platform::HoldOnnxRuntimeForFork(deadline);
  platform::HoldTlsForFork(deadline);
  RAGLibrary::HoldOpenMpForFork(deadline);
}

void ProcessSetUp::Parent() {
  RAGLibrary::ReleaseOpenMpAfterFork();
  platform::ReleaseTlsAfterFork();
  platform::ReleaseOnnxRuntimeAfterFork();
  platform::ReleasePdfLibraryAfterFork();
  openai::ReleaseClientCreationAfterFork();
  if (budget_held_for_fork) registry->budget().mutex().unlock();
  registry->Parent();
  if (outer_at_fork != nullptr) outer_at_fork->parent();
  fork_turn.unlock();
}

void ProcessSetUp::Child() {
  RAGLibrary::CountForkInChild();
  RAGLibrary::ProcessExit::ResetInForkChild();
  RAGLibrary::UnlockLinesInForkChild();
  // One thread runs here: the order of the resets below needs no care for
  // the order of the locks.
  registry->Child();
  registry->budget().ResetInForkChild(budget_held_for_fork);
  openai::ResetClientInForkChild();
  platform::ResetPdfLibraryInForkChild();
  platform::ResetOnnxRuntimeInForkChild();
  platform::ResetTlsInForkChild();
  RAGLibrary::ResetOpenMpInForkChild();
  if (outer_at_fork != nullptr) outer_at_fork->child();
  // Held by this thread: a plain mutex is given back here as in the parent.
  fork_turn.unlock();
}

namespace {

// Made while the library loads. Nothing to destroy: the handlers stay
// installed until the process ends.
const ProcessSetUp process_set_up;

}  // namespace

}  // namespace DataLoader
