/*
 * Gives toTensor's ATen result a small Python type of its own, without needing PyTorch's bindings.
 * It offers a buffer view, shape, dtype, tolist, length and repr.
 */
#include <ATen/ATen.h>

#include "bindings/chunk_functions.h"
#include "chunking/to_tensor.h"

// toTensor's result crosses as Quillmark.Tensor: a two-dimensional float32
// array exposed through the buffer protocol, so memoryview(t),
// numpy.asarray(t) and torch.from_numpy(numpy.asarray(t)) read its data
// without a copy, and tolist() needs neither numpy nor PyTorch.
void bind_TensorFunction(py::module_& m) {
  // Every method assumes a two-dimensional float tensor, which is what toTensor returns;
  // data_ptr<float> and accessor<float, 2> throw from ATen for any other dtype or rank.
  py::class_<at::Tensor>(m, "Tensor", py::buffer_protocol(),
                         "Tensor bidimensional de float32 (retornado por toTensor).")
      .def_buffer([](at::Tensor& t) {
        // ATen strides count elements, while the buffer protocol wants bytes, so each stride is
        // multiplied by sizeof(float). A contiguous 3x4 tensor has strides (4, 1) and exports (16,
        // 4). The view points into the tensor's own memory, which is why numpy reads it without a
        // copy.
        return py::buffer_info(t.data_ptr<float>(), static_cast<py::ssize_t>(sizeof(float)),
                               py::format_descriptor<float>::format(), 2, {t.size(0), t.size(1)},
                               {t.stride(0) * static_cast<py::ssize_t>(sizeof(float)),
                                t.stride(1) * static_cast<py::ssize_t>(sizeof(float))});
      })
      .def_property_readonly(
          "shape", [](const at::Tensor& t) { return py::make_tuple(t.size(0), t.size(1)); },
          "Dimensões (linhas, colunas).")
      .def_property_readonly(
          "dtype", [](const at::Tensor&) { return "float32"; }, "Tipo dos elementos.")
      .def(
          "tolist",
          [](const at::Tensor& t) {
            // One list per row, filled column by column; a tensor with zero rows gives an empty
            // list.
            std::vector<std::vector<float>> rows(static_cast<std::size_t>(t.size(0)));
            // The accessor indexes through the strides, so a tensor that is not contiguous still
            // lists its values in row order.
            const auto values = t.accessor<float, 2>();
            for (int64_t i = 0; i < t.size(0); ++i) {
              for (int64_t j = 0; j < t.size(1); ++j) rows[static_cast<std::size_t>(i)].push_back(values[i][j]);
            }
            return rows;
          },
          "Retorna os valores como lista de listas de float.")
      .def("__len__", [](const at::Tensor& t) { return t.size(0); })
      .def("__repr__", [](const at::Tensor& t) {
        return "Tensor(shape=(" + std::to_string(t.size(0)) + ", " + std::to_string(t.size(1)) + "), dtype=float32)";
      });
  // Python lists of lists of float reach toTensor as nested vectors through stl.h.
  m.def("toTensor", &toTensor, py::arg("vect"),
        R"(
        Converte uma lista de listas de float em um tensor bidimensional de float32.

        Parâmetros:
            vect (list[list[float]]): as linhas; o número de colunas é o tamanho da primeira.

        Retorna:
            Tensor: o tensor (linhas, colunas). Ele expõe o protocolo de buffer: numpy.asarray(t)
            lê os dados sem cópia e torch.from_numpy(numpy.asarray(t)) dá um torch.Tensor;
            t.tolist() dá as listas sem numpy nem PyTorch.
        )");
}
