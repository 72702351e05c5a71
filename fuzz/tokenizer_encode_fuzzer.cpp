// Encoding arbitrary bytes with real BERT tokenizer files: never fails on any
// text (invalid UTF-8 included) and every id maps back to a token.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/rag_exception.h"
#include "fuzz/fuzz_support.h"
#include "platform/tokenizer.h"

namespace {

using tokenizers::Tokenizer;

// Loaded once, before the first input (outside libFuzzer's per-input time limit).
std::vector<std::unique_ptr<Tokenizer>> tokenizers_in_use;

void LoadTokenizers() {
  for (const char* file : {"uncased.tokenizer.json", "cased-stripaccents.tokenizer.json",
                           "uncased-bertproc-trunc16-pad16.tokenizer.json", "uncased-batchpad.tokenizer.json",
                           "uncased-flags.tokenizer.json"}) {
    tokenizers_in_use.push_back(
        Tokenizer::FromBlobJSON(quillmark_fuzz::SourceFile(std::string("tests/fixtures/tokenizers/") + file)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadTokenizers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(quillmark_fuzz::AsText(data, size));
  // Lines of the input make the batch.
  std::vector<std::string> batch;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    batch.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& tokenizer : tokenizers_in_use) {
    for (const int32_t id : tokenizer->Encode(text)) {
      if (tokenizer->IdToToken(id).empty()) __builtin_trap();
    }
    const auto ids = tokenizer->EncodeBatch(batch);
    if (ids.size() != batch.size()) __builtin_trap();
  }
  return 0;
}
