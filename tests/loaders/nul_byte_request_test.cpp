// A request naming a file, a folder or a URL with a NUL byte in it is refused
// by every loader like any other request it cannot serve: the C interfaces
// below would see only the text before the NUL and read something else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/nul_byte_check.h"
#include "core/rag_exception.h"
#include "loaders/docx_loader.h"
#include "loaders/pdf_loader.h"
#include "loaders/txt_loader.h"
#include "loaders/web/web_loader.h"
#include "tests/loaders/temp_tree.h"

namespace {

using quillmark_test::TempTree;
using RAGLibrary::DataExtractRequestStruct;
using Requests = std::vector<DataExtractRequestStruct>;
using ::testing::HasSubstr;
using ::testing::Not;

std::string WithNul(const std::string& before, const std::string& after) { return before + '\0' + after; }

struct FileLoaderCase {
  const char* name;
  std::string extension;
  std::string fixture;  // a readable file of that kind
  std::function<std::unique_ptr<DataLoader::BaseDataLoader>(const Requests&, unsigned)> make;
  // Without workers the loader raises a failed request's exception; with
  // workers (and always for DOCX) the failure is only reported on stderr.
  bool raises_inline;
};

const FileLoaderCase kFileLoaders[] = {
    {"txt", ".txt", "",
     [](const Requests& r, unsigned n) { return std::make_unique<TXTLoader::TXTLoader>(r, n); }, true},
    {"pdf", ".pdf", QUILLMARK_SOURCE_DIR "/tests/fixtures/pdf/ten_pages.pdf",
     [](const Requests& r, unsigned n) { return std::make_unique<PDFLoader::PDFLoader>(r, n); }, true},
    {"docx", ".docx", QUILLMARK_SOURCE_DIR "/tests/fixtures/docx/paragraphs.docx",
     [](const Requests& r, unsigned n) { return std::make_unique<DOCXLoader::DOCXLoader>(r, n); }, false},
};

TEST(NulByteRequest, FileLoadersRefuseThePathAsAnUnreadableFile) {
  for (const FileLoaderCase& loader_case : kFileLoaders) {
    SCOPED_TRACE(loader_case.name);
    TempTree tree;
    const std::string ext = loader_case.extension;
    const std::string a = loader_case.fixture.empty() ? tree.Write("dir/a" + ext, "text of a\n")
                                                      : tree.Path("dir/a" + ext);
    const std::string good = loader_case.fixture.empty() ? tree.Write("good/g" + ext, "good\n")
                                                         : tree.Path("good/g" + ext);
    if (!loader_case.fixture.empty()) {
      std::filesystem::create_directories(tree.Path("dir"));
      std::filesystem::create_directories(tree.Path("good"));
      std::filesystem::copy_file(loader_case.fixture, a);
      std::filesystem::copy_file(loader_case.fixture, good);
    }
    // Up to the NUL each names something real: read whole, they would load
    // a under its own name or under the name "x".
    const std::string kPaths[] = {WithNul(a, "../x" + ext), WithNul(tree.Path("dir"), "zzz"), WithNul(a, ""),
                                  WithNul("", a)};
    for (const std::string& path : kPaths) {
      const std::string want = "File path holds a NUL byte: " + RAGLibrary::ShowNulBytes(path);
      for (unsigned workers : {0u, 2u}) {
        SCOPED_TRACE(want + " workers " + std::to_string(workers));
        const bool raises = loader_case.raises_inline && workers == 0;

        // As an initial path of the constructor.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
          std::unique_ptr<DataLoader::BaseDataLoader> loader = loader_case.make({{path, 0}}, workers);
          EXPECT_FALSE(raises) << "no exception";
          EXPECT_FALSE(loader->GetTextContent("x"));
          EXPECT_FALSE(loader->GetTextContent("a"));
        } catch (const RAGLibrary::RagException& e) {
          EXPECT_TRUE(raises) << e.what();
          EXPECT_EQ(std::string(e.what()), want);
        }
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(want + "\n"));
        EXPECT_THAT(testing::internal::GetCapturedStdout(), Not(HasSubstr("IsRegularFile")));

        // Inserted later, ahead of a readable file.
        std::unique_ptr<DataLoader::BaseDataLoader> loader = loader_case.make({}, workers);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool raised = false;
        try {
          loader->InsertDataToExtract({{path, 0}, {good, 0}});
        } catch (const RAGLibrary::RagException& e) {
          raised = true;
          EXPECT_EQ(std::string(e.what()), want);
        }
        EXPECT_EQ(raised, raises);
        EXPECT_FALSE(loader->GetTextContent("x"));
        EXPECT_FALSE(loader->GetTextContent("a"));
        // The failure ends an inline batch, as any failed request does.
        EXPECT_EQ(loader->GetTextContent("g").has_value(), !raises);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(want + "\n"));
        // Only the readable file is announced.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr("IsRegularFile: " + good + "\n"));
        EXPECT_EQ(out.find("IsRegularFile"), out.rfind("IsRegularFile"));
      }
    }
  }
}

// A socket on 127.0.0.1 that listens but never accepts: a connection made to
// it waits in the backlog, where Connected() finds it.
class Listener {
 public:
  Listener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string Http(const std::string& rest) const { return "http://127.0.0.1:" + std::to_string(port_) + rest; }
  bool Connected() const {
    pollfd waiting{fd_, POLLIN, 0};
    return poll(&waiting, 1, 0) > 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(NulByteRequest, WebLoaderReportsTheUrlAndSendsNothing) {
  Listener server;
  const std::string kUrls[] = {WithNul(server.Http("/a"), "b"), WithNul(server.Http(""), ".example.com/"),
                               WithNul("", server.Http("/"))};
  for (const std::string& url : kUrls) {
    const std::string want = "URL holds a NUL byte: " + RAGLibrary::ShowNulBytes(url);
    for (int workers : {0, 2}) {
      SCOPED_TRACE(want + " workers " + std::to_string(workers));
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      WebLoader::WebLoader loader({{url, 0}}, workers);
      EXPECT_FALSE(loader.GetTextContent(url));
      EXPECT_EQ(testing::internal::GetCapturedStderr(), want + "\n");
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_FALSE(server.Connected());
    }
  }
}

}  // namespace
