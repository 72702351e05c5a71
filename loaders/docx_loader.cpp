/*
 * Loads ".docx" files on the base loader's worker threads. Each request's archive is read into the
 * text of its document XML, which is split into paragraph texts. One record per file is then
 * appended to loadedData under loaderMutex. An unreadable archive is reported and skipped, while a
 * parse failure leaves the worker callback as an exception.
 */
#include "loaders/docx_loader.h"

#include <utility>

#include "core/error_report.h"
#include "core/rag_exception.h"
#include "loaders/docx_archive.h"
#include "loaders/docx_paragraphs.h"

namespace DOCXLoader {

DOCXLoader::DOCXLoader(const std::vector<RAGLibrary::DataExtractRequestStruct>& filePaths,
                       const unsigned int& numThreads)
    : BaseDataLoader(numThreads) {
  // The optional's targetIdentifier holds the XML text, while request.targetIdentifier is still
  // the archive path, whose stem names the record.
  AddThreadsCallback([this](RAGLibrary::DataExtractRequestStruct request) {
    if (std::optional<RAGLibrary::DataExtractRequestStruct> xml = ExtractDocumentXml(request)) {
      ParseDocumentXml(std::filesystem::path(request.targetIdentifier), xml->targetIdentifier);
    }
  });
  if (filePaths.empty()) return;
  try {
    DOCXLoader::InsertDataToExtract(filePaths);
  } catch (...) {
    // The destructor will not run: drain the workers before loaderMutex goes.
    StopWorkers();
    throw;
  }
}

DOCXLoader::~DOCXLoader() { StopWorkers(); }

void DOCXLoader::InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) {
  InsertFilesWithExtension(dataPaths, ".docx");
}

std::optional<RAGLibrary::DataExtractRequestStruct> DOCXLoader::ExtractDocumentXml(
    const RAGLibrary::DataExtractRequestStruct& request) {
  try {
    return RAGLibrary::DataExtractRequestStruct(ReadDocumentXml(request.targetIdentifier),
                                                request.extractContentLimit);
  } catch (const RAGLibrary::RagException& e) {
    RAGLibrary::ReportError(e.what());
    return std::nullopt;
  }
}

void DOCXLoader::ParseDocumentXml(const std::filesystem::path& path, const std::string& xml) {
  try {
    std::string identifier = path.stem().string();
    std::vector<std::string> paragraphs = ParagraphTexts(xml);
    std::lock_guard<std::mutex> lock(loaderMutex);
    // The record is emplaced with an empty vector and then filled by move, so the parsed strings
    // are not copied again.
    loadedData.emplace_back(identifier, std::vector<std::string>{});
    loadedData.back().textContent = std::move(paragraphs);
  } catch (const RAGLibrary::RagException& e) {
    RAGLibrary::ReportError(e.what());
    // Rethrown after reporting, so the callback sees the failure; a rapidxml::parse_error is not
    // caught here and so is not reported.
    throw;
  }
}

}  // namespace DOCXLoader
