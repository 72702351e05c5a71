/*
 * Checks that toTensor turns a list of float rows into a float tensor, shaped by the row count and
 * the first row's length, and reads it back through Rows.
 */
#include "chunking/to_tensor.h"

#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "core/rag_exception.h"

namespace {

// Reads a two-dimensional tensor back into nested vectors, one element at a time.
std::vector<std::vector<float>> Rows(const at::Tensor& t) {
  std::vector<std::vector<float>> rows(static_cast<std::size_t>(t.size(0)));
  for (int64_t i = 0; i < t.size(0); ++i) {
    for (int64_t j = 0; j < t.size(1); ++j) rows[i].push_back(t[i][j].item<float>());
  }
  return rows;
}

TEST(ToTensor, CopiesRowsToTheWidthOfTheFirst) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> in;
    std::vector<int64_t> shape;
    std::vector<std::vector<float>> want;
  };
  const Case kCases[] = {
      {"three_by_two", {{1, 2}, {3, 4}, {5, 6}}, {3, 2}, {{1, 2}, {3, 4}, {5, 6}}},
      {"longer_later_row_cut", {{1, 2}, {3, 4, 9}}, {2, 2}, {{1, 2}, {3, 4}}},
      {"empty_list", {}, {0, 0}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> in = c.in;
    const at::Tensor t = toTensor(in);
    EXPECT_EQ(t.scalar_type(), at::kFloat);
    EXPECT_EQ(t.sizes().vec(), c.shape);
    EXPECT_EQ(Rows(t), c.want);
  }
}

TEST(ToTensor, OwnsItsDataAndRefusesShortRows) {
  std::vector<std::vector<float>> in = {{1, 2}, {3, 4}};
  const at::Tensor t = toTensor(in);
  // Changing the input after the call leaves the tensor as it was, so the tensor holds a copy. A
  // row shorter than the first is refused, while a longer one is cut.
  in[0][0] = 42;
  EXPECT_EQ(t[0][0].item<float>(), 1.0f);
  std::vector<std::vector<float>> ragged = {{1, 2, 3}, {4}};
  EXPECT_THROW(toTensor(ragged), RAGLibrary::RagException);
}

}  // namespace
