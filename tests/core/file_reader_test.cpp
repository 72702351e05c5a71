#include "core/file_reader.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/rag_exception.h"

namespace RAGLibrary {
namespace {

namespace fs = std::filesystem;

class FileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_reader_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(FileReaderTest, ReturnsBytesUnchanged) {
  const std::string bytes("\xEF\xBB\xBFline\r\nnul\0end", 17);
  EXPECT_EQ(FileReader(Write("raw.txt", bytes)), bytes);
  EXPECT_EQ(FileReader(Write("empty.txt", "")), "");
}

TEST_F(FileReaderTest, FailureIsReportedAndThrown) {
  for (const std::string& path : {(dir_ / "missing.txt").string(), dir_.string()}) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStderr();
    try {
      FileReader(path);
      FAIL() << "expected RagException";
    } catch (const RagException& e) {
      EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(e.what()) + "\n");
      EXPECT_NE(std::string(e.what()), "");
    }
  }
}

}  // namespace
}  // namespace RAGLibrary
