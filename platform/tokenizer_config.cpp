/*
 * Reads the text of a tokenizer.json into a TokenizerConfig, stage by stage, and throws
 * RagException for any shape it does not implement instead of building something that would encode
 * differently. ParseTokenizerConfig parses the JSON and then calls one parser per root key. The
 * post-processor is read before truncation, because truncation's max_length is checked against the
 * number of special ids the post-processor adds. Small readers (Required, Bool, String, Count, Id)
 * each check one value's kind and range and carry a dotted path for the message. ShowInvalidUtf8
 * keeps the JSON parser's own message readable as UTF-8.
 */
#include "platform/tokenizer_config.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/rag_exception.h"

namespace tokenizers {
namespace {

using nlohmann::json;

// Every refusal names the entry point, so the message points at the call that failed.
[[noreturn]] void Refuse(const std::string& cause) {
  throw RAGLibrary::RagException("Tokenizer::FromBlobJSON: " + cause);
}

// Length of the well-formed UTF-8 sequence at the start of text, 0 if there is none.
std::size_t WellFormedLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // range of the second byte, narrower after some leads
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // Leads 0x80–0xC1 and 0xF5–0xFF never start a sequence: continuation bytes, the overlong 0xC0
    // and 0xC1, and leads beyond U+10FFFF.
    return 0;
  }
  // The size test comes first, so a sequence cut short by the end gives 0 without reading past the
  // text. For example, E0 80 80 fails here because E0 raises low to 0xA0, and ED A0 80, a
  // surrogate, fails because ED lowers high to 0x9F.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// The JSON parser's error quotes the bytes it stopped at, which may be the
// very ill-formed UTF-8 it complains about; Python reads exception texts as
// UTF-8 and would lose the whole message. Such bytes are shown as \xNN.
std::string ShowInvalidUtf8(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    if (const std::size_t length = WellFormedLength(text)) {
      shown.append(text.substr(0, length));
      text.remove_prefix(length);
    } else {
      // Only the first byte is shown and the rest are examined anew. So E2 82 61 becomes
      // \xE2\x82a, because 82 cannot start a sequence and 61 is plain 'a'.
      shown += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
    }
  }
  return shown;
}

std::string Join(const std::string& path, const std::string& key) { return path + "." + key; }

// A key that is present with null is returned, not refused; each caller then checks the value's
// kind.
const json& Required(const json& object, const std::string& path, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) Refuse(fmt::format("'{}' is missing", Join(path, key)));
  return *it;
}

bool Bool(const json& value, const std::string& path) {
  if (!value.is_boolean()) Refuse(fmt::format("'{}' must be true or false", path));
  return value.get<bool>();
}

// Only an absent key takes the fallback; a present null is refused by Bool.
bool OptionalBool(const json& object, const std::string& path, const char* key, bool fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : Bool(*it, Join(path, key));
}

std::string String(const json& value, const std::string& path) {
  if (!value.is_string()) Refuse(fmt::format("'{}' must be a string", path));
  return value.get<std::string>();
}

uint64_t Count(const json& value, const std::string& path) {
  // A non-negative signed integer is accepted as well as an unsigned one. Floating values such as
  // 3.0 and negative ones are refused.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
    Refuse(fmt::format("'{}' must be a whole number of 0 or more", path));
  }
  return value.get<uint64_t>();
}

int32_t Id(const json& value, const std::string& path) {
  const uint64_t id = Count(value, path);
  // Ids above 2147483647 are refused, so the cast below never wraps.
  if (id > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    Refuse(fmt::format("'{}' is {}, beyond the 32-bit ids the encoder returns", path, id));
  }
  return static_cast<int32_t>(id);
}

std::string TypeOf(const json& stage, const std::string& path) {
  // Callers handle an absent or null stage first, so here anything that is not an object is
  // refused.
  if (!stage.is_object()) Refuse(fmt::format("'{}' must be an object or null", path));
  return String(Required(stage, path, "type"), Join(path, "type"));
}

