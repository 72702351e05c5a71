#pragma once

#include <string>
#include <vector>

#include "chunking/embedding_model.h"

namespace Chunk {

// The checks and the embedding dispatch that the similarity and query
// chunkers share; each chunker calls them with its own fields.

// Throws RagException "The overlap value must be smaller than the chunk
// size." when overlap >= chunk_size, and, for OpenAI only, "The OpenAI API
// key is required to use the 'openai' model." when openai_api_key is empty
// and $OPENAI_API_KEY is unset or empty. Any other model passes.
void ValidateParameters(int chunk_size, int overlap, EmbeddingModel embedding_model,
                        const std::string& openai_api_key);

// One vector per chunk from the chosen back end: EmbeddingHuggingFaceTransformers
// or EmbeddingOpeanAI; an empty list for any other model value.
std::vector<std::vector<float>> EmbedChunks(const std::vector<std::string>& chunks,
                                            EmbeddingModel embedding_model,
                                            const std::string& openai_api_key);

}  // namespace Chunk
