#pragma once

#include <string>
#include <vector>

#include "core/document_records.h"

namespace CleanData {

// Cleans the text of chunk documents: every match of every pattern becomes one
// space (the default patterns first, then the call's custom ones), then
// leading and trailing whitespace goes. Patterns are RE2 expressions compiled
// afresh by every call, so one cleaner may serve calls on any number of threads.
class ContentCleaner {
 public:
  // An empty list selects the built-ins: whitespace runs, runs outside ASCII,
  // and non-word runs at either end of the text. Throws RagException
  // "IsRegularPattern: <pattern> error: <RE2 error>" for the first invalid one.
  explicit ContentCleaner(const std::vector<std::string>& default_patterns);

  // Throws RagException "IsRegularPattern: <pattern> error: <RE2 error>" for
  // the first pattern, in list order, that does not compile.
  void IsRegularPattern(const std::vector<std::string>& patterns) const;

  // text with the patterns applied in order, each to the output of the one
  // before, then trimmed. An invalid custom pattern throws before any work.
  std::string CleanText(const std::string& text, const std::vector<std::string>& custom_patterns) const;

  // Removes leading and trailing bytes for which the C library's isspace holds.
  static void Trim(std::string& text);

  // A new document: doc's metadata unchanged, its page_content cleaned. A
  // failure is written to standard error and passed on.
  RAGLibrary::Document ProcessDocument(const RAGLibrary::Document& doc,
                                       const std::vector<std::string>& custom_patterns) const;

  // Document i of the result is input i cleaned, whatever the team size (see
  // parallel_batch.h). The first failure (an invalid custom pattern, for one)
  // is rethrown after the team has finished.
  std::vector<RAGLibrary::Document> ProcessDocuments(const std::vector<RAGLibrary::Document>& docs,
                                                     const std::vector<std::string>& custom_patterns,
                                                     int max_workers) const;

 private:
  std::vector<std::string> default_patterns;
};

}  // namespace CleanData
