#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/loader_records.h"
#include "loaders/base_data_loader.h"

namespace WebLoader {

// Loads web pages: one HTTP GET per URL (redirects not followed, only status
// 200 accepted), then one record per page, identified by the URL exactly as
// requested, holding the "font-size: <size>, text: <text>" lines of the
// body's text (see HtmlReaders::BodyTextLines; the loaders of a process
// share HtmlReaders::Shared()). A page that cannot be fetched or parsed
// is reported on standard error and gives no record; nothing is thrown for
// it. Pages are fetched and parsed without a lock, several at once.
class WebLoader : public DataLoader::BaseDataLoader {
 public:
  static constexpr const char* kUserAgent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/130.0.0.0 Safari/537.36";

  // Starts numThreads workers, then fetches urlsToScrap. A negative count
  // throws RagException.
  WebLoader(const std::vector<RAGLibrary::DataExtractRequestStruct>& urlsToScrap, const int& numThreads);
  ~WebLoader() override;

  // Hands the URLs to the workers unchanged.
  void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) override;

  // The body of a 200 answer ("Scrapped <url>" on standard output), or
  // nullopt after a line on standard error for a failed exchange, any
  // other status, or a URL holding a NUL byte (not sent).
  std::optional<std::string> FetchPage(const std::string& url);

  // Appends the record of url unless the page has no body element; a
  // failure to build the tree is reported on standard error.
  void ParseHtml(const std::string& html, const std::string& url);

 private:
  // Held while a record is appended to loadedData.
  std::mutex loaderMutex;
};

}  // namespace WebLoader
