/*
 * Exposes the string helpers from core/string_utils.h as module functions.
 */
#include "bindings/bindings.h"
#include "core/string_utils.h"

void bind_StringUtilities(py::module_& m) {
  m.def("escapeRegex", &RAGLibrary::escapeRegex, py::arg("str"),
        "Escapa caracteres especiais em uma string para uso em expressões regulares.");
  // In C++ joinStr fills an output parameter. The lambda gives Python a returned string instead,
  // since a Python str cannot be filled in place.
  m.def(
      "joinStr",
      [](const std::string& str, const std::vector<std::string>& inputs) {
        std::string output;
        RAGLibrary::joinStr(str, inputs, output);
        return output;
      },
      py::arg("str"), py::arg("inputs"), "Junta um vetor de strings com um separador fornecido em 'str'.");
  m.def("ellipsis", &RAGLibrary::ellipsis, py::arg("text"), py::arg("maxLength") = 100,
        "Trunca a string e adiciona reticências se exceder 'maxLength'.");
  // Converts the Python value to std::any through the caster from bindings.h before the call.
  m.def("any2str", &RAGLibrary::any2str, py::arg("var"), "Converte um std::any em uma string representativa.");
  m.def("str_details", &RAGLibrary::str_details, py::arg("text"), "Retorna detalhes da string fornecida.");
  m.def("removeAccents", &RAGLibrary::removeAccents, py::arg("input"), "Remove acentos da string fornecida.");
}
