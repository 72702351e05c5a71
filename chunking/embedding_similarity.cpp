#include "chunking/embedding_similarity.h"

#include <cstdint>

#include <ATen/core/Tensor.h>
#include <ATen/ops/argsort.h>
#include <ATen/ops/dot.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/inner.h>
#include <ATen/ops/norm.h>
#include <ATen/ops/sum.h>
#include <fmt/format.h>

#include "chunking/to_tensor.h"
#include "core/rag_exception.h"

namespace Chunk {

namespace {

// A tensor over caller memory: libtorch never writes through it here.
at::Tensor ViewOf(const std::vector<float>& values) {
  return at::from_blob(const_cast<float*>(values.data()), {static_cast<std::int64_t>(values.size())},
                       at::TensorOptions().dtype(at::kFloat));
}

}  // namespace

std::vector<std::size_t> CentralityOrder(const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty()) return {};
  const std::size_t width = embeddings.front().size();
  for (std::size_t i = 1; i < embeddings.size(); ++i) {
    if (embeddings[i].size() != width) {
      throw RAGLibrary::RagException(
          fmt::format("Similarity ordering: embedding {} has {} values, embedding 0 has {}", i,
                      embeddings[i].size(), width));
    }
  }

  // toTensor only reads its argument; it takes it by reference for its Python form.
  const at::Tensor e = toTensor(const_cast<std::vector<std::vector<float>>&>(embeddings));
  const at::Tensor s = at::inner(e, e).sum(1);
  // Ascending argsort of -s puts NaN last; the stable variant keeps equal
  // sums in chunk order, so the same text always gives the same order.
  const at::Tensor order = at::argsort(s.neg(), /*stable=*/true, /*dim=*/-1, /*descending=*/false);

  std::vector<std::size_t> result;
  result.reserve(embeddings.size());
  const auto* index = order.data_ptr<std::int64_t>();
  for (std::int64_t k = 0; k < order.numel(); ++k) result.push_back(static_cast<std::size_t>(index[k]));
  return result;
}

float CosineSimilarity(const std::vector<float>& query, const std::vector<float>& chunk) {
  if (query.size() != chunk.size()) {
    throw RAGLibrary::RagException(fmt::format(
        "Cosine similarity: the query embedding has {} values, the chunk embedding {}", query.size(), chunk.size()));
  }
  const at::Tensor q = ViewOf(query);
  const at::Tensor c = ViewOf(chunk);
  const at::Tensor norms = at::norm(q, 2).mul(at::norm(c, 2));
  return at::dot(q, c).div(norms).item<float>();
}

void RequireOneEmbeddingPerChunk(const std::string& operation, const std::string& file_identifier,
                                 std::size_t chunk_count, std::size_t embedding_count) {
  if (chunk_count != embedding_count) {
    throw RAGLibrary::RagException(
        fmt::format("{} '{}': {} embeddings for {} chunks", operation, file_identifier, embedding_count, chunk_count));
  }
}

}  // namespace Chunk
