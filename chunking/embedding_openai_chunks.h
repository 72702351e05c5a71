#pragma once

#include <string>
#include <vector>

// One embedding per text, in text order: one OpenAI request per text, sent
// one after the other through the process-wide client, which this call starts
// with openai_api_key (only the first start in the process fixes the key; an
// empty one falls back to $OPENAI_API_KEY). An empty list sends nothing.
// Throws RagException naming the text's position when an answer carries no
// embedding array, so no vector is ever paired with the wrong text; the
// client's exceptions and the JSON library's type errors pass on unchanged.
std::vector<std::vector<float>> EmbeddingOpeanAI(const std::vector<std::string>& chunks,
                                                 const std::string& openai_api_key);
