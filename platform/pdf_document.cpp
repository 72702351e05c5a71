#include "platform/pdf_document.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "core/fork_gate.h"
#include "core/nul_byte_check.h"

namespace platform {

namespace {

// poppler writes its parse diagnostics ("Syntax Error: ...") to standard
// error by default; the loader reports its own failures, so they are dropped.
void DropPopplerDiagnostic(const std::string& /*message*/, void* /*closure*/) {}

// A minimal well-formed PDF (one empty page), kept open while the library is
// initialised: poppler-cpp sets its global state up when the first document
// opens and tears it down when the last one closes, which costs about 2 ms
// per document when documents are opened one after another.
const std::string& AnchorPdf() {
  static const std::string pdf = [] {
    const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"};
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < std::size(objects); ++i) {
      offsets.push_back(out.size());
      out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
    for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
    return out;
  }();
  return pdf;
}

// poppler locks process-wide mutexes of its own while it works: the
// parameters' set-up and tear-down at each document's open and close
// (GlobalParamsIniter), the parameter getters, and the caches of character
// maps read while a page's text is extracted. A fork while a worker holds
// one would leave it locked for ever in the child, so every call into
// poppler is a call through this gate (core/fork_gate.h): a fork waits for
// the calls under way, but never longer than its bound; a child forked
// while a call was longer refuses PDFs.
RAGLibrary::ForkGate poppler_calls("The PDF library (poppler)");

using PopplerCall = RAGLibrary::ForkGate::Call;

// Documents and pages are closed inside a call as well: closing the last
// document tears poppler's parameters down under its lock.
struct CloseDocument {
  void operator()(poppler::document* document) const {
    // In a child that refuses poppler the document is left as it is:
    // closing it may wait on a lock no thread will give back.
    if (poppler_calls.BusyAtFork()) return;
    PopplerCall call(poppler_calls);
    delete document;
  }
};
using DocumentPtr = std::unique_ptr<poppler::document, CloseDocument>;

struct ClosePage {
  void operator()(poppler::page* page) const {
    if (poppler_calls.BusyAtFork()) return;
    PopplerCall call(poppler_calls);
    delete page;
  }
};

// Once per process, before any document is read, within the caller's
// PopplerCall (so a fork never copies it half done): silences poppler's
// diagnostics and reads the text of one page. poppler 22.12 builds its
// process-wide colour profiles (GfxState's static sRGBProfile and
// XYZProfile) in the first GfxState, lazily and without a lock; two pages
// read at once on different threads (loaders of their own) would both build
// and assign them, one freeing the other's profile under it (found by
// ThreadSanitizer). Built here, under call_once, they exist before threads meet.
void PreparePoppler() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(DropPopplerDiagnostic, nullptr);
    const std::string& pdf = AnchorPdf();
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    std::unique_ptr<poppler::page> page(document ? document->create_page(0) : nullptr);
    if (page) page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
  });
}

// Guards the initialisation count and the anchor document. Taken before
// poppler_calls, never after.
std::timed_mutex library_mutex;
bool library_held_for_fork = false;  // touched only by the forking thread
int library_users = 0;
DocumentPtr anchor_document;

// poppler hands page text over as UTF-16; surrogate pairs become one value,
// a lone surrogate stays as it is.
std::vector<char32_t> CodePoints(const poppler::ustring& text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

}  // namespace

void InitPdfLibrary() {
  std::lock_guard<std::timed_mutex> lock(library_mutex);
  PopplerCall call(poppler_calls);
  PreparePoppler();
  if (library_users++ == 0) {
    const std::string& pdf = AnchorPdf();
    anchor_document.reset(poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  }
}

void ReleasePdfLibrary() {
  // Closed after the lock, in a call of its own.
  DocumentPtr released;
  {
    std::lock_guard<std::timed_mutex> lock(library_mutex);
    if (library_users == 0) return;
    if (--library_users == 0) released = std::move(anchor_document);
  }
}

std::uint32_t PdfTextPage::GetUnicode(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= characters_.size()) return 0;
  return characters_[static_cast<std::size_t>(index)];
}

struct PdfPage::Impl {
  // Shared with the document: a page must not outlive its document's state.
  // Declared first, so the page is closed before it.
  std::shared_ptr<poppler::document> document;
  std::unique_ptr<poppler::page, ClosePage> page;
};

PdfPage::PdfPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfPage::~PdfPage() = default;

std::unique_ptr<PdfTextPage> PdfPage::LoadTextPage() const {
  // Reading order, as pdftotext's default mode: the physical layout pads
  // every line with spaces to mimic the page, which chunking and search do
  // not want.
  poppler::ustring text;
  {
    PopplerCall call(poppler_calls);
    text = impl_->page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
  }
  // Every page ends with a form feed (the page break); it is not page text.
  if (!text.empty() && text.back() == u'\f') text.pop_back();
  return std::make_unique<PdfTextPage>(CodePoints(text));
}

struct PdfDocument::Impl {
  std::shared_ptr<poppler::document> document;
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::~PdfDocument() = default;

std::unique_ptr<PdfDocument> PdfDocument::Load(const std::string& path) {
  RAGLibrary::RequireNoNulByte(path, "File path");
  DocumentPtr document;
  bool locked = false;
  {
    PopplerCall call(poppler_calls);
    PreparePoppler();
    document.reset(poppler::document::load_from_file(path));
    // An encrypted file whose user password is not empty opens "locked": no
    // page can be read from it.
    locked = document && document->is_locked();
  }
  // Closed, if it must be, outside the call above: CloseDocument makes its own.
  if (!document || locked) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->document = std::move(document);
  return std::unique_ptr<PdfDocument>(new PdfDocument(std::move(impl)));
}

int PdfDocument::PageCount() const {
  PopplerCall call(poppler_calls);
  return impl_->document->pages();
}

std::unique_ptr<PdfPage> PdfDocument::LoadPage(int index) const {
  if (index < 0 || index >= PageCount()) return nullptr;
  std::unique_ptr<poppler::page, ClosePage> page;
  {
    PopplerCall call(poppler_calls);
    page.reset(impl_->document->create_page(index));
  }
  if (!page) return nullptr;
  auto impl = std::make_unique<PdfPage::Impl>();
  impl->document = impl_->document;
  impl->page = std::move(page);
  return std::unique_ptr<PdfPage>(new PdfPage(std::move(impl)));
}

void HoldPdfLibraryForFork(RAGLibrary::ForkDeadline deadline) {
  library_held_for_fork = RAGLibrary::LockBy(library_mutex, deadline);
  // Without the count's lock, InitPdfLibrary may be inside a call: the
  // gate's wait tells.
  poppler_calls.HoldForFork(deadline);
}

void ReleasePdfLibraryAfterFork() {
  poppler_calls.ReleaseAfterFork();
  if (library_held_for_fork) library_mutex.unlock();
}

void ResetPdfLibraryInForkChild() {
  poppler_calls.ResetInForkChild();
  if (library_held_for_fork) {
    library_mutex.unlock();
  } else {
    // The count's holder is not in this process: a new lock, and the count
    // as it stood (the gate refuses poppler if it was mid-call).
    new (&library_mutex) std::timed_mutex();
  }
}

}  // namespace platform
