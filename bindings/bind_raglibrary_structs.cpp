/*
 * Registers the plain record types that loaders, metadata and embedding code pass around:
 * extraction requests, two queue instantiations, loader output, thread bookkeeping, keyword
 * statistics and Document, which Python sees as RAGDocument. Types that have an operator<< get
 * __str__ through Render, so str() in Python prints the same text as C++ streaming.
 */
#include <sstream>

#include "bindings/bind_thread_safe_queue.h"
#include "bindings/bindings.h"
#include "core/document_records.h"
#include "core/loader_records.h"

namespace {

// Streams value into a string buffer; any type given to it must have an operator<<.
template <typename T>
std::string Render(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

// Must run before the loader and metadata steps, whose signatures and defaults name these types;
// for example, PDFLoader's filePaths default is a list of DataExtractRequestStruct.
void bind_RAGLibraryStructs(py::module_& m) {
  using namespace RAGLibrary;

  // With only targetIdentifier given, extractContentLimit is 0.
  py::class_<DataExtractRequestStruct>(m, "DataExtractRequestStruct")
      .def(py::init<>())
      .def(py::init<const std::string&, const unsigned int&>(), py::arg("targetIdentifier"),
           py::arg("extractContentLimit") = 0)
      .def_readwrite("targetIdentifier", &DataExtractRequestStruct::targetIdentifier)
      .def_readwrite("extractContentLimit", &DataExtractRequestStruct::extractContentLimit);

  // The request queue is registered here because ThreadStruct's threadQueue field holds one and
  // needs a Python type before that field is bound.
  bind_ThreadSafeQueue<DataExtractRequestStruct>(m, "ThreadSafeQueueDataRequest");
  bind_ThreadSafeQueue<std::string>(m, "ThreadSafeQueueString");

  // There is no default constructor, so Python must pass both the identifier and the list of text
  // pieces.
  py::class_<LoaderDataStruct>(m, "LoaderDataStruct")
      .def(py::init<const std::string&, const std::vector<std::string>&>(), py::arg("fileIdentifer"),
           py::arg("textContent"))
      .def_readwrite("fileIdentifer", &LoaderDataStruct::fileIdentifer)
      .def_readwrite("textContent", &LoaderDataStruct::textContent)
      .def("__str__", &Render<LoaderDataStruct>);

  // threadRunner is a future with no Python form: reading or writing it, and
  // the three-argument constructor, raise TypeError.
  py::class_<ThreadStruct>(m, "ThreadStruct")
      .def(py::init<>())
      .def(py::init<std::shared_ptr<std::future<void>>, ThreadSafeQueue<DataExtractRequestStruct>, unsigned int>(),
           py::arg("threadRunner"), py::arg("threadQueue"), py::arg("threadRemainingWork"))
      .def_readwrite("threadRunner", &ThreadStruct::threadRunner)
      .def_readwrite("threadQueue", &ThreadStruct::threadQueue)
      .def_property(
          "threadRemainingWork", [](const ThreadStruct& s) { return s.threadRemainingWork.load(); },
          [](ThreadStruct& s, unsigned int value) { s.threadRemainingWork.store(value); });

  py::class_<KeywordData>(m, "KeywordData")
      .def(py::init<>())
      .def_readwrite("occurrences", &KeywordData::occurrences)
      .def_readwrite("position", &KeywordData::position);

  py::class_<UpperKeywordData>(m, "UpperKeywordData")
      .def(py::init<>())
      .def_readwrite("totalOccurences", &UpperKeywordData::totalOccurences)
      .def_readwrite("keywordDataPerFile", &UpperKeywordData::keywordDataPerFile)
      .def("__str__", &Render<UpperKeywordData>);

  // metadata is converted through stl.h and the std::any caster, so reading it yields a new dict.
  // Changing that dict in place leaves the Document unchanged; assign the whole dict back instead.
  py::class_<Document>(m, "RAGDocument")
      .def(py::init<>())
      .def(py::init<const std::map<std::string, std::any>&, const std::string&>(), py::arg("metadata"),
           py::arg("page_content"))
      .def_readwrite("metadata", &Document::metadata)
      .def_readwrite("page_content", &Document::page_content)
      .def("StringRepr", &Document::StringRepr)
      .def("__str__", &Render<Document>);
}
