#include "loaders/process_set_up.h"

#include <pthread.h>

#include <exception>

#include "core/line_output.h"
#include "core/string_utils.h"
#include "loaders/base_data_loader.h"
#include "loaders/web/html_reader_memory_budget.h"
#include "loaders/web/html_reader_registry.h"
#include "loaders/web/html_readers.h"
#include "platform/http_client.h"
#include "platform/openai_client.h"
#include "platform/pdf_document.h"
#include "platform/unicode_classes.h"

namespace DataLoader {

namespace {

using WebLoader::HtmlReaderRegistry;

// Made in the constructor, before the handlers that use it are installed,
// so no handler ever waits for a function-local static.
HtmlReaderRegistry* registry = nullptr;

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
}

void ProcessSetUp::Prepare() {
  registry->Prepare();
  registry->budget().mutex().lock();
  openai::HoldClientCreationForFork();
  platform::HoldPdfLibraryForFork();
}

void ProcessSetUp::Parent() {
  platform::ReleasePdfLibraryAfterFork();
  openai::ReleaseClientCreationAfterFork();
  registry->budget().mutex().unlock();
  registry->Parent();
}

void ProcessSetUp::Child() {
  CountForkInChild();
  RAGLibrary::UnlockLinesInForkChild();
  // One thread runs here: the order of the resets below needs no care for
  // the order of the locks.
  registry->Child();
  registry->budget().ForgetAfterFork();
  registry->budget().mutex().unlock();
  openai::ResetClientInForkChild();
  platform::ResetPdfLibraryInForkChild();
}

namespace {

// Made while the library loads. Nothing to destroy: the handlers stay
// installed until the process ends.
const ProcessSetUp process_set_up;

}  // namespace

}  // namespace DataLoader
