/*
 * Fits token id sequences to tokenizer.json's limits: Truncate cuts one sequence before special
 * tokens are added, leaving room for them, and Pad extends every sequence of a batch to one common
 * length.
 */
#include "platform/sequence_limits.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/rag_exception.h"

namespace tokenizers {

void Truncate(std::vector<int32_t>& ids, std::size_t special_count, const TruncationOptions& options) {
  // Room left for the ids themselves: max_length 8 with 2 special tokens leaves 6, so 9 ids lose
  // 3.
  const std::size_t limit = options.max_length - special_count;
  if (ids.size() <= limit) return;
  if (options.only_second) {
    throw RAGLibrary::RagException(fmt::format(
        "Tokenizer encode: a sequence of {} tokens exceeds max_length {}, and truncation strategy OnlySecond "
        "cannot cut a single sequence",
        ids.size() + special_count, options.max_length));
  }
  if (options.direction == Side::kRight) {
    ids.resize(limit);
  } else {
    // Cutting from the left keeps the last limit ids.
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(limit));
  }
}

void Pad(std::vector<std::vector<int32_t>>& batch, const PaddingOptions& options) {
  if (batch.empty()) return;
  std::size_t length = 0;
  if (options.fixed_length) {
    length = *options.fixed_length;
  } else {
    for (const auto& ids : batch) length = std::max(length, ids.size());
  }
  // A longest sequence of 10 with pad_to_multiple_of 8 becomes 16; a fixed_length is rounded up
  // the same way.
  if (options.pad_to_multiple_of > 0 && length % options.pad_to_multiple_of != 0) {
    length += options.pad_to_multiple_of - length % options.pad_to_multiple_of;
  }
  for (auto& ids : batch) {
    if (ids.size() >= length) continue;
    const std::size_t missing = length - ids.size();
    if (options.direction == Side::kRight) {
      ids.insert(ids.end(), missing, options.pad_id);
    } else {
      ids.insert(ids.begin(), missing, options.pad_id);
    }
  }
}

}  // namespace tokenizers
