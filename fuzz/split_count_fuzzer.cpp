// Count splitting with any arguments: first line "overlap count_threshold",
// second line the unit (a pattern after "regex:" for the chunker, a pattern
// for SplitTextByCount), the rest the text, one input piece per line. Chunks
// or a RagException (a pattern that does not compile, matches the empty
// string, or a threshold of 0).

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "chunking/chunk_count.h"
#include "chunking/split_text.h"
#include "core/rag_exception.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> fields = quillmark_fuzz::Fields(quillmark_fuzz::AsText(data, size), 4);
  const auto overlap = static_cast<int>(quillmark_fuzz::Number(fields[0], INT_MIN, INT_MAX, 0));
  const auto threshold = static_cast<int>(quillmark_fuzz::Number(fields[1], INT_MIN, INT_MAX, 1));
  const std::string& unit = fields[2];
  std::vector<std::string> inputs;
  for (std::size_t start = 0; start <= fields[3].size();) {
    const std::size_t end = std::min(fields[3].find('\n', start), fields[3].size());
    inputs.push_back(fields[3].substr(start, end - start));
    start = end + 1;
  }
  try {
    Chunk::SplitTextByCount(inputs, overlap, threshold, unit);
  } catch (const RAGLibrary::RagException&) {
  }
  try {
    Chunk::ChunkCount chunker(unit, overlap, threshold);
    chunker.ProcessSingleDocument(RAGLibrary::LoaderDataStruct("fuzz", inputs));
    chunker.ProcessDocuments({RAGLibrary::LoaderDataStruct("a", inputs), RAGLibrary::LoaderDataStruct("b", {})}, 2);
  } catch (const RAGLibrary::RagException&) {
  }
  return 0;
}
