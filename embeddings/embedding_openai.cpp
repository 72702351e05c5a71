#include "embeddings/embedding_openai.h"

#include <nlohmann/json.hpp>

#include "core/nul_byte_check.h"
#include "core/rag_exception.h"
#include "platform/openai_client.h"

namespace EmbeddingOpenAI {

std::vector<float> EmbeddingOpenAI::GenerateEmbeddings(const std::vector<std::string>& text) {
  std::string joined;
  for (const std::string& piece : text) {
    joined += piece;
    joined += " ";
  }
  openai::OpenAI& client = openai::start("", "", true, "");
  nlohmann::json response =
      client.Embeddings(nlohmann::json{{"model", "text-embedding-ada-002"}, {"input", joined}});
  if (response.is_null()) throw RAGLibrary::RagException("JSON Response is null.");
  // Non-const access: a missing member or element reads as null, whose
  // conversion below raises the JSON library's type error.
  return response["data"][0]["embedding"].get<std::vector<float>>();
}

void EmbeddingOpenAI::SetAPIKey(const std::string& apiKey) {
  // Checked here too: once the client exists, start() never looks at the key.
  RAGLibrary::RequireNoNulByte(apiKey, "OpenAI API key", /*show_value=*/false);
  this->apiKey = apiKey;
  openai::start(apiKey, "", true, "");
}

}  // namespace EmbeddingOpenAI
