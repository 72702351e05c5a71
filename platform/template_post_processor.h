#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tokenizers {

// Last stage: wraps the ids of one sequence in the special tokens of the
// file's single-sequence template ("[CLS] $A [SEP]" for BERT). Both
// "TemplateProcessing" and "BertProcessing" come down to ids before and
// after the sequence. Immutable; thread-safe.
class TemplatePostProcessor {
 public:
  TemplatePostProcessor() = default;  // adds nothing (a file without post-processor)
  TemplatePostProcessor(std::vector<int32_t> before, std::vector<int32_t> after)
      : before_(std::move(before)), after_(std::move(after)) {}

  // How many ids Apply adds; truncation keeps room for them.
  std::size_t AddedCount() const { return before_.size() + after_.size(); }

  std::vector<int32_t> Apply(const std::vector<int32_t>& ids) const;

 private:
  std::vector<int32_t> before_;
  std::vector<int32_t> after_;
};

}  // namespace tokenizers
