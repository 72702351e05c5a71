#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace chunk_test {

// A fresh temporary working directory holding the fixture sentence model as
// models/sentence-transformers/all-MiniLM-L6-v2/, the path the similarity
// chunkers load; the previous directory comes back at TearDown.
class TempModelFolder : public testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "quillmark-similarity-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    const fs::path fixtures = fs::path(QUILLMARK_SOURCE_DIR) / "tests/fixtures/local_embeddings";
    const fs::path model = root_ / "models/sentence-transformers/all-MiniLM-L6-v2";
    fs::create_directories(model);
    fs::copy_file(fixtures / "model.onnx", model / "model.onnx");
    fs::copy_file(fixtures / "tokenizer.json", model / "tokenizer.json");
    fs::current_path(root_);
  }

  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(root_);
  }

  // Takes the model away, so every embedding call fails to load it.
  void RemoveModel() { std::filesystem::remove_all(root_ / "models"); }

  std::filesystem::path root_;
  std::filesystem::path previous_;
};

// Sentences in the fixture model's vocabulary, so their vectors differ.
inline const std::vector<std::string> kSentences = {
    "the quick brown fox jumps over the lazy dog.",
    "hello world, this is a short text.",
    "john smith lives in new york city and has a dog.",
    "cafe creme brulee, naive people, much longer words.",
    "the lazy dog jumps over the quick brown fox.",
};

}  // namespace chunk_test
