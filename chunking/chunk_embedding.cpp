/*
 * The checks and the model dispatch that the embedding-based chunkers share. They work only from
 * their arguments and the process environment, so calls from several threads need no lock.
 */
#include "chunking/chunk_embedding.h"

#include <cstdlib>

#include "chunking/embedding_openai_chunks.h"
#include "chunking/local_embeddings.h"
#include "core/rag_exception.h"

namespace Chunk {

void ValidateParameters(int chunk_size, int overlap, EmbeddingModel embedding_model,
                        const std::string& openai_api_key) {
  if (overlap >= chunk_size) {
    throw RAGLibrary::RagException("The overlap value must be smaller than the chunk size.");
  }
  if (embedding_model != EmbeddingModel::OpenAI) return;
  // The environment is read at validation only: an empty explicit key passes when OPENAI_API_KEY
  // is set to non-empty text, and the empty key itself is still what EmbedChunks receives.
  const char* environment_key = std::getenv("OPENAI_API_KEY");
  const bool environment_has_key = environment_key != nullptr && environment_key[0] != '\0';
  if (openai_api_key.empty() && !environment_has_key) {
    throw RAGLibrary::RagException("The OpenAI API key is required to use the 'openai' model.");
  }
}

std::vector<std::vector<float>> EmbedChunks(const std::vector<std::string>& chunks,
                                            EmbeddingModel embedding_model,
                                            const std::string& openai_api_key) {
  switch (embedding_model) {
    case EmbeddingModel::HuggingFace:
      return EmbeddingHuggingFaceTransformers(chunks);
    case EmbeddingModel::OpenAI:
      return EmbeddingOpeanAI(chunks, openai_api_key);
  }
  // Reached only for a value outside the listed models, for example one cast from an integer. The
  // empty result leaves callers with no vectors to use.
  return {};
}

}  // namespace Chunk
