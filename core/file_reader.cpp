#include "core/file_reader.h"

#include <fstream>
#include <iterator>
#include <memory>

#include "core/error_report.h"
#include "core/nul_byte_check.h"
#include "core/rag_exception.h"

namespace RAGLibrary {

std::string FileReader(const std::string& filePath) {
  // The stream would open the file named by the text before the NUL byte:
  // refused and reported like a file that cannot be opened.
  try {
    RequireNoNulByte(filePath, "File path");
  } catch (const RagException& e) {
    ReportError(e.what());
    throw;
  }
  std::shared_ptr<std::ifstream> stream(new std::ifstream, [](std::ifstream* s) {
    if (s->is_open()) s->close();
    delete s;
  });
  try {
    // failbit alone: reaching the end of the file is not a failure, but a
    // missing file or a read error on a directory is.
    stream->exceptions(std::ios_base::failbit);
    stream->open(filePath, std::ios_base::in);
    return std::string(std::istreambuf_iterator<char>(*stream), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure& e) {
    ReportError(e.what());
    throw RagException(std::string(e.what()));
  }
}

}  // namespace RAGLibrary
