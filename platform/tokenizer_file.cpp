#include "platform/tokenizer_file.h"

#include <fmt/format.h>

#include "core/file_reader.h"
#include "core/rag_exception.h"

namespace tokenizers {

std::unique_ptr<Tokenizer> TokenizerFromFile(const std::string& path, std::string_view caller) {
  const std::string json = RAGLibrary::FileReader(path);
  try {
    return Tokenizer::FromBlobJSON(json);
  } catch (const RAGLibrary::RagException& e) {
    throw RAGLibrary::RagException(fmt::format("{} '{}': {}", caller, path, e.what()));
  }
}

}  // namespace tokenizers
