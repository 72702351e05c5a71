#include "platform/tokenizer.h"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/rag_exception.h"

namespace {

using nlohmann::json;
using tokenizers::Tokenizer;

const std::string kFixtures = std::string(QUILLMARK_SOURCE_DIR) + "/tests/fixtures/tokenizers/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The overlay rule of make_reference.js: objects merge key by key, any other
// value (null included) replaces.
json Merge(const json& base, const json& overlay) {
  if (!overlay.is_object() || !base.is_object()) return overlay;
  json out = base;
  for (const auto& [key, value] : overlay.items()) {
    out[key] = base.contains(key) ? Merge(base[key], value) : value;
  }
  return out;
}

json TokenizerJson(const std::string& file) { return json::parse(ReadFile(kFixtures + file)); }

std::unique_ptr<Tokenizer> FromJson(const json& j) { return Tokenizer::FromBlobJSON(j.dump()); }

const json& Reference() {
  static const json reference = json::parse(ReadFile(kFixtures + "reference_encodings.json"));
  return reference;
}

// Every suite of the table made with HuggingFace's tokenizers library: the six
// real BERT files (uncased, cased, padding, BertProcessing with truncation,
// flags off, cased with accents stripped), added-token flags, left
// truncation and padding, fixed padding with a multiple, no normalizer, no
// pre-tokenizer, a two-id template, a short word limit and the fixture model.
TEST(Tokenizer, MatchesReferenceLibraryOnEverySuite) {
  const json& suites = Reference()["suites"];
  ASSERT_GE(suites.size(), 14u);
  for (const json& suite : suites) {
    SCOPED_TRACE(suite["name"].get<std::string>());
    const auto tokenizer = FromJson(Merge(TokenizerJson(suite["file"]), suite["overlay"]));
    for (const json& c : suite["single"]) {
      SCOPED_TRACE(c["text"].get<std::string>());
      EXPECT_EQ(tokenizer->Encode(c["text"]), c["ids"].get<std::vector<int32_t>>());
    }
    const auto batch = tokenizer->EncodeBatch(suite["batch"]["texts"].get<std::vector<std::string>>());
    EXPECT_EQ(batch, (suite["batch"]["ids"].get<std::vector<std::vector<int32_t>>>())) << "batch";
    for (const auto& [id, token] : suite["tokens"].items()) {
      EXPECT_EQ(tokenizer->IdToToken(std::stoi(id)), token.get<std::string>()) << "id " << id;
    }
  }
}

TEST(Tokenizer, EmptyBatchGivesNoSequences) {
  const auto tokenizer = Tokenizer::FromBlobJSON(ReadFile(kFixtures + "uncased-batchpad.tokenizer.json"));
  EXPECT_TRUE(tokenizer->EncodeBatch({}).empty());
}

TEST(Tokenizer, IdOutsideVocabularyGivesEmptyText) {
  const auto tokenizer = Tokenizer::FromBlobJSON(ReadFile(kFixtures + "uncased.tokenizer.json"));
  EXPECT_EQ(tokenizer->IdToToken(-1), "");
  EXPECT_EQ(tokenizer->IdToToken(30522), "");
  EXPECT_EQ(tokenizer->IdToToken(101), "[CLS]");
}

// Chunks are cut at byte offsets, so a text may end inside a character: each
// broken sequence reads as U+FFFD, which clean_text then drops.
TEST(Tokenizer, IllFormedUtf8ReadsAsReplacementCharacter) {
  const auto tokenizer = Tokenizer::FromBlobJSON(ReadFile(kFixtures + "uncased.tokenizer.json"));
  const auto flags = Tokenizer::FromBlobJSON(ReadFile(kFixtures + "uncased-flags.tokenizer.json"));
  struct Case {
    const char* name;
    std::string broken;
    std::string same_as;
  };
  const Case kCases[] = {
      {"cut_two_byte", "caf\xC3", "caf"},
      {"cut_three_byte", "ab \xE4\xB8", "ab "},
      {"stray_continuation", "a\x80 b", "a b"},
      {"invalid_lead", "x\xFFy", "xy"},
      {"encoded_surrogate", "p\xED\xA0\x80q", "pq"},
      {"overlong", "\xC0\xAFz", "z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenizer->Encode(c.broken), tokenizer->Encode(c.same_as));
  }
  // Without clean_text the replacement character stays, as an unknown word.
  EXPECT_EQ(flags->Encode("caf\xC3"), flags->Encode("caf\xEF\xBF\xBD"));
}

TEST(Tokenizer, RefusesWhatItDoesNotImplement) {
  const json uncased = TokenizerJson("uncased.tokenizer.json");
  struct Case {
    const char* name;
    json overlay;
    std::string message_part;
  };
  const Case kCases[] = {
      {"bpe_model", {{"model", {{"type", "BPE"}}}}, "model type 'BPE' is not supported"},
      {"unigram_model", {{"model", {{"type", "Unigram"}}}}, "model type 'Unigram' is not supported"},
      {"model_without_type", {{"model", {{"type", nullptr}}}}, "'model.type' must be a string"},
      {"sequence_normalizer", {{"normalizer", {{"type", "Sequence"}, {"normalizers", json::array()}}}},
       "normalizer 'Sequence' is not supported"},
      {"nfkc_normalizer", {{"normalizer", {{"type", "NFKC"}}}}, "normalizer 'NFKC' is not supported"},
      {"whitespace_pre_tokenizer", {{"pre_tokenizer", {{"type", "Whitespace"}}}},
       "pre-tokenizer 'Whitespace' is not supported"},
      {"byte_level_pre_tokenizer", {{"pre_tokenizer", {{"type", "ByteLevel"}}}},
       "pre-tokenizer 'ByteLevel' is not supported"},
      {"roberta_processing", {{"post_processor", {{"type", "RobertaProcessing"}}}},
       "post-processor 'RobertaProcessing' is not supported"},
      {"template_without_sequence",
       {{"post_processor", {{"single", json::array({{{"SpecialToken", {{"id", "[CLS]"}}}}})}}}},
       "must hold the sequence $A exactly once"},
      {"template_unknown_special",
       {{"post_processor", {{"single", json::array({{{"SpecialToken", {{"id", "<x>"}}}},
                                                    {{"Sequence", {{"id", "A"}}}}})}}}},
       "special token '<x>'"},
      {"truncation_below_specials",
       {{"truncation", {{"max_length", 1}, {"strategy", "LongestFirst"}, {"direction", "Right"}}}},
       "'truncation.max_length' is 1, fewer than the 2 special tokens"},
      {"unknown_padding_strategy", {{"padding", {{"strategy", "Longest"}}}},
       "padding strategy \"Longest\" is not supported"},
      {"negative_id", {{"model", {{"vocab", {{"hello", -3}}}}}}, "'model.vocab[\"hello\"]' must be a whole number"},
      {"id_beyond_int32", {{"model", {{"vocab", {{"hello", 4294967296LL}}}}}}, "beyond the 32-bit ids"},
      {"vocab_not_object", {{"model", {{"vocab", json::array()}}}}, "'model.vocab' must be an object"},
      {"flag_not_bool", {{"normalizer", {{"lowercase", "yes"}}}}, "'normalizer.lowercase' must be true or false"},
      // Padding allocates what the file asks for in every encode: a huge length is refused.
      {"huge_fixed_padding", {{"padding", {{"strategy", {{"Fixed", 1LL << 40}}}}}},
       "'padding.strategy.Fixed' is 1099511627776, beyond the 1048576 tokens"},
      {"huge_padding_multiple", {{"padding", {{"strategy", "BatchLongest"}, {"pad_to_multiple_of", 1LL << 62}}}},
       "'padding.pad_to_multiple_of' is 4611686018427387904, beyond the 1048576 tokens"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      FromJson(Merge(uncased, c.overlay));
      ADD_FAILURE() << "accepted";
    } catch (const RAGLibrary::RagException& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("Tokenizer::FromBlobJSON: "));
      EXPECT_THAT(e.what(), testing::HasSubstr(c.message_part));
    }
  }
  // A number beyond a double is the parser's out_of_range, refused like a syntax error.
  const std::string kBadTexts[] = {"", "{", "[1, 2]", "{\"normalizer\": null}", "{\"model\": 1E400}"};
  for (const std::string& text : kBadTexts) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Tokenizer::FromBlobJSON(text), RAGLibrary::RagException);
  }
}

