/*
 * Forwards each report to PrintErrorLine, which performs the single-unit write.
 */
#include "core/error_report.h"

#include "core/line_output.h"

namespace RAGLibrary {

void ReportError(std::string_view text) { PrintErrorLine(text); }

}  // namespace RAGLibrary
