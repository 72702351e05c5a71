/*
 * Copies rows of floats into a zero-filled CPU float tensor one row at a time, with the width
 * taken from the first row.
 */
#include "chunking/to_tensor.h"

#include <cstdint>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "core/rag_exception.h"

at::Tensor toTensor(std::vector<std::vector<float>>& vect) {
  const auto rows = static_cast<int64_t>(vect.size());
  const auto cols = static_cast<int64_t>(vect.empty() ? 0 : vect.front().size());
  at::Tensor result = at::zeros({rows, cols}, at::kFloat);
  for (int64_t i = 0; i < rows; ++i) {
    std::vector<float>& row = vect[static_cast<std::size_t>(i)];
    if (static_cast<int64_t>(row.size()) < cols) {
      throw RAGLibrary::RagException(
          fmt::format("toTensor: row {} has {} values, fewer than the {} of the first row", i, row.size(), cols));
    }
    // from_blob views the row's buffer, and copy_ writes its first cols values into row i of
    // result.
    result.slice(0, i, i + 1, 1).copy_(at::from_blob(row.data(), {cols}, at::kFloat));
  }
  return result;
}
