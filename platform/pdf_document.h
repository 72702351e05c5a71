#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/fork_gate.h"

namespace platform {

// What the PDF loader needs of a PDF library, over poppler-cpp.
//
// Thread-safety: InitPdfLibrary, ReleasePdfLibrary and PdfDocument::Load may
// be called from any thread at any time. A PdfDocument and the pages loaded
// from it must be used by one thread at a time (poppler does not serialise
// calls on one document); different documents may be read on different
// threads at once. A PdfTextPage is a plain value and can be shared once
// built.

// Initialisation is counted process-wide: while the count is above zero
// poppler's global state (character maps, encodings, the parameters read
// from its data files) stays set up, so opening a document does not rebuild
// it each time. Each InitPdfLibrary must be matched by one ReleasePdfLibrary;
// only the last release lets the state go, so one user's release never
// pulls the library from under another. Documents may also be opened with a
// count of zero; they then pay for that set-up themselves. A release without
// a matching initialisation is ignored.
void InitPdfLibrary();
void ReleasePdfLibrary();

// For the process's fork handlers (loaders/process_set_up.cpp). Every call
// into poppler runs through a gate (core/fork_gate.h) that the prepare
// handler takes exclusive, after the lock of the initialisation count, so a
// fork never copies one of poppler's own process-wide locks held:
// HoldPdfLibraryForFork waits for the calls under way until the deadline.
// The parent gives back what was taken; the child remakes both, and when a
// call was still under way at the deadline, every later poppler call in the
// child (PdfDocument::Load, InitPdfLibrary, ...) throws RagException instead.
void HoldPdfLibraryForFork(RAGLibrary::ForkDeadline deadline);
void ReleasePdfLibraryAfterFork();
void ResetPdfLibraryInForkChild();

// The characters of one page in reading order (the order of pdftotext's
// default mode, not the physical layout padded with spaces), one Unicode
// value per character: a character outside the Basic Multilingual Plane is
// one value. Lines end in "\n", blocks are separated by an empty line; the
// form feed that ends every page is not part of it. A page without text has
// no characters.
class PdfTextPage {
 public:
  explicit PdfTextPage(std::vector<char32_t> characters) : characters_(std::move(characters)) {}

  int CountChars() const { return static_cast<int>(characters_.size()); }
  // The value of character index; 0 when index is outside 0..CountChars()-1.
  std::uint32_t GetUnicode(int index) const;

 private:
  std::vector<char32_t> characters_;
};

class PdfDocument;

// One page of an open document. It keeps the document's state alive, so it
// may outlive the PdfDocument object it came from.
class PdfPage {
 public:
  ~PdfPage();
  PdfPage(const PdfPage&) = delete;
  PdfPage& operator=(const PdfPage&) = delete;

  // The page's text laid out in reading order; nullptr when it cannot be
  // extracted.
  std::unique_ptr<PdfTextPage> LoadTextPage() const;

 private:
  friend class PdfDocument;
  struct Impl;
  explicit PdfPage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An open PDF document; closed when destroyed.
class PdfDocument {
 public:
  // Opens the file at path with no password. nullptr when it cannot be read
  // as a PDF: missing, unreadable, not a PDF, damaged beyond poppler's
  // repair, or protected by a user password. Throws RagException "File path
  // holds a NUL byte: ..." for such a path, which poppler would cut short.
  static std::unique_ptr<PdfDocument> Load(const std::string& path);

  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  int PageCount() const;
  // Page index (0-based); nullptr when it is out of range or cannot be loaded.
  std::unique_ptr<PdfPage> LoadPage(int index) const;

 private:
  struct Impl;
  explicit PdfDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