// The parser's error quotes the bytes it stopped at. The message must stay
// UTF-8 (Python would show an empty one): bytes that are not are escaped,
// well-formed characters are kept.
TEST(Tokenizer, IllFormedUtf8InTheTextIsShownEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case kCases[] = {
      {"latin1_in_string", "{\"model\": \"caf\xE9\"}", "caf\\xE9"},
      {"after_valid_character", "{\"model\": \"caf\xC3\xA9\xFF\"}", "caf\xC3\xA9\\xFF"},
      {"stray_byte", "\xFF{}", "\\xFF"},
      {"cut_sequence", "{\"model\": \"\xE2\x82", "\\xE2\\x82"},
      {"encoded_surrogate", "{\"model\": \"\xED\xA0\x80\"}", "last read: '\"\\xED\\xA0'"},
      {"overlong", "{\"model\": \"\xC0\xAF\"}", "last read: '\"\\xC0'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      Tokenizer::FromBlobJSON(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const RAGLibrary::RagException& e) {
      const std::string message = e.what();
      EXPECT_THAT(message, testing::HasSubstr("Tokenizer::FromBlobJSON: the text is not valid JSON: "));
      EXPECT_THAT(message, testing::HasSubstr(c.shown));
      // nlohmann's dump refuses a string that is not UTF-8.
      EXPECT_NO_THROW(json(message).dump()) << message;
    }
  }
}

