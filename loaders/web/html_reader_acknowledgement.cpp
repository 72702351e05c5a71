/*
 * Gathers the first eight bytes of a page's reply, however the reads split them, and compares them
 * with the page's number to tell whether a parser took the page.
 */
#include "loaders/web/html_reader_acknowledgement.h"

#include <algorithm>
#include <cstring>

namespace WebLoader {

bool HtmlReaderAcknowledgement::Take(std::string_view& bytes) {
  // Once decided, later calls leave bytes untouched and repeat the verdict.
  if (state_ != State::kGathering) return given();
  const std::size_t taken = std::min(sizeof gathered_ - gathered_bytes_, bytes.size());
  std::memcpy(gathered_ + gathered_bytes_, bytes.data(), taken);
  gathered_bytes_ += taken;
  bytes.remove_prefix(taken);
  if (gathered_bytes_ < sizeof gathered_) return false;
  std::uint64_t number = 0;
  std::memcpy(&number, gathered_, sizeof number);
  // The number is read in this machine's byte order.
  state_ = number == page_number_ ? State::kGiven : State::kRefused;
  return given();
}

}  // namespace WebLoader
