/*
 * Tests TokenizerFromFile against a real fixture and against paths it must refuse. A fixture
 * larger than 4u << 16 (262144) bytes has to load whole and encode as expected; each refusal has
 * to be a RagException whose message starts with the caller's name and the path, with nothing
 * captured from standard error.
 */
#include "platform/tokenizer_file.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/rag_exception.h"

namespace {

namespace fs = std::filesystem;

// Rooted at QUILLMARK_SOURCE_DIR, so fixture paths do not depend on the working directory.
const std::string kFixtures = std::string(QUILLMARK_SOURCE_DIR) + "/tests/fixtures/tokenizers/";

class TokenizerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes run at the same time out of each other's
    // folders; TearDown removes it all.
    dir_ = fs::temp_directory_path() / ("tokenizer_file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// The fixture is several times the read buffer, so it arrives in pieces.
TEST_F(TokenizerFileTest, ReadsTheWholeFile) {
  const std::string path = kFixtures + "uncased.tokenizer.json";
  ASSERT_GT(fs::file_size(path), 4u << 16);
  const auto tokenizer = tokenizers::TokenizerFromFile(path, "Caller");
  EXPECT_EQ(tokenizer->Encode("hello"), (std::vector<int32_t>{101, 7592, 102}));
  EXPECT_EQ(tokenizer->IdToToken(30521), "##～");
}

// Every refusal is the exception alone, naming the caller and the file;
// nothing goes to standard error.
TEST_F(TokenizerFileTest, RefusalsNameTheFileAndWriteNothing) {
  std::ofstream(dir_ / "not-json.json") << "{\"model\": ";
  const std::string missing = (dir_ / "missing" / "tokenizer.json").string();
  const std::string folder = dir_.string();
  const std::string not_json = (dir_ / "not-json.json").string();
  // The two-argument constructor keeps the embedded NUL and the x after it; built from the literal
  // alone, the string would stop at the NUL.
  const std::string nul = not_json + std::string("\0x", 2);
  struct Case {
    const char* name;
    std::string path;
    std::string message_start;
  };
  const Case kCases[] = {
      {"missing", missing, "Caller '" + missing + "': cannot read the file: No such file or directory"},
      {"folder", folder, "Caller '" + folder + "': cannot read the file: Is a directory"},
      {"not_json", not_json, "Caller '" + not_json + "': Tokenizer::FromBlobJSON: "},
      // Cut at the NUL, the path would name the file above.
      {"nul_in_path", nul, "File path holds a NUL byte: " + not_json + "\\x00x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Capture starts before the call and is read after the try, whether the call threw or was
    // accepted, so each case is checked for its own output only.
    testing::internal::CaptureStderr();
    try {
      tokenizers::TokenizerFromFile(c.path, "Caller");
      ADD_FAILURE() << "accepted";
    } catch (const RAGLibrary::RagException& e) {
      const std::string message = e.what();
      // rfind with position 0 finds the text only at the start, so this tests a prefix; the
      // not_json case checks just the prefix because the parser's own text follows it.
      EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