TEST(Tokenizer, MissingUnknownTokenFailsOnlyWhenNeeded) {
  json file = TokenizerJson("uncased.tokenizer.json");
  file["model"]["unk_token"] = "<nope>";
  const auto tokenizer = FromJson(file);
  EXPECT_EQ(tokenizer->Encode("hello"), (std::vector<int32_t>{101, 7592, 102}));
  EXPECT_THROW(tokenizer->Encode("qqqq\xE2\x98\x83"), RAGLibrary::RagException);
}

// A lone sequence cannot be cut under OnlySecond; the reference library
// refuses such an encode, and so do we instead of returning it uncut.
TEST(Tokenizer, OnlySecondTruncationRefusesLongSingleSequence) {
  json file = TokenizerJson("uncased.tokenizer.json");
  file["truncation"] = {{"max_length", 4}, {"strategy", "OnlySecond"}, {"direction", "Right"}, {"stride", 0}};
  const auto tokenizer = FromJson(file);
  EXPECT_EQ(tokenizer->Encode("hello").size(), 3u);
  EXPECT_THROW(tokenizer->Encode("hello big world"), RAGLibrary::RagException);
}

// Immutable after construction: many threads encode with one tokenizer.
TEST(Tokenizer, EncodesFromManyThreadsAtOnce) {
  const auto tokenizer = Tokenizer::FromBlobJSON(ReadFile(kFixtures + "uncased-batchpad.tokenizer.json"));
  const std::vector<std::string> texts = {"Crème brûlée, s'il vous plaît!", "中文 and [MASK] tokens", "unaffable"};
  const auto expected = tokenizer->EncodeBatch(texts);
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (tokenizer->EncodeBatch(texts) != expected) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
