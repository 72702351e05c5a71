#include "loaders/web/html_reader_process.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/rag_exception.h"
#include "loaders/web/html_reader_acknowledgement.h"
#include "loaders/web/html_reader_protocol.h"
#include "loaders/web/html_reader_registry.h"
#include "loaders/web/html_reader_reply.h"
#include "loaders/web/html_reader_verdict.h"

namespace WebLoader {

namespace {

using Clock = platform::BoundedChild::Clock;
using Reply = platform::BoundedChild::Reply;

// A reply broken in the middle: the reader has this long to write how its
// parsing process ended.
constexpr std::chrono::seconds kLastWordsTime{2};
// How long a reader whose input has ended may take to stop, and a killed
// one to be gone.
constexpr std::chrono::seconds kStopTime{2};
// A program the dynamic loader could not start exits with this status.
constexpr int kCannotRunProgram = 127;

}  // namespace

std::unique_ptr<HtmlReaderProcess> HtmlReaderProcess::Start(HtmlReaderRegistry& registry) {
  registry.RequireUsable();
  std::unique_ptr<HtmlReaderProcess> reader;
  std::unique_ptr<platform::BoundedChild> not_started;
  {
    // Starts run side by side; a fork waits, by its deadline, until they are
    // registered.
    HtmlReaderRegistry::StartHold start(registry);
    auto child = std::make_unique<platform::BoundedChild>(
        registry.reader_path(), std::vector<std::string>{registry.reader_path()},
        platform::BoundedChild::ThrowLater{});
    if (child->Started()) {
      reader.reset(new HtmlReaderProcess(registry, std::move(child)));
      std::lock_guard<std::timed_mutex> lock(registry.mutex());
      registry.Add(reader.get());
    } else {
      not_started = std::move(child);
    }
  }
  // Its descriptors are closed: its exit is waited for after the start
  // lock, which forks wait for.
  if (not_started) not_started->ThrowIfNotStarted();
  return reader;
}

HtmlReaderProcess::HtmlReaderProcess(HtmlReaderRegistry& registry, std::unique_ptr<platform::BoundedChild> child)
    : registry_(registry), child_(std::move(child)) {}

HtmlReaderProcess::~HtmlReaderProcess() {
  // Every wait comes before the registry's lock, which a fork and every
  // other thread's pages wait for.
  try {
    if (usable_) {
      // Its input ended, the reader stops by itself.
      child_->EndInput();
      if (!child_->WaitUntil(Clock::now() + kStopTime)) usable_ = false;
    }
    if (!usable_) {
      child_->Kill();
      child_->WaitUntil(Clock::now() + kStopTime);
    }
  } catch (const std::system_error&) {
    // poll or waitid failed: its status cannot be taken.
  }
  // Its descriptors are closed under the lock, so that a fork copies them
  // either with the reader registered (and its child handler closes them)
  // or not at all.
  std::lock_guard<std::timed_mutex> lock(registry_.mutex());
  child_->CloseWithoutWaiting();
  registry_.Remove(this);
}

void HtmlReaderProcess::Abandon() {
  usable_ = false;
  child_->Abandon();
}

bool HtmlReaderProcess::ReadyForPage() {
  if (!usable_ || !child_->Silent()) return false;
  // A reader killed while idle can still look silent for a moment: its
  // parsing process, which dies with it, holds the socket until it has gone.
  try {
    return !child_->WaitUntil(Clock::now());
  } catch (const std::system_error&) {
    return false;
  }
}

void HtmlReaderProcess::ThrowIfItNeverRan() {
  const std::optional<platform::ChildOutcome> outcome = child_->WaitUntil(Clock::now() + kLastWordsTime);
  if (!outcome || outcome->end != platform::ChildOutcome::End::kExited || outcome->code != kCannotRunProgram) return;
  const std::string& path = registry_.reader_path();
  std::string reason = child_->StartupErrors();
  // The dynamic loader names the program first.
  if (std::string_view(reason).substr(0, path.size() + 2) == path + ": ") reason.erase(0, path.size() + 2);
  if (reason.empty()) reason = fmt::format("it exited with status {}", kCannotRunProgram);
  throw RAGLibrary::RagException(fmt::format("Cannot start {}: {}", path, reason));
}

HtmlReaderProcess::Answer HtmlReaderProcess::BodyTextLines(const std::string& html, const HtmlReaderLimits& limits,
                                                           int readers_tried) {
  usable_ = false;
  const HtmlReaderRequest request{++pages_sent_,        html.size(),        limits.parser_bytes,
                                  limits.address_space, limits.cpu_seconds, limits.idle_resident_bytes};
  std::string input(reinterpret_cast<const char*>(&request), sizeof request);
  input += html;
  HtmlReaderAcknowledgement acknowledgement(request.page_number);
  HtmlReaderReply reply(HtmlLinesCostCap(html.size()));
  std::uint64_t received = 0;
  auto take = [&](std::string_view bytes) {
    received += bytes.size();
    if (!acknowledgement.Take(bytes)) return acknowledgement.refused();
    return reply.Take(bytes);
  };
  Reply answer = child_->Exchange(input, Clock::now() + limits.deadline, take);
  const bool broken = answer == Reply::kComplete && acknowledgement.given() && !reply.whole();
  if (broken) {
    // Broken in the middle: a reader whose parsing process died there
    // writes how it ended and closes.
    answer = child_->Exchange({}, Clock::now() + kLastWordsTime, take);
  }
  // A reader that has answered runs its own code, which sends its standard
  // error elsewhere: nothing more can come through the pipe.
  if (received > 0) child_->EndStartupErrors();
  if (answer == Reply::kClosed && received == 0) ThrowIfItNeverRan();

  HtmlReaderOutcome outcome{};
  outcome.transport = HtmlReaderOutcome::Transport::kWhole;
  outcome.readers_tried = readers_tried;
  if (!acknowledgement.given()) {
    outcome.transport = answer == Reply::kDeadline ? HtmlReaderOutcome::Transport::kDeadline
                                                   : HtmlReaderOutcome::Transport::kNotTaken;
  } else if (broken) {
    outcome.transport = HtmlReaderOutcome::Transport::kBroken;
    outcome.broken_status = reply.broken_status();
    if (answer == Reply::kClosed) outcome.end = reply.LastEnd();
  } else if (answer == Reply::kClosed) {
    outcome.transport = HtmlReaderOutcome::Transport::kClosed;
    outcome.end = reply.LastEnd();
    outcome.reader_killed = EndedBySignal();
  } else if (answer == Reply::kDeadline) {
    outcome.transport = HtmlReaderOutcome::Transport::kDeadline;
  } else {
    outcome.end = reply.end();
  }
  const HtmlReaderVerdict verdict = VerdictOn(outcome);
  usable_ = verdict.reader_reusable;
  if (!usable_) child_->Kill();
  switch (verdict.page) {
    case HtmlReaderVerdict::Page::kLines:
      return {true, reply.TakeLines()};
    case HtmlReaderVerdict::Page::kNoBody:
      return {true, std::nullopt};
    case HtmlReaderVerdict::Page::kNewReader:
      return {false, std::nullopt};
    default:
      ThrowRefusal(verdict);
  }
}

bool HtmlReaderProcess::EndedBySignal() {
  try {
    // Its socket has closed: it has ended, or is about to.
    const std::optional<platform::ChildOutcome> ended = child_->WaitUntil(Clock::now() + kStopTime);
    return ended && ended->end == platform::ChildOutcome::End::kSignaled;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace WebLoader
