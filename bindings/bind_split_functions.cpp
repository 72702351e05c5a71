/*
 * Registers the two text splitters as module functions: SplitText cuts by byte size with overlap,
 * and SplitTextByCount cuts after a set number of regex matches. The overload_cast picks the
 * SplitTextByCount form that takes the pattern as a string.
 */
#include "bindings/chunk_functions.h"
#include "chunking/split_text.h"

// Run last by bind_ChunkFunctions, after the enum and the embedding functions.
void bind_SplitFunctions(py::module_& m) {
  // Positional Python calls follow the C++ parameter order, so overlap comes before chunk_size:
  // SplitText(texts, 10, 100) means an overlap of 10 and a chunk size of 100.
  m.def("SplitText", &Chunk::SplitText, py::arg("inputs"), py::arg("overlap"), py::arg("chunk_size"),
        R"doc(
        Divide o texto em pedaços (chunks) com sobreposição.

        Os textos de entrada são unidos com uma quebra de linha entre eles; tamanhos e
        sobreposição contam bytes do texto em UTF-8.

        Parâmetros:
            inputs (list[str]): os textos a dividir.
            overlap (int): número de caracteres (bytes) de sobreposição entre pedaços vizinhos.
            chunk_size (int): tamanho de cada pedaço, em caracteres (bytes).

        Retorna:
            list[str]: os pedaços, na ordem do texto.
        )doc");
  // No RE2 module exists for Python here, so the pattern crosses as its text
  // and is compiled for the call.
  m.def("SplitTextByCount",
        py::overload_cast<const std::vector<std::string>&, int, int, const std::string&>(&Chunk::SplitTextByCount),
        py::arg("inputs"), py::arg("overlap"), py::arg("count_threshold"), py::arg("regex"),
        R"doc(
        Divide o texto em pedaços pela contagem das ocorrências de uma expressão regular.

        Cada pedaço termina logo após a count_threshold-ésima ocorrência; o último vai até
        o fim do texto. Os textos de entrada são unidos com uma quebra de linha entre eles.

        Parâmetros:
            inputs (list[str]): os textos a dividir.
            overlap (int): número de caracteres (bytes) que cada pedaço repete do fim do anterior.
            count_threshold (int): número de ocorrências que fecha um pedaço (diferente de 0).
            regex (str): a expressão regular (sintaxe RE2, equivalente a um re2.RE2) que marca os
                pontos de divisão; conta-se o grupo de captura 1, e a expressão inteira passa a ser
                o grupo 1 quando não tem grupo próprio.

        Retorna:
            list[str]: os pedaços, na ordem do texto.
        )doc");
}
