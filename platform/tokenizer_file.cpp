#include "platform/tokenizer_file.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/nul_byte_check.h"
#include "core/rag_exception.h"

namespace tokenizers {

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The file's bytes, or RagException "<caller> '<path>': cannot read the
// file: <reason>". Read here rather than through RAGLibrary::FileReader,
// which also writes its failure to standard error and names neither the
// file nor the cause: the caller's exception is the one report.
std::string ReadTokenizerFile(const std::string& path, std::string_view caller) {
  auto refuse = [&](int error) {
    return RAGLibrary::RagException(fmt::format("{} '{}': cannot read the file: {}", caller, path,
                                                std::generic_category().message(error)));
  };
  errno = 0;
  const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw refuse(errno);
  std::string json;
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) json.append(buffer, got);
  // A directory opens, but reading it fails (EISDIR).
  if (std::ferror(file.get())) throw refuse(errno);
  return json;
}

}  // namespace

std::unique_ptr<Tokenizer> TokenizerFromFile(const std::string& path, std::string_view caller) {
  // fopen would open the file named by the text before a NUL byte.
  RAGLibrary::RequireNoNulByte(path, "File path");
  const std::string json = ReadTokenizerFile(path, caller);
  try {
    return Tokenizer::FromBlobJSON(json);
  } catch (const RAGLibrary::RagException& e) {
    throw RAGLibrary::RagException(fmt::format("{} '{}': {}", caller, path, e.what()));
  }
}

}  // namespace tokenizers