std::optional<BertNormalizerOptions> ParseNormalizer(const json& root) {
  auto it = root.find("normalizer");
  if (it == root.end() || it->is_null()) return std::nullopt;
  const std::string type = TypeOf(*it, "normalizer");
  if (type != "BertNormalizer") {
    Refuse(fmt::format("normalizer '{}' is not supported (supported: BertNormalizer, or none)", type));
  }
  BertNormalizerOptions options;
  options.clean_text = OptionalBool(*it, "normalizer", "clean_text", true);
  options.handle_chinese_chars = OptionalBool(*it, "normalizer", "handle_chinese_chars", true);
  options.lowercase = OptionalBool(*it, "normalizer", "lowercase", true);
  // null (the usual value) means: strip accents exactly when lowercasing.
  auto strip = it->find("strip_accents");
  // With strip_accents absent or null and lowercase false, accents are kept; an explicit true or
  // false overrides lowercase.
  options.strip_accents = (strip == it->end() || strip->is_null()) ? options.lowercase
                                                                   : Bool(*strip, "normalizer.strip_accents");
  return options;
}

bool ParsePreTokenizer(const json& root) {
  auto it = root.find("pre_tokenizer");
  if (it == root.end() || it->is_null()) return false;
  const std::string type = TypeOf(*it, "pre_tokenizer");
  if (type != "BertPreTokenizer") {
    Refuse(fmt::format("pre-tokenizer '{}' is not supported (supported: BertPreTokenizer, or none)", type));
  }
  return true;
}

WordPieceOptions ParseModel(const json& root) {
  // The model is the one stage that must be present; every other stage may be absent or null.
  const json& model = Required(root, "", "model");
  if (!model.is_object()) Refuse("'model' must be an object");
  auto type_it = model.find("type");
  if (type_it == model.end()) Refuse("'model.type' is missing (this tokenizer implements WordPiece)");
  const std::string type = String(*type_it, "model.type");
  if (type != "WordPiece") {
    Refuse(fmt::format("model type '{}' is not supported (this tokenizer implements WordPiece)", type));
  }
  WordPieceOptions options;
  if (auto it = model.find("unk_token"); it != model.end()) options.unk_token = String(*it, "model.unk_token");
  if (auto it = model.find("continuing_subword_prefix"); it != model.end()) {
    options.continuing_subword_prefix = String(*it, "model.continuing_subword_prefix");
  }
  if (auto it = model.find("max_input_chars_per_word"); it != model.end()) {
    options.max_input_chars_per_word = Count(*it, "model.max_input_chars_per_word");
  }
  const json& vocab = Required(model, "model", "vocab");
  if (!vocab.is_object()) Refuse("'model.vocab' must be an object from token to id");
  options.vocab.reserve(vocab.size());
  for (const auto& [token, id] : vocab.items()) {
    // Each id is checked with a path naming its token, so a bad entry is reported by the token it
    // belongs to.
    options.vocab.emplace(token, Id(id, fmt::format("model.vocab[\"{}\"]", token)));
  }
  return options;
}

