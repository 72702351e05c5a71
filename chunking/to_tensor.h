#pragma once

#include <vector>

// Declared only: callers that use the result include <ATen/ATen.h> themselves,
// so this header stays cheap to compile.
namespace at {
class Tensor;
}

// A {rows, columns} float tensor on the CPU holding a copy of vect, columns
// being the length of the first row; longer rows contribute their first
// values. An empty vect gives a {0, 0} tensor. Throws RagException when a
// row is shorter than the first.
at::Tensor toTensor(std::vector<std::vector<float>>& vect);
