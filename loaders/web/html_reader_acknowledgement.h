#pragma once

#include <cstdint>
#include <string_view>

namespace WebLoader {

// The first 8 bytes of a page's reply: the page's number, which the parsing
// process writes back when it takes the page (html_reader_protocol.h).
// Anything else there (an earlier death's last words, stray bytes) means
// the page never reached a parser.
class HtmlReaderAcknowledgement {
 public:
  explicit HtmlReaderAcknowledgement(std::uint64_t page_number) : page_number_(page_number) {}

  // Takes the acknowledgement's bytes off the front of bytes. True once it
  // has come whole and is this page's; then bytes hold what follows it.
  bool Take(std::string_view& bytes);

  bool given() const { return state_ == State::kGiven; }
  // Whole, and not this page's number.
  bool refused() const { return state_ == State::kRefused; }

 private:
  enum class State { kGathering, kGiven, kRefused };

  const std::uint64_t page_number_;
  State state_ = State::kGathering;
  char gathered_[sizeof(std::uint64_t)] = {};
  std::size_t gathered_bytes_ = 0;
};

}  // namespace WebLoader
