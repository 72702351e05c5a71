#include "chunking/embedding_openai_chunks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/rag_exception.h"
#include "platform/openai_client.h"

std::vector<std::vector<float>> EmbeddingOpeanAI(const std::vector<std::string>& chunks,
                                                 const std::string& openai_api_key) {
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(chunks.size());
  openai::OpenAI& client = openai::start(openai_api_key, "", true, "");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    nlohmann::json response =
        client.Embeddings(nlohmann::json{{"input", chunks[i]}, {"model", "text-embedding-ada-002"}});
    // Non-const access: a missing member or element reads as null.
    nlohmann::json& embedding = response["data"][0]["embedding"];
    if (!embedding.is_array()) {
      // Skipping the text would hand every later text the next one's vector.
      throw RAGLibrary::RagException(fmt::format(
          "EmbeddingOpeanAI: the answer for the text at position {} (of {}) carries no embedding", i,
          chunks.size()));
    }
    embeddings.push_back(embedding.get<std::vector<float>>());
  }
  return embeddings;
}
