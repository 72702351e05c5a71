#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tokenizers {

enum class Side { kLeft, kRight };

// The "truncation" entry of tokenizer.json, for one sequence. The limit
// counts the special tokens too; max_length is never below their number.
struct TruncationOptions {
  std::size_t max_length = 0;
  Side direction = Side::kRight;  // the side tokens are cut from
  bool only_second = false;       // strategy OnlySecond: a lone sequence cannot be cut
};

// The "padding" entry of tokenizer.json.
struct PaddingOptions {
  std::optional<std::size_t> fixed_length;  // none: pad to the longest of the batch
  std::size_t pad_to_multiple_of = 0;       // 0: no rounding
  Side direction = Side::kRight;            // the side pads go on
  int32_t pad_id = 0;
};

// Cuts ids (before special tokens are added) so that, with special_count
// special tokens, the sequence fits options.max_length. Throws RagException
// when the strategy may not cut a lone sequence and it is too long.
void Truncate(std::vector<int32_t>& ids, std::size_t special_count, const TruncationOptions& options);

// Pads every sequence of the batch to the common length; longer sequences
// stay as they are.
void Pad(std::vector<std::vector<int32_t>>& batch, const PaddingOptions& options);

}  // namespace tokenizers
