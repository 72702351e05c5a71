#include "metadata/metadata_regex_extractor.h"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/rag_exception.h"

namespace MetadataRegexExtractor {

struct MetadataRegexExtractor::Impl {
  // Name order is the order in which the patterns are tried.
  std::map<std::string, std::shared_ptr<re2::RE2>> patterns;
};

namespace {

// RE2's defaults, except that a compile error is reported by the exception
// of AddPattern instead of a log line.
re2::RE2::Options PatternOptions() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return options;
}

}  // namespace

MetadataRegexExtractor::MetadataRegexExtractor() : impl_(std::make_unique<Impl>()) {
  AddPattern("ProperName", R"([A-Z][a-z]+(?:\s[A-Z][a-z]+)*)");
  AddPattern("Date", R"(\b\d{1,2}/\d{1,2}/\d{2,4}\b|\b\d{4}-\d{2}-\d{2}\b)");
  AddPattern("Number", R"(\b\d+\b)");
  AddPattern("Email", R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)");
  AddPattern("URL", R"(\bhttps?://[^\s]+\b)");
}

MetadataRegexExtractor::~MetadataRegexExtractor() = default;

::MetadataExtractor::Document MetadataRegexExtractor::ProcessDocument(::MetadataExtractor::Document doc) {
  for (const std::string& piece : doc.pageContent) {
    for (const auto& [name, pattern] : impl_->patterns) {
      if (re2::RE2::FullMatch(piece, *pattern)) doc.metadata.emplace_back(piece, name);
    }
  }
  return doc;
}

void MetadataRegexExtractor::AddPattern(const std::string& name, const std::string& pattern) {
  auto compiled = std::make_shared<re2::RE2>(pattern, PatternOptions());
  if (!compiled->ok()) {
    throw RAGLibrary::RagException(
        fmt::format("AddPattern '{}': invalid pattern '{}': {}", name, pattern, compiled->error()));
  }
  // Waits for running ProcessDocuments calls, whose workers read the map.
  std::unique_lock<RAGLibrary::ProcessLocalSharedMutex> lock(state_mutex_);
  impl_->patterns[name] = std::move(compiled);
}

}  // namespace MetadataRegexExtractor
