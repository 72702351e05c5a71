/*
 * Wraps one sequence's ids in the template's special tokens: the before_ ids, then the sequence,
 * then the after_ ids.
 */
#include "platform/template_post_processor.h"

namespace tokenizers {

std::vector<int32_t> TemplatePostProcessor::Apply(const std::vector<int32_t>& ids) const {
  std::vector<int32_t> out;
  out.reserve(ids.size() + AddedCount());
  out.insert(out.end(), before_.begin(), before_.end());
  out.insert(out.end(), ids.begin(), ids.end());
  out.insert(out.end(), after_.begin(), after_.end());
  return out;
}

}  // namespace tokenizers
