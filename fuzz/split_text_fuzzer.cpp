// Size splitting with any arguments: first line "overlap chunk_size" (any
// 32-bit values), the rest the text, one input piece per line. SplitText and
// the size chunker give chunks cut from the joined text, or a RagException.

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "chunking/chunk_default.h"
#include "chunking/split_text.h"
#include "core/rag_exception.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> fields = quillmark_fuzz::Fields(quillmark_fuzz::AsText(data, size), 3);
  const auto overlap = static_cast<int>(quillmark_fuzz::Number(fields[0], INT_MIN, INT_MAX, 0));
  const auto chunk_size = static_cast<int>(quillmark_fuzz::Number(fields[1], INT_MIN, INT_MAX, 10));
  const std::vector<std::string> inputs = Lines(fields[2]);
  const std::string joined = fields[2];  // the pieces joined with "\n" again
  try {
    for (const std::string& chunk : Chunk::SplitText(inputs, overlap, chunk_size)) {
      if (joined.find(chunk) == std::string::npos) __builtin_trap();
    }
  } catch (const RAGLibrary::RagException&) {
  }
  try {
    Chunk::ChunkDefault chunker(chunk_size, overlap);
    chunker.ProcessSingleDocument(RAGLibrary::LoaderDataStruct("fuzz", inputs));
    chunker.ProcessDocuments({RAGLibrary::LoaderDataStruct("a", inputs), RAGLibrary::LoaderDataStruct("b", {})}, 2);
  } catch (const RAGLibrary::RagException&) {
  }
  return 0;
}
