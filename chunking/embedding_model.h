#pragma once

#include <cstdint>

namespace Chunk {

// The embedding back end of the similarity and query chunkers. Unscoped so
// Python sees members that compare equal to their integers; a chunker may
// hold another value, which embeds nothing.
enum EmbeddingModel : std::int32_t {
  HuggingFace = 0,  // the local sentence model
  OpenAI = 1,       // the OpenAI embeddings service
};

}  // namespace Chunk
