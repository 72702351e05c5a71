// tokenizer.json loading: any text either builds a tokenizer that then encodes
// without failing, or is refused with a RagException.

#include <cstdint>
#include <string>
#include <vector>

#include "core/rag_exception.h"
#include "fuzz/fuzz_support.h"
#include "platform/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<tokenizers::Tokenizer> tokenizer;
  try {
    tokenizer = tokenizers::Tokenizer::FromBlobJSON(std::string(quillmark_fuzz::AsText(data, size)));
  } catch (const RAGLibrary::RagException&) {
    return 0;
  }
  const std::vector<std::string> texts = {"", "Hello, World! unaffable [CLS] caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd",
                                          "a b c d e f g h i j k l m n o p q r s t u v w x y z"};
  try {
    for (const std::string& text : texts) {
      for (const int32_t id : tokenizer->Encode(text)) tokenizer->IdToToken(id);
    }
    tokenizer->EncodeBatch(texts);
  } catch (const RAGLibrary::RagException&) {
    // A file may allow only inputs that fit (truncation strategy OnlySecond).
  }
  tokenizer->IdToToken(-1);
  tokenizer->IdToToken(INT32_MAX);
  return 0;
}
