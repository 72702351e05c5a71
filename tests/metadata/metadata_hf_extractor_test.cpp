#include "metadata/metadata_hf_extractor.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/rag_exception.h"
#include "platform/onnx_runtime.h"
#include "tests/core/forked_child.h"

namespace {

namespace fs = std::filesystem;
using MetadataExtractor::Document;
namespace kPaths = ::MetadataHFExtractor;
using MetadataHFExtractor::MetadataHFExtractor;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const fs::path kFixtures = fs::path(QUILLMARK_SOURCE_DIR) / "tests/fixtures/ner";

struct Case {
  std::vector<std::string> text;
  Pairs pairs;
};

// The texts of the fixture with the labels numpy computed from its weights.
std::vector<Case> ExpectedCases() {
  std::ifstream in(kFixtures / "expected.json");
  const nlohmann::json expected = nlohmann::json::parse(in);
  std::vector<Case> cases;
  for (const nlohmann::json& item : expected.at("cases")) {
    cases.push_back({item.at("text").get<std::vector<std::string>>(), item.at("pairs").get<Pairs>()});
  }
  return cases;
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs each test in a fresh working folder holding the fixture under the
// model paths the extractor reads; the label map can be replaced or left out.
class MetadataHFExtractorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillmark-ner-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    work_dir_ = pattern;
    previous_dir_ = fs::current_path();
    fs::current_path(work_dir_);
    fs::create_directories(fs::path(kPaths::nerTokenizerPath).parent_path());
    InstallFixture();
  }

  static void InstallFixture() {
    const auto overwrite = fs::copy_options::overwrite_existing;
    fs::copy_file(kFixtures / "model.onnx", kPaths::nerModelPath, overwrite);
    fs::copy_file(kFixtures / "tokenizer.json", kPaths::nerTokenizerPath, overwrite);
    fs::copy_file(kFixtures / "label_map.json", kPaths::nerLabelMapPath, overwrite);
  }

  void TearDown() override {
    fs::current_path(previous_dir_);
    fs::remove_all(work_dir_);
  }

  static void SetLabelMap(const std::string& text) { WriteFile(kPaths::nerLabelMapPath, text); }

  fs::path work_dir_;
  fs::path previous_dir_;
};

TEST_F(MetadataHFExtractorTest, FreshExtractorLoadsNothingAndRefusesToExtract) {
  testing::internal::CaptureStdout();
  MetadataHFExtractor extractor;
  EXPECT_THROW(extractor.ExtractMetadata({"John"}), RAGLibrary::RagException);
  EXPECT_THROW(extractor.ProcessDocument(Document({"John"}, {})), RAGLibrary::RagException);
  EXPECT_THROW(extractor.ProcessDocuments({Document({"John"}, {})}, 2), RAGLibrary::RagException);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(MetadataHFExtractorTest, LabelsMatchNumpyReference) {
  MetadataHFExtractor extractor;
  testing::internal::CaptureStdout();
  extractor.InitializeNERModel();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Model loaded successfully!\n");
  // The cases cover casing, word pieces, an unknown word, a masked [PAD], the
  // space after each piece, an empty list and a tie (lower index wins).
  for (const Case& c : ExpectedCases()) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(extractor.ExtractMetadata(c.text), c.pairs);
  }
}

TEST_F(MetadataHFExtractorTest, ProcessDocumentReplacesMetadata) {
  MetadataHFExtractor extractor;
  extractor.InitializeNERModel();
  std::vector<Case> cases = ExpectedCases();
  Document out = extractor.ProcessDocument(Document(cases[0].text, {{"old", "pair"}}));
  EXPECT_EQ(out.pageContent, cases[0].text);
  EXPECT_EQ(out.metadata, cases[0].pairs);

  std::vector<Document> docs;
  for (const Case& c : cases) docs.push_back(Document(c.text, {{"old", "pair"}}));
  std::vector<Document> processed = extractor.ProcessDocuments(docs, 3);
  ASSERT_EQ(processed.size(), cases.size());
  for (const Document& doc : processed) {
    bool found = false;
    for (const Case& c : cases) found = found || (c.text == doc.pageContent && c.pairs == doc.metadata);
    EXPECT_TRUE(found) << testing::PrintToString(doc.pageContent);
  }
}

TEST_F(MetadataHFExtractorTest, MissingLabelMapIsReportedAndExtractionRefused) {
  fs::remove(kPaths::nerLabelMapPath);
  MetadataHFExtractor extractor;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  extractor.InitializeNERModel();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to load label map!\n"), std::string::npos);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Model loaded successfully!\n");
  EXPECT_THROW(extractor.ExtractMetadata({"John"}), RAGLibrary::RagException);
}

