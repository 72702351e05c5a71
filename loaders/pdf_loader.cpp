/*
 * Loads PDF files into per-page UTF-8 text on the base loader's worker threads. The constructor
 * registers ExtractPdfText as the work callback, together with per-worker calls that initialise
 * and release the PDF library. It then queues any initial files, keeping only those ending in
 * ".pdf". ExtractPdfText opens the document, checks the page limit, reads each page and builds one
 * record, taking loaderMutex around every library call and around the append to loadedData. A
 * failure is reported and rethrown, and no record is added.
 */
#include "loaders/pdf_loader.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/unistr.h>

#include "core/error_report.h"
#include "core/line_output.h"
#include "core/rag_exception.h"
#include "platform/pdf_document.h"

namespace PDFLoader {

namespace {

// One code point per character; ICU writes an unpaired surrogate as U+FFFD
// and drops values beyond U+10FFFF, so the result is always valid UTF-8.
std::string PageUtf8(const platform::PdfTextPage& text) {
  icu::UnicodeString characters;
  int count = text.CountChars();
  for (int j = 0; j < count; ++j) characters.append(static_cast<UChar32>(text.GetUnicode(j)));
  std::string utf8;
  icu::StringByteSink<std::string> sink(&utf8);
  characters.toUTF8(sink);
  return utf8;
}

}  // namespace

PDFLoader::PDFLoader(const std::vector<RAGLibrary::DataExtractRequestStruct>& filePaths,
                     const unsigned int& numThreads)
    : BaseDataLoader(numThreads) {
  AddThreadsCallback([this](RAGLibrary::DataExtractRequestStruct request) { ExtractPdfText(request); },
                     [] { platform::InitPdfLibrary(); }, [] { platform::ReleasePdfLibrary(); });
  if (filePaths.empty()) return;
  try {
    // The qualified call binds to this class's method without virtual dispatch.
    PDFLoader::InsertDataToExtract(filePaths);
  } catch (...) {
    // The destructor will not run: drain the workers before loaderMutex goes.
    StopWorkers();
    throw;
  }
}

// Workers lock loaderMutex, so they must be stopped before the members are destroyed.
PDFLoader::~PDFLoader() { StopWorkers(); }

void PDFLoader::InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) {
  InsertFilesWithExtension(dataPaths, ".pdf");
}

void PDFLoader::ExtractPdfText(const RAGLibrary::DataExtractRequestStruct& request) {
  try {
    std::unique_ptr<platform::PdfDocument> document;
    // A limit of 0 means every page; any other value reads the first limit pages.
    unsigned int limit = request.extractContentLimit;
    {
      std::lock_guard<std::mutex> lock(loaderMutex);
      document = platform::PdfDocument::Load(request.targetIdentifier);
      if (!document) throw RAGLibrary::RagException("Failed to open PDF file");
      int page_count = document->PageCount();
      // For a 10-page file, a limit of 12 throws, a limit of 10 reads all ten pages, and a limit
      // of 0 is replaced by 10 just below.
      if (static_cast<unsigned int>(page_count) < limit) {
        // The document is closed while the lock is still held. Otherwise unwinding would destroy
        // it only after the lock is released.
        document.reset();
        throw RAGLibrary::RagException("End page limit is bigger than total page size");
      }
      if (limit == 0) limit = static_cast<unsigned int>(page_count);
      RAGLibrary::PrintLine(fmt::format("Number of pages: {}", page_count));
    }

    std::vector<std::string> pages;
    for (unsigned int i = 0; i < limit; ++i) {
      // The lock is taken per page, so the workers of one loader interleave
      // their documents page by page.
      std::lock_guard<std::mutex> lock(loaderMutex);
      // The page and text page are declared after the lock, so they are destroyed before it is
      // released, text page first.
      std::unique_ptr<platform::PdfPage> page = document->LoadPage(static_cast<int>(i));
      if (!page) {
        // Objects are released under the lock before throwing, with the page going before its
        // document.
        document.reset();
        throw RAGLibrary::RagException("Failed to load page");
      }
      std::unique_ptr<platform::PdfTextPage> text = page->LoadTextPage();
      if (!text) {
        page.reset();
        document.reset();
        throw RAGLibrary::RagException("Failed to load text page");
      }
      pages.push_back(PageUtf8(*text));
    }

    std::lock_guard<std::mutex> lock(loaderMutex);
    // The document is closed under the same lock that guards the append.
    document.reset();
    // The record is named by the file's stem, so "docs/report.pdf" gives "report".
    std::string identifier = std::filesystem::path(request.targetIdentifier).stem().string();
    loadedData.emplace_back(identifier, std::vector<std::string>{});
    loadedData.back().textContent = std::move(pages);
  } catch (const RAGLibrary::RagException& e) {
    // Only RagException is reported before being rethrown; any other exception passes through
    // unreported.
    RAGLibrary::ReportError(e.what());
    throw;
  }
}

}  // namespace PDFLoader
