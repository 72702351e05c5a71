#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Chunk {

// The similarity maths of the similarity and query chunkers, in single
// precision on libtorch tensors (kept out of this header: they are slow to
// compile). Pure functions: they may run on any number of threads at once.

// Row indices of embeddings (n rows of d floats), most central first. Row i's
// centrality is the sum over every row j, i included, of the inner product
// e_i · e_j. Rows of equal centrality keep their order; rows whose centrality
// is not a number come last. No rows give no indices. Throws RagException when
// the rows differ in length.
std::vector<std::size_t> CentralityOrder(const std::vector<std::vector<float>>& embeddings);

// (query · chunk) / (|query| × |chunk|) with no guard constant, so a zero
// vector gives NaN, which compares false with every threshold. Throws
// RagException when the two lengths differ.
float CosineSimilarity(const std::vector<float>& query, const std::vector<float>& chunk);

// Pairs chunk i with embedding i only when the back end gave exactly one
// vector per chunk (an OpenAI answer without a vector, or a model value that
// embeds nothing, gives fewer). Throws RagException
// "<operation> '<file_identifier>': <m> embeddings for <n> chunks" otherwise.
void RequireOneEmbeddingPerChunk(const std::string& operation, const std::string& file_identifier,
                                 std::size_t chunk_count, std::size_t embedding_count);

}  // namespace Chunk