// A label map whose size differs from the model's label dimension would
// misalign rows with tokens or read past the output: refused.
TEST_F(MetadataHFExtractorTest, LabelMapOfWrongWidthIsRefused) {
  for (const char* label_map : {R"({"0": "O", "1": "B-PER"})",
                                R"(["O","B-MISC","I-MISC","B-PER","I-PER","B-ORG","I-ORG","B-LOC","I-LOC","X","Y","Z"])"}) {
    SCOPED_TRACE(label_map);
    SetLabelMap(label_map);
    MetadataHFExtractor extractor;
    extractor.InitializeNERModel();
    try {
      extractor.ExtractMetadata({"John lives in Berlin"});
      FAIL() << "no exception";
    } catch (const RAGLibrary::RagException& e) {
      EXPECT_NE(std::string(e.what()).find("'logits' must be float [1, 6, "), std::string::npos) << e.what();
    }
  }
}

TEST_F(MetadataHFExtractorTest, LabelMapFormsAndMerging) {
  // An array is indexed by position; a second load replaces entries of the
  // same index and keeps the others.
  SetLabelMap(R"(["L0","L1","L2","L3","L4","L5","L6","L7","L8"])");
  MetadataHFExtractor extractor;
  extractor.InitializeNERModel();
  EXPECT_EQ(extractor.ExtractMetadata({"John lives in Berlin"}),
            (Pairs{{"[CLS]", "L0"}, {"John", "L3"}, {"lives", "L0"}, {"in", "L0"}, {"Berlin", "L7"}, {"[SEP]", "L0"}}));
  SetLabelMap(R"({"3": "PERSON", "07": "PLACE"})");
  extractor.InitializeNERModel();
  EXPECT_EQ(extractor.ExtractMetadata({"John lives in Berlin"}),
            (Pairs{{"[CLS]", "L0"}, {"John", "PERSON"}, {"lives", "L0"}, {"in", "L0"}, {"Berlin", "PLACE"}, {"[SEP]", "L0"}}));
}

TEST_F(MetadataHFExtractorTest, LabelMapWithoutPredictedIndexThrowsOutOfRange) {
  SetLabelMap(R"({"0":"O","1":"a","2":"b","4":"c","5":"d","6":"e","7":"f","8":"g","9":"h"})");
  MetadataHFExtractor extractor;
  extractor.InitializeNERModel();
  EXPECT_THROW(extractor.ExtractMetadata({"John"}), std::out_of_range);
}

// A failed initialisation changes nothing: a fresh extractor stays unloaded,
// a loaded one keeps its model, tokenizer and labels.
TEST_F(MetadataHFExtractorTest, FailedInitializationLeavesExtractorAsItWas) {
  MetadataHFExtractor loaded;
  loaded.InitializeNERModel();
  const Pairs john = loaded.ExtractMetadata({"John"});

  struct Failure {
    const char* name;
    std::string label_map;
    bool drop_tokenizer;
    bool drop_model;
  };
  const std::string good_map = R"(["O","B-MISC","I-MISC","B-PER","I-PER","B-ORG","I-ORG","B-LOC","I-LOC"])";
  const Failure kFailures[] = {
      {"value_not_string", R"({"0": "O", "1": 1})", false, false},
      {"key_not_integer", R"({"0": "O", "x": "B-PER"})", false, false},
      {"not_json", "{\"0\": ", false, false},
      {"tokenizer_missing", good_map, true, false},
      {"model_missing", good_map, false, true},
  };
  for (const Failure& f : kFailures) {
    SCOPED_TRACE(f.name);
    InstallFixture();
    SetLabelMap(f.label_map);
    if (f.drop_tokenizer) fs::remove(kPaths::nerTokenizerPath);
    if (f.drop_model) fs::remove(kPaths::nerModelPath);
    MetadataHFExtractor fresh;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_ANY_THROW(fresh.InitializeNERModel());
    EXPECT_ANY_THROW(loaded.InitializeNERModel());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_THROW(fresh.ExtractMetadata({"John"}), RAGLibrary::RagException);
    EXPECT_EQ(loaded.ExtractMetadata({"John"}), john);
  }
}

// A tokenizer.json that is not UTF-8: the message names the file and stays
// UTF-8 itself (Python would show an empty one otherwise).
TEST_F(MetadataHFExtractorTest, TokenizerFileNotUtf8IsNamedInTheMessage) {
  WriteFile(kPaths::nerTokenizerPath, "{\"model\": {\"type\": \"WordPiece\", \"unk_token\": \"caf\xE9\"}}");
  try {
    MetadataHFExtractor().InitializeNERModel();
    FAIL() << "tokenizer accepted";
  } catch (const RAGLibrary::RagException& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("InitializeNERModel '" + kPaths::nerTokenizerPath + "': Tokenizer::FromBlobJSON: ", 0), 0u)
        << message;
    EXPECT_NE(message.find("ill-formed UTF-8 byte; last read: '\"caf\\xE9"), std::string::npos) << message;
    // nlohmann's dump refuses a string that is not UTF-8.
    EXPECT_NO_THROW(nlohmann::json(message).dump()) << message;
  }
}

