#include "loaders/web/web_loader.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/error_report.h"
#include "core/line_output.h"
#include "core/nul_byte_check.h"
#include "core/rag_exception.h"
#include "loaders/web/html_readers.h"
#include "platform/http_client.h"

namespace WebLoader {

WebLoader::WebLoader(const std::vector<RAGLibrary::DataExtractRequestStruct>& urlsToScrap, const int& numThreads)
    : BaseDataLoader(numThreads) {
  AddThreadsCallback([this](RAGLibrary::DataExtractRequestStruct request) {
    if (std::optional<std::string> body = FetchPage(request.targetIdentifier)) {
      ParseHtml(*body, request.targetIdentifier);
    }
  });
  if (urlsToScrap.empty()) return;
  try {
    WebLoader::InsertDataToExtract(urlsToScrap);
  } catch (...) {
    // The destructor will not run: drain the workers before loaderMutex goes.
    StopWorkers();
    throw;
  }
}

WebLoader::~WebLoader() { StopWorkers(); }

void WebLoader::InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) {
  DistributeRequests(dataPaths);
}

std::optional<std::string> WebLoader::FetchPage(const std::string& url) {
  // Name resolution and sockets would see the URL only up to a NUL byte:
  // refused like a failed exchange, before anything is sent.
  try {
    RAGLibrary::RequireNoNulByte(url, "URL");
  } catch (const RAGLibrary::RagException& e) {
    RAGLibrary::ReportError(e.what());
    return std::nullopt;
  }
  // A zero time-out leaves the choice to the client: its default bounds
  // every exchange, so a silent server never holds a worker or a reader.
  // Its RagException (https in a forked child that refuses TLS) is no
  // failed exchange: it leaves, raised to a caller without workers.
  platform::HttpResult result = platform::HttpGet(url, {{"User-Agent", kUserAgent}}, std::chrono::nanoseconds(0));
  if (result.error) {
    RAGLibrary::ReportError(fmt::format("Erro when sending request to: {} error: {}", url, *result.error));
    return std::nullopt;
  }
  if (result.response.status == 200) {
    RAGLibrary::PrintLine(fmt::format("Scrapped {}", url));
    return std::move(result.response.body);
  }
  RAGLibrary::ReportError(fmt::format("Non OK status {} from response: {}({})", url, result.response.reason,
                                      result.response.status));
  return std::nullopt;
}

void WebLoader::ParseHtml(const std::string& html, const std::string& url) {
  try {
    std::optional<std::vector<std::string>> lines = HtmlReaders::Shared().BodyTextLines(html);
    if (!lines) return;
    std::lock_guard<std::mutex> lock(loaderMutex);
    loadedData.emplace_back(url, std::vector<std::string>{});
    loadedData.back().textContent = std::move(*lines);
  } catch (const RAGLibrary::RagException& e) {
    RAGLibrary::ReportError(e.what());
  }
}

}  // namespace WebLoader
