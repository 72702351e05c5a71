#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loaders/web/html_reader_limits.h"
#include "platform/bounded_child_process.h"

namespace WebLoader {

class HtmlReaderRegistry;

// One running reader program (loaders/web/html_reader/), registered with the
// process's HtmlReaderRegistry from its start until its descriptors are
// closed. One thread uses it at a time.
class HtmlReaderProcess {
 public:
  // Throws RAGLibrary::RagException "Cannot start <path>: <reason>", or the
  // registry's refusal in a child forked while it was in use
  // (HtmlReaderRegistry::RequireUsable).
  static std::unique_ptr<HtmlReaderProcess> Start(HtmlReaderRegistry& registry);
  // Lets the reader stop (its input ends), or stops it, then closes its
  // descriptors and leaves the registry.
  ~HtmlReaderProcess();
  HtmlReaderProcess(const HtmlReaderProcess&) = delete;
  HtmlReaderProcess& operator=(const HtmlReaderProcess&) = delete;

  // Whether it may be given a page: its last reply was whole, and it has
  // written nothing since and still runs. A reader whose parsing process
  // died while it was idle (the kernel's OOM killer, an administrator) has
  // written how it ended and exited; one that wrote anything out of turn
  // would have it read as the next page's reply.
  bool ReadyForPage();

  struct Answer {
    // False when nothing happened to the page (its parsing process had
    // ended, or the reader had spoken, before it took the page; or the
    // reader was killed without a word): a new reader should take it.
    bool taken = true;
    std::optional<std::vector<std::string>> lines;  // nullopt: no body
  };
  // The page's lines (see HtmlReaders::BodyTextLines), parsed under limits
  // already cut to what the budget granted, by the readers_tried'th reader
  // given this page. Not usable again unless a whole reply comes back.
  Answer BodyTextLines(const std::string& html, const HtmlReaderLimits& limits, int readers_tried);

  // From the registry's fork handler, in a forked child: the reader is the
  // parent's. Async-signal-safe.
  void Abandon();

 private:
  HtmlReaderProcess(HtmlReaderRegistry& registry, std::unique_ptr<platform::BoundedChild> child);
  // Throws "Cannot start <path>: <reason>" when a reader that ended before
  // it wrote a byte could not run its program (exit status 127: the dynamic
  // loader's words, if it left any).
  void ThrowIfItNeverRan();
  // Whether the reader, whose socket has closed, was ended by a signal.
  bool EndedBySignal();

  HtmlReaderRegistry& registry_;
  std::unique_ptr<platform::BoundedChild> child_;
  bool usable_ = true;
  std::uint64_t pages_sent_ = 0;
};

}  // namespace WebLoader
