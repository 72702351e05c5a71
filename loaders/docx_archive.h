#pragma once

#include <string>

namespace DOCXLoader {

// The bytes of the entry "word/document.xml" of the ZIP archive at path,
// read with libzip (CRC checked). Throws RAGLibrary::RagException with
// "Failed to open ZIP archive" (missing, unreadable, not a ZIP archive or a
// truncated one), "File not found in ZIP archive" (no such entry), or
// "Failed to extract file from ZIP arichive: word/document.xml" (the entry
// cannot be decompressed: damaged, encrypted or an unsupported method).
// Reentrant: each call owns its archive handle.
std::string ReadDocumentXml(const std::string& path);

}  // namespace DOCXLoader
