#include "loaders/docx_archive.h"

#include <memory>

#include <fmt/format.h>
#include <zip.h>

#include "core/nul_byte_check.h"
#include "core/rag_exception.h"

namespace DOCXLoader {

namespace {

constexpr const char* kDocumentEntry = "word/document.xml";

// Read-only archives are discarded, never written back.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

}  // namespace

std::string ReadDocumentXml(const std::string& path, std::size_t max_bytes) {
  // libzip would open the file named by the text before the NUL byte.
  RAGLibrary::RequireNoNulByte(path, "File path");
  int open_error = 0;
  ZipPtr archive(zip_open(path.c_str(), ZIP_RDONLY, &open_error));
  if (!archive) throw RAGLibrary::RagException("Failed to open ZIP archive");

  zip_int64_t index = zip_name_locate(archive.get(), kDocumentEntry, 0);
  if (index < 0) throw RAGLibrary::RagException("File not found in ZIP archive");

  const std::string extract_failure = std::string("Failed to extract file from ZIP arichive: ") + kDocumentEntry;
  ZipFilePtr entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) throw RAGLibrary::RagException(extract_failure);
  // Read to the end rather than trusting the size the directory declares;
  // libzip checks the CRC when the end is reached.
  std::string content;
  char buffer[64 * 1024];
  while (true) {
    zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
    if (n < 0) throw RAGLibrary::RagException(extract_failure);
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      throw RAGLibrary::RagException(
          fmt::format("{}: more than {} bytes once decompressed", extract_failure, max_bytes));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace DOCXLoader