TEST_F(MetadataHFExtractorTest, LabelMapErrorsPassThrough) {
  SetLabelMap(R"({"0": 1})");
  EXPECT_THROW(MetadataHFExtractor().InitializeNERModel(), nlohmann::json::type_error);
  SetLabelMap(R"({"x": "O"})");
  EXPECT_THROW(MetadataHFExtractor().InitializeNERModel(), std::invalid_argument);
  SetLabelMap("[");
  EXPECT_THROW(MetadataHFExtractor().InitializeNERModel(), nlohmann::json::parse_error);
}

// What a child does with the parent's extractor and a new one: 0 when both
// give the fixture's labels and the parent's is dropped without waiting.
int ExtractInChild(MetadataHFExtractor* parents, const Case& c) {
  if (parents->ExtractMetadata(c.text) != c.pairs) return 1;
  // The parent's session and its intra-op threads stay the parent's: this
  // drop returns at once instead of joining them for ever.
  delete parents;
  MetadataHFExtractor fresh;
  fresh.InitializeNERModel();
  return fresh.ExtractMetadata(c.text) == c.pairs ? 0 : 2;
}

TEST_F(MetadataHFExtractorTest, ForkedChildRunsAndDropsTheParentsExtractor) {
  const Case c = ExpectedCases().at(1);
  for (const bool ran_before_fork : {false, true}) {
    SCOPED_TRACE(ran_before_fork ? "ran before the fork" : "only loaded before the fork");
    auto* extractor = new MetadataHFExtractor();
    extractor->InitializeNERModel();
    if (ran_before_fork) ASSERT_EQ(extractor->ExtractMetadata(c.text), c.pairs);
    const std::optional<int> child = quillmark_test::RunInForkedChild([&] { return ExtractInChild(extractor, c); });
    ASSERT_TRUE(child.has_value()) << "the child hung";
    EXPECT_EQ(*child, 0);
    EXPECT_EQ(extractor->ExtractMetadata(c.text), c.pairs);
    delete extractor;
  }
}

TEST_F(MetadataHFExtractorTest, ChildForkedDuringALongOnnxRuntimeCallRefusesIt) {
  const Case c = ExpectedCases().at(1);
  MetadataHFExtractor extractor;
  extractor.InitializeNERModel();
  const quillmark_test::ForkUnderHold fork = quillmark_test::ForkWhileAThreadHolds(
      [](const std::function<void()>& while_held) {
        platform::OrtCall call;
        while_held();
      },
      [&] {
        try {
          extractor.ExtractMetadata(c.text);
          return 1;
        } catch (const RAGLibrary::RagException& e) {
          const std::string refusal = "ONNX Runtime was in use by another thread when this process was forked";
          return std::string(e.what()).rfind(refusal, 0) == 0 ? 0 : 2;
        }
      });
  EXPECT_TRUE(fork.returned_while_held) << "the fork waited for the call";
  ASSERT_TRUE(fork.child_code.has_value()) << "the child hung";
  EXPECT_EQ(*fork.child_code, 0);
  EXPECT_EQ(extractor.ExtractMetadata(c.text), c.pairs);
}

TEST_F(MetadataHFExtractorTest, ChildForkedWhileTheModelWasSwappedInRefusesTheExtractor) {
  // The state lock held by a writer at the fork: what it guards may be half
  // changed, so the child refuses the extractor instead of waiting for ever.
  struct Writer : MetadataHFExtractor {
    void WhileChanging(const std::function<void()>& while_held) {
      std::unique_lock<RAGLibrary::ProcessLocalSharedMutex> lock(state_mutex_);
      while_held();
    }
  };
  Writer extractor;
  extractor.InitializeNERModel();
  const quillmark_test::ForkUnderHold fork = quillmark_test::ForkWhileAThreadHolds(
      [&](const std::function<void()>& while_held) { extractor.WhileChanging(while_held); },
      [&] {
        try {
          extractor.ProcessDocuments({Document({"John lives in Berlin"}, {})}, 1);
          return 1;
        } catch (const RAGLibrary::RagException& e) {
          const std::string refusal = "The extractor's patterns or model was being changed by another thread";
          return std::string(e.what()).rfind(refusal, 0) == 0 ? 0 : 2;
        }
      });
  ASSERT_TRUE(fork.child_code.has_value()) << "the child hung";
  EXPECT_EQ(*fork.child_code, 0);
}

}  // namespace
