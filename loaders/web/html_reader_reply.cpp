/*
 * Decodes one reply as chunks of any size arrive, moving from the line count through each length
 * and its line bytes to the end record. Fixed-size fields are assembled in a small buffer across
 * chunk boundaries, and line bytes go straight into strings sized beforehand. Every chunk's last
 * bytes are kept as well, so that an end written after a broken reply can still be read. Costs are
 * checked before memory is taken. Once the reply is whole or broken, later bytes only update that
 * tail.
 */
#include "loaders/web/html_reader_reply.h"

#include <algorithm>
#include <cstring>

namespace WebLoader {

// Resetting gathered_bytes_ once a field completes lets the next fixed field start at offset zero;
// size must not exceed the capacity of gathered_.
bool HtmlReaderReply::Gather(std::string_view& bytes, std::size_t size) {
  const std::size_t taken = std::min(size - gathered_bytes_, bytes.size());
  std::memcpy(gathered_ + gathered_bytes_, bytes.data(), taken);
  gathered_bytes_ += taken;
  bytes.remove_prefix(taken);
  if (gathered_bytes_ < size) return false;
  gathered_bytes_ = 0;
  return true;
}

std::uint64_t HtmlReaderReply::GatheredNumber() const {
  std::uint64_t number = 0;
  std::memcpy(&number, gathered_, sizeof number);
  return number;
}

void HtmlReaderReply::Break(int status) {
  field_ = Field::kBroken;
  broken_status_ = status;
  // Swapping with an empty vector gives back the lines' capacity, which clear would keep.
  std::vector<std::string>().swap(lines_);
}

void HtmlReaderReply::KeepTail(std::string_view bytes) {
  // Keeps the last kTailBytes seen across calls: with 10 held, 10 new and a 16-byte tail, the
  // newest 6 held bytes move to the front and the 10 new follow them.
  if (bytes.size() >= kTailBytes) {
    std::memcpy(tail_, bytes.data() + bytes.size() - kTailBytes, kTailBytes);
    tail_bytes_ = kTailBytes;
    return;
  }
  const std::size_t kept = std::min(tail_bytes_, kTailBytes - bytes.size());
  std::memmove(tail_, tail_ + tail_bytes_ - kept, kept);
  std::memcpy(tail_ + kept, bytes.data(), bytes.size());
  tail_bytes_ = kept + bytes.size();
}

std::optional<HtmlReaderEnd> HtmlReaderReply::LastEnd() const {
  if (tail_bytes_ < kTailBytes) return std::nullopt;
  std::uint64_t mark = 0;
  std::memcpy(&mark, tail_, sizeof mark);
  if (mark != kHtmlReaderEndMark) return std::nullopt;
  HtmlReaderEnd end{};
  std::memcpy(&end, tail_ + sizeof mark, sizeof end);
  return end;
}

bool HtmlReaderReply::Take(std::string_view bytes) {
  KeepTail(bytes);
  if (field_ == Field::kBroken || field_ == Field::kWhole) {
    // Nothing follows a whole reply: one page at a time.
    if (field_ == Field::kWhole && !bytes.empty()) Break(kHtmlParseReaderFailed);
    return false;
  }
  while (!bytes.empty()) {
    switch (field_) {
      case Field::kCount: {
        if (!Gather(bytes, sizeof(std::uint64_t))) break;
        const std::uint64_t count = GatheredNumber();
        if (count == kHtmlReaderEndMark) {
          field_ = Field::kEnd;
          break;
        }
        // Comparing against the cap divided by the per-line cost keeps the multiplication below
        // from overflowing, and the reserve that follows then stays within the cap.
        if (count > max_lines_cost_ / kHostBytesPerHtmlLine) {
          Break(kHtmlParseTooManyBytes);
          return true;
        }
        lines_expected_ = count;
        cost_ = count * kHostBytesPerHtmlLine;
        lines_.reserve(count);
        field_ = Field::kLength;
        break;
      }
      case Field::kLength: {
        if (!Gather(bytes, sizeof(std::uint64_t))) break;
        const std::uint64_t length = GatheredNumber();
        if (lines_.size() == lines_expected_) {
          if (length != kHtmlReaderEndMark) {
            Break(kHtmlParseReaderFailed);
            return true;
          }
          field_ = Field::kEnd;
          break;
        }
        // cost_ never exceeds the cap, so this subtraction cannot wrap; an end mark here arrived
        // before all the promised lines.
        if (length > max_lines_cost_ - cost_) {
          Break(length == kHtmlReaderEndMark ? kHtmlParseReaderFailed : kHtmlParseTooManyBytes);
          return true;
        }
        cost_ += length;
        lines_.emplace_back(length, '\0');
        line_filled_ = 0;
        field_ = length == 0 ? Field::kLength : Field::kLine;
        break;
      }
      case Field::kLine: {
        std::string& line = lines_.back();
        const std::size_t taken = std::min(line.size() - line_filled_, bytes.size());
        std::memcpy(line.data() + line_filled_, bytes.data(), taken);
        line_filled_ += taken;
        bytes.remove_prefix(taken);
        if (line_filled_ == line.size()) field_ = Field::kLength;
        break;
      }
      case Field::kEnd: {
        if (!Gather(bytes, sizeof(HtmlReaderEnd))) break;
        std::memcpy(&end_, gathered_, sizeof end_);
        field_ = Field::kWhole;
        // Bytes after the end record would belong to no page.
        if (!bytes.empty()) {
          Break(kHtmlParseReaderFailed);
          return true;
        }
        return true;
      }
      case Field::kWhole:
      case Field::kBroken:
        return false;
    }
  }
  return false;
}

}  // namespace WebLoader
