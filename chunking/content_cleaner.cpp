/*
 * Cleans document text with RE2 patterns. The constructor stores and validates the pattern
 * strings. CleanText compiles the call's custom patterns, replaces matches of the default patterns
 * and then the custom ones with a space, and trims the result. ProcessDocument wraps CleanText for
 * one document and reports failures, and ProcessDocuments runs it over a batch into preset slots.
 * Only strings are stored; compiled RE2 objects live for a single call.
 */
#include "chunking/content_cleaner.h"

#include <cctype>
#include <exception>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "chunking/parallel_batch.h"
#include "core/error_report.h"
#include "core/rag_exception.h"

namespace CleanData {

namespace {

const char* const kWhitespaceRuns = R"(\s+)";
const char* const kNonAsciiRuns = R"([^\x00-\x7F]+)";
const char* const kNonWordEnds = R"(^\W+|\W+$)";

// The compiled pattern, or RagException naming the first that fails.
std::unique_ptr<re2::RE2> CompileChecked(const std::string& pattern) {
  auto compiled = std::make_unique<re2::RE2>(pattern);
  if (!compiled->ok()) {
    throw RAGLibrary::RagException(fmt::format("IsRegularPattern: {} error: {}", pattern, compiled->error()));
  }
  return compiled;
}

}  // namespace

ContentCleaner::ContentCleaner(const std::vector<std::string>& default_patterns) : default_patterns(default_patterns) {
  // Only an empty list is replaced; a non-empty list is kept exactly as given, with no built-in
  // added to it.
  if (this->default_patterns.empty()) this->default_patterns = {kWhitespaceRuns, kNonAsciiRuns, kNonWordEnds};
  // Checking here lets CleanText compile the defaults later without checking their status.
  IsRegularPattern(this->default_patterns);
}

void ContentCleaner::IsRegularPattern(const std::vector<std::string>& patterns) const {
  for (const std::string& pattern : patterns) CompileChecked(pattern);
}

std::string ContentCleaner::CleanText(const std::string& text, const std::vector<std::string>& custom_patterns) const {
  // The custom patterns compile first: an invalid one ends the call before
  // anything else is compiled or any text is touched.
  std::vector<std::unique_ptr<re2::RE2>> custom;
  custom.reserve(custom_patterns.size());
  for (const std::string& pattern : custom_patterns) custom.push_back(CompileChecked(pattern));

  std::string result = text;
  // Each pattern works on the output of the one before. For example, with the built-ins, "a   b"
  // becomes "a b" after the whitespace rule.
  for (const std::string& pattern : default_patterns) re2::RE2::GlobalReplace(&result, re2::RE2(pattern), " ");
  for (const auto& pattern : custom) re2::RE2::GlobalReplace(&result, *pattern, " ");
  // Replacements can leave a single space at either end, since a leading run becomes " ", so
  // trimming has to come last.
  Trim(result);
  return result;
}

void ContentCleaner::Trim(std::string& text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t begin = 0;
  while (begin < text.size() && is_space(text[begin])) ++begin;
  // The front is erased first, so end is measured on the shortened string; an all-whitespace text
  // ends up empty.
  text.erase(0, begin);
  std::size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  text.erase(end);
}

RAGLibrary::Document ContentCleaner::ProcessDocument(const RAGLibrary::Document& doc,
                                                     const std::vector<std::string>& custom_patterns) const {
  try {
    return RAGLibrary::Document(doc.metadata, CleanText(doc.page_content, custom_patterns));
  } catch (const std::exception& e) {
    RAGLibrary::ReportError(e.what());
    throw;
  }
}

std::vector<RAGLibrary::Document> ContentCleaner::ProcessDocuments(const std::vector<RAGLibrary::Document>& docs,
                                                                   const std::vector<std::string>& custom_patterns,
                                                                   int max_workers) const {
  // Sized up front: each thread writes only the slots of its own block, no lock.
  std::vector<RAGLibrary::Document> result(docs.size());
  Chunk::RunParallelBatch(docs.size(), max_workers,
                          [&](std::size_t i) { result[i] = ProcessDocument(docs[i], custom_patterns); });
  return result;
}

}  // namespace CleanData
