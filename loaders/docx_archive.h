#pragma once

#include <cstddef>
#include <string>

namespace DOCXLoader {

// Largest word/document.xml read out of an archive. A few kilobytes of
// deflated data can expand to gigabytes (a "zip bomb"); past this size the
// entry is refused instead of exhausting memory. Real documents stay far below.
inline constexpr std::size_t kMaxDocumentXmlBytes = std::size_t{256} << 20;

// The bytes of the entry "word/document.xml" of the ZIP archive at path,
// read with libzip (CRC checked). Throws RAGLibrary::RagException with
// "Failed to open ZIP archive" (missing, unreadable, not a ZIP archive or a
// truncated one), "File not found in ZIP archive" (no such entry),
// "Failed to extract file from ZIP arichive: word/document.xml" (the entry
// cannot be decompressed: damaged, encrypted or an unsupported method), the
// same followed by ": more than <n> bytes once decompressed" (an entry larger
// than max_bytes), or "File path holds a NUL byte: <path>" (nothing opened).
// Reentrant: each call owns its archive handle.
std::string ReadDocumentXml(const std::string& path, std::size_t max_bytes = kMaxDocumentXmlBytes);

}  // namespace DOCXLoader
