/*
 * Exposes the native file reader as a module-level function that returns a file's whole content as
 * one string.
 */
#include "bindings/bindings.h"
#include "core/file_reader.h"

void bind_FileReader(py::module_& m) {
  m.def("FileReader", &RAGLibrary::FileReader, py::arg("filePath"),
        "Lê o conteúdo do arquivo indicado por 'filePath'.\n\n"
        "Parâmetros:\n"
        "    filePath: caminho do arquivo a ser lido.\n\n"
        "Retorna:\n"
        "    O conteúdo completo do arquivo como uma única string.\n\n"
        "Lança RagException em caso de erro.");
}
