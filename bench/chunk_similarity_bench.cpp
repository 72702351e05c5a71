// ChunkSimilarity::ProcessDocuments on 100 documents with the fixture sentence
// model, its time split into model loading, embedding and the similarity
// maths. The baseline embeds every chunk of every document with one model
// load, so the ratio shows what the per-document model load costs.
//
//   cmake -S . -B build -DQUILLMARK_BUILD_BENCH=ON && cmake --build build --target chunk_similarity_bench
//   build/chunk_similarity_bench [runs]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "chunking/chunk_similarity.h"
#include "chunking/embedding_similarity.h"
#include "chunking/local_embeddings.h"
#include "chunking/split_text.h"
#include "core/loader_records.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDocuments = 100;
constexpr int kChunkSize = 100;
constexpr int kOverlap = 20;
const std::string kModel = "sentence-transformers/all-MiniLM-L6-v2";

// Median milliseconds of runs timed calls of fn, after one warm-up call.
double MedianMs(int runs, const std::function<void()>& fn) {
  fn();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Documents of 4 to 9 sentences in the fixture model's vocabulary.
std::vector<RAGLibrary::LoaderDataStruct> Documents() {
  const std::vector<std::string> sentences = {
      "the quick brown fox jumps over the lazy dog.", "hello world, this is a short text.",
      "john smith lives in new york city and has a dog.", "cafe creme brulee, naive people, much longer words.",
      "the model can embed a sentence and a chunk of text.", "many people are not at home in 2023."};
  std::vector<RAGLibrary::LoaderDataStruct> documents;
  for (int d = 0; d < kDocuments; ++d) {
    std::vector<std::string> lines;
    for (int s = 0; s < 4 + d % 6; ++s) lines.push_back(sentences[(d + s * 5) % sentences.size()]);
    documents.emplace_back("doc-" + std::to_string(d), lines);
  }
  return documents;
}

// A temporary working directory with the fixture model where the chunker looks for it.
struct ModelFolder {
  ModelFolder() {
    std::string pattern = (fs::temp_directory_path() / "quillmark-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    const fs::path fixtures = fs::path(QUILLMARK_SOURCE_DIR) / "tests/fixtures/local_embeddings";
    const fs::path model = root / "models" / kModel;
    fs::create_directories(model);
    fs::copy_file(fixtures / "model.onnx", model / "model.onnx");
    fs::copy_file(fixtures / "tokenizer.json", model / "tokenizer.json");
    previous = fs::current_path();
    fs::current_path(root);
  }
  ~ModelFolder() {
    fs::current_path(previous);
    fs::remove_all(root);
  }
  fs::path root, previous;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ModelFolder folder;
  const auto documents = Documents();
  std::vector<std::vector<std::string>> chunks;
  std::vector<std::string> all_chunks;
  for (const auto& document : documents) {
    chunks.push_back(Chunk::SplitText(document.textContent, kOverlap, kChunkSize));
    all_chunks.insert(all_chunks.end(), chunks.back().begin(), chunks.back().end());
  }
  const double n_chunks = static_cast<double>(all_chunks.size());
  const Chunk::ChunkSimilarity chunker(kChunkSize, kOverlap, Chunk::HuggingFace, "");

  // Ours on four threads and on one (so the split below adds up). Four comes
  // first: a batch's team size stays the calling thread's default, so after
  // a one-thread batch every later batch on this thread runs one thread too.
  const double ours4 = MedianMs(runs, [&] { chunker.ProcessDocuments(documents, 4); });
  const double ours = MedianMs(runs, [&] { chunker.ProcessDocuments(documents, 1); });

  // The split of ours (one thread): a load is an empty batch (session and
  // tokenizer, no run), paid once per document; embedding is every chunk in
  // one batch less its one load; the maths is the ordering of each document.
  const double load_all = MedianMs(runs, [&] {
    for (int d = 0; d < kDocuments; ++d) EmbeddingModelBatch({}, kModel, 32);
  });
  const double load = MedianMs(runs, [&] { EmbeddingModelBatch({}, kModel, 32); });
  const double embed = MedianMs(runs, [&] { EmbeddingHuggingFaceTransformers(all_chunks); }) - load;
  std::vector<std::vector<std::vector<float>>> vectors;
  for (const auto& c : chunks) vectors.push_back(EmbeddingHuggingFaceTransformers(c));
  const double maths = MedianMs(runs, [&] {
    for (const auto& v : vectors) Chunk::CentralityOrder(v);
  });

  // Baseline: one model load for every chunk, then the same maths.
  const double base = MedianMs(runs, [&] {
    const auto all = EmbeddingHuggingFaceTransformers(all_chunks);
    std::size_t offset = 0;
    for (const auto& c : chunks) {
      Chunk::CentralityOrder(std::vector<std::vector<float>>(all.begin() + offset, all.begin() + offset + c.size()));
      offset += c.size();
    }
  });

  std::printf("chunk_similarity %ddocs/%.0fchunks ours %.1fms base %.1fms speedup %.2f\n", kDocuments, n_chunks, ours,
              base, base / ours);
  std::printf("chunk_similarity %ddocs/%.0fchunks ours(4 threads) %.1fms base %.1fms speedup %.2f\n", kDocuments,
              n_chunks, ours4, base, base / ours4);
  std::printf("  chunks/s: ours %.0f, ours(4 threads) %.0f, base %.0f\n", n_chunks / ours * 1000,
              n_chunks / ours4 * 1000, n_chunks / base * 1000);
  std::printf("  split of ours (1 thread): model loading %.1fms (%d loads), embedding %.1fms, similarity maths "
              "%.2fms\n",
              load_all, kDocuments, embed, maths);
  return 0;
}
