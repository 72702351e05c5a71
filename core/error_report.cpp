#include "core/error_report.h"

#include <iostream>
#include <syncstream>

namespace RAGLibrary {

void ReportError(std::string_view text) {
  std::osyncstream(std::cerr) << text << std::endl;
}

}  // namespace RAGLibrary
