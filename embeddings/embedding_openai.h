#pragma once

#include <string>
#include <vector>

#include "embeddings/i_embedding_openai.h"

namespace EmbeddingOpenAI {

// Embeds a document's text with the OpenAI model "text-embedding-ada-002"
// through the process-wide client: one request per document, one request at
// a time in the process. Not thread-safe for SetAPIKey; GenerateEmbeddings
// may run on several threads.
class EmbeddingOpenAI : public IEmbeddingOpenAI {
 public:
  EmbeddingOpenAI() = default;

  // One embedding for all pieces, each followed by " " in the request's
  // "input". Starts the process-wide client (key from $OPENAI_API_KEY) when
  // none exists. Throws RagException "JSON Response is null." for a body that
  // is not JSON, the JSON library's type error for an answer without
  // data[0].embedding, and the client's exceptions unchanged.
  std::vector<float> GenerateEmbeddings(const std::vector<std::string>& text) override;

  // Stores apiKey and starts the process-wide client with it. Only the first
  // start in the process fixes the key its requests carry; later keys are
  // stored here but change no request. A key holding a NUL byte is refused
  // with RagException "OpenAI API key holds a NUL byte", nothing stored.
  void SetAPIKey(const std::string& apiKey) override;

  std::string apiKey;
};

}  // namespace EmbeddingOpenAI