std::vector<AddedToken> ParseAddedTokens(const json& root) {
  std::vector<AddedToken> tokens;
  auto it = root.find("added_tokens");
  if (it == root.end() || it->is_null()) return tokens;
  if (!it->is_array()) Refuse("'added_tokens' must be a list");
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& entry = (*it)[i];
    const std::string path = fmt::format("added_tokens[{}]", i);
    if (!entry.is_object()) Refuse(fmt::format("'{}' must be an object", path));
    AddedToken token;
    token.content = String(Required(entry, path, "content"), Join(path, "content"));
    token.id = Id(Required(entry, path, "id"), Join(path, "id"));
    token.special = OptionalBool(entry, path, "special", false);
    token.single_word = OptionalBool(entry, path, "single_word", false);
    token.lstrip = OptionalBool(entry, path, "lstrip", false);
    token.rstrip = OptionalBool(entry, path, "rstrip", false);
    // Special tokens default to being matched on raw text and others on normalised text, unless
    // the entry says otherwise.
    token.normalized = OptionalBool(entry, path, "normalized", !token.special);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::vector<int32_t> SpecialIds(const json& specials, const std::string& name) {
  auto it = specials.find(name);
  if (it == specials.end()) {
    Refuse(fmt::format("the template names special token '{}', which 'post_processor.special_tokens' lacks", name));
  }
  const std::string path = fmt::format("post_processor.special_tokens[\"{}\"].ids", name);
  const json& ids = Required(*it, "post_processor.special_tokens", "ids");
  if (!ids.is_array()) Refuse(fmt::format("'{}' must be a list", path));
  std::vector<int32_t> out;
  // A special token may hold several ids, and all of them are kept in their listed order.
  for (const json& id : ids) out.push_back(Id(id, path));
  return out;
}

void ParseTemplate(const json& processor, TokenizerConfig& config) {
  const json& single = Required(processor, "post_processor", "single");
  if (!single.is_array()) Refuse("'post_processor.single' must be a list");
  // Without special_tokens the lookups go to an empty object, so a template that names any special
  // token is refused.
  const json empty = json::object();
  auto specials_it = processor.find("special_tokens");
  const json& specials = specials_it == processor.end() ? empty : *specials_it;
  int sequences = 0;
  // Special tokens before $A go to ids_before and those after it go to ids_after. For example
  // [CLS] $A [SEP] gives one list each, and [CLS] [X] $A gives two ids before and none after. Only
  // the single-sequence template is read.
  for (const json& piece : single) {
    // A piece that is not an object holds neither key and is refused below as unknown.
    if (piece.contains("SpecialToken")) {
      const std::string name =
          String(Required(piece["SpecialToken"], "post_processor.single[].SpecialToken", "id"),
                 "post_processor.single[].SpecialToken.id");
      std::vector<int32_t> ids = SpecialIds(specials, name);
      auto& side = sequences == 0 ? config.ids_before : config.ids_after;
      side.insert(side.end(), ids.begin(), ids.end());
    } else if (piece.contains("Sequence")) {
      const std::string id = String(Required(piece["Sequence"], "post_processor.single[].Sequence", "id"),
                                    "post_processor.single[].Sequence.id");
      if (id != "A") Refuse(fmt::format("the single-sequence template uses sequence '{}'; only A exists", id));
      ++sequences;
    } else {
      Refuse(fmt::format("'post_processor.single' holds an unknown piece {}", piece.dump()));
    }
  }
  // Zero sequences would put every special id before the text, and two would repeat it, so both
  // are refused.
  if (sequences != 1) Refuse("the single-sequence template must hold the sequence $A exactly once");
}

// BertProcessing gives "cls" and "sep" as [token, id] pairs.
int32_t BertProcessingId(const json& processor, const char* key) {
  const json& pair = Required(processor, "post_processor", key);
  const std::string path = Join("post_processor", key);
  if (!pair.is_array() || pair.size() != 2) Refuse(fmt::format("'{}' must be a [token, id] pair", path));
  // Only the id is read; the token text at pair[0] is not checked.
  return Id(pair[1], path + "[1]");
}

void ParsePostProcessor(const json& root, TokenizerConfig& config) {
  auto it = root.find("post_processor");
  if (it == root.end() || it->is_null()) return;
  const std::string type = TypeOf(*it, "post_processor");
  if (type == "TemplateProcessing") {
    ParseTemplate(*it, config);
  } else if (type == "BertProcessing") {
    // Gives exactly one id on each side of the text, so AddedCount is 2.
    config.ids_before = {BertProcessingId(*it, "cls")};
    config.ids_after = {BertProcessingId(*it, "sep")};
  } else {
    Refuse(fmt::format(
        "post-processor '{}' is not supported (supported: TemplateProcessing, BertProcessing, or none)", type));
  }
}

Side ParseSide(const json& object, const std::string& path) {
  auto it = object.find("direction");
  if (it == object.end()) return Side::kRight;
  const std::string side = String(*it, Join(path, "direction"));
  if (side == "Right") return Side::kRight;
  if (side == "Left") return Side::kLeft;
  // Refuse never returns, so no value follows.
  Refuse(fmt::format("'{}' must be Left or Right, not '{}'", Join(path, "direction"), side));
}

std::optional<TruncationOptions> ParseTruncation(const json& root, std::size_t special_count) {
  auto it = root.find("truncation");
  if (it == root.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) Refuse("'truncation' must be an object or null");
  TruncationOptions options;
  options.max_length = Count(Required(*it, "truncation", "max_length"), "truncation.max_length");
  options.direction = ParseSide(*it, "truncation");
  if (auto strategy = it->find("strategy"); strategy != it->end()) {
    const std::string name = String(*strategy, "truncation.strategy");
    // Only OnlySecond is recorded; the other two accepted names both leave only_second false.
    if (name != "LongestFirst" && name != "OnlyFirst" && name != "OnlySecond") {
      Refuse(fmt::format("truncation strategy '{}' is not supported", name));
    }
    options.only_second = name == "OnlySecond";
  }
  // For example, a post-processor adding [CLS] and [SEP] makes max_length 1 refused and 2
  // accepted, which leaves room for no text ids.
  if (options.max_length < special_count) {
    Refuse(fmt::format("'truncation.max_length' is {}, fewer than the {} special tokens the post-processor adds",
                       options.max_length, special_count));
  }
  return options;
}

uint64_t PaddingLength(const json& value, const std::string& path) {
  const uint64_t length = Count(value, path);
  // Caps both a fixed length and a multiple at kMaxPaddingLength, so a file cannot ask for an
  // unbounded pad.
  if (length > kMaxPaddingLength) {
    Refuse(fmt::format("'{}' is {}, beyond the {} tokens a sequence may be padded to", path, length,
                       kMaxPaddingLength));
  }
  return length;
}

std::optional<PaddingOptions> ParsePadding(const json& root) {
  auto it = root.find("padding");
  if (it == root.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) Refuse("'padding' must be an object or null");
  PaddingOptions options;
  const json& strategy = Required(*it, "padding", "strategy");
  // BatchLongest leaves fixed_length empty, which means padding to the longest sequence in the
  // batch. Fixed must be an object holding a length.
  if (strategy.is_string() && strategy.get<std::string>() == "BatchLongest") {
    options.fixed_length.reset();
  } else if (strategy.is_object() && strategy.contains("Fixed")) {
    options.fixed_length = PaddingLength(strategy["Fixed"], "padding.strategy.Fixed");
  } else {
    Refuse(fmt::format("padding strategy {} is not supported (supported: BatchLongest, Fixed)", strategy.dump()));
  }
  options.direction = ParseSide(*it, "padding");
  // A null multiple is treated like an absent one.
  if (auto multiple = it->find("pad_to_multiple_of"); multiple != it->end() && !multiple->is_null()) {
    options.pad_to_multiple_of = PaddingLength(*multiple, "padding.pad_to_multiple_of");
  }
  // Without pad_id the value already held by PaddingOptions stays in place.
  if (auto id = it->find("pad_id"); id != it->end()) options.pad_id = Id(*id, "padding.pad_id");
  return options;
}

}  // namespace

TokenizerConfig ParseTokenizerConfig(const std::string& json_text) {
  json root;
  try {
    // Both parse errors and out-of-range numbers land in the catch; the parser's message can quote
    // the bytes it stopped at, so it is passed through ShowInvalidUtf8.
    root = json::parse(json_text);
  } catch (const json::exception& e) {  // parse errors, and numbers beyond a double (out_of_range)
    Refuse(fmt::format("the text is not valid JSON: {}", ShowInvalidUtf8(e.what())));
  }
  if (!root.is_object()) Refuse("tokenizer.json must hold one JSON object");
  TokenizerConfig config;
  config.model = ParseModel(root);
  config.normalizer = ParseNormalizer(root);
  config.bert_pre_tokenizer = ParsePreTokenizer(root);
  // Must come before ParseTruncation, which is given the sizes of the special-id lists filled
  // here.
  ParsePostProcessor(root, config);
  config.added_tokens = ParseAddedTokens(root);
  config.truncation = ParseTruncation(root, config.ids_before.size() + config.ids_after.size());
  config.padding = ParsePadding(root);
  return config;
}

}  // namespace tokenizers
