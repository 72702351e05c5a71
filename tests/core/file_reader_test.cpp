/*
 * Checks FileReader on files in a per-process temporary folder. The bytes come back unchanged. A
 * missing path, a folder or a path holding a NUL byte each give a RagException whose message is
 * also written to stderr with a newline.
 */
#include "core/file_reader.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/nul_byte_check.h"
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
    // Binary mode makes the bytes land on disk as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(FileReaderTest, ReturnsBytesUnchanged) {
  // The explicit length keeps the NUL and what follows it; the byte-order mark and the CRLF must
  // survive too.
  const std::string bytes("\xEF\xBB\xBFline\r\nnul\0end", 17);
  EXPECT_EQ(FileReader(Write("raw.txt", bytes)), bytes);
  EXPECT_EQ(FileReader(Write("empty.txt", "")), "");
}

TEST_F(FileReaderTest, FailureIsReportedAndThrown) {
  // Both a missing file and an existing folder must fail.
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

TEST_F(FileReaderTest, PathHoldingNulIsReportedAndThrownWithoutReading) {
  const std::string file = Write("empty.txt", "");
  const std::string dir = dir_.string();
  // Each path names an existing file or folder up to its NUL byte.
  const std::string kPaths[] = {file + std::string("\0zzz", 4), file + std::string("\0", 1),
                                dir + std::string("\0/empty.txt", 11), std::string("\0", 1) + file};
  for (const std::string& path : kPaths) {
    // Each path's part before the NUL names something real, so a reader that stopped at the NUL
    // would succeed. The expected message shows the NUL through ShowNulBytes.
    const std::string want = "File path holds a NUL byte: " + ShowNulBytes(path);
    SCOPED_TRACE(want);
    testing::internal::CaptureStderr();
    try {
      FileReader(path);
      ADD_FAILURE() << "expected RagException";
    } catch (const RagException& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want + "\n");
  }
}

}  // namespace
}  // namespace RAGLibrary
