#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loaders/web/html_reader_limits.h"
#include "loaders/web/html_reader_protocol.h"

namespace WebLoader {

// One page's reply from an HTML reader (see html_reader_protocol.h) after
// its acknowledgement (HtmlReaderAcknowledgement), decoded as it arrives
// straight into the page's lines: beside them it holds only the number
// being read and the reply's last bytes. The lines
// are refused past max_lines_cost (HtmlLinesCostCap of the page's size),
// each counted as its bytes plus kHostBytesPerHtmlLine, before their
// memory is taken.
class HtmlReaderReply {
 public:
  explicit HtmlReaderReply(std::uint64_t max_lines_cost) : max_lines_cost_(max_lines_cost) {}

  // Takes the next bytes of the reply. True once the reply is whole, or
  // once it is known to be broken (then every later call is false and only
  // the last bytes are kept: a reader whose parsing process died in the
  // middle of a line writes how it ended after it).
  bool Take(std::string_view bytes);

  bool whole() const { return field_ == Field::kWhole; }
  // A whole reply's end, and its lines (moved out).
  const HtmlReaderEnd& end() const { return end_; }
  std::vector<std::string> TakeLines() { return std::move(lines_); }

  // Why the reply broke: an HtmlParseStatus (the lines cost too much, or
  // the reply is not well formed); 0 while it has not.
  int broken_status() const { return broken_status_; }
  // The end the reply's last bytes hold, if they hold one: how the reader
  // says its parsing process ended when it closed the reply early.
  std::optional<HtmlReaderEnd> LastEnd() const;

 private:
  enum class Field { kCount, kLength, kLine, kEnd, kWhole, kBroken };

  // Gathers the bytes of a fixed-size field; true once it is complete.
  bool Gather(std::string_view& bytes, std::size_t size);
  std::uint64_t GatheredNumber() const;
  void Break(int status);
  void KeepTail(std::string_view bytes);

  const std::uint64_t max_lines_cost_;
  Field field_ = Field::kCount;
  char gathered_[sizeof(HtmlReaderEnd) > 8 ? sizeof(HtmlReaderEnd) : 8] = {};
  std::size_t gathered_bytes_ = 0;
  std::uint64_t lines_expected_ = 0;
  std::uint64_t cost_ = 0;
  std::vector<std::string> lines_;
  std::size_t line_filled_ = 0;
  HtmlReaderEnd end_{};
  int broken_status_ = 0;
  static constexpr std::size_t kTailBytes = sizeof(std::uint64_t) + sizeof(HtmlReaderEnd);
  char tail_[kTailBytes] = {};
  std::size_t tail_bytes_ = 0;
};

}  // namespace WebLoader
