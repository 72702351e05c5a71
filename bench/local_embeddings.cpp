// Local sentence embeddings: texts per second of EmbeddingModelBatch on
// 10,000 short texts with the fixture model, split into model loading,
// tokenizer, model run and pooling; and the tokenizer's own throughput in
// MB/s on the real bert-base-uncased tokenizer.json (the all-MiniLM-L6-v2
// set-up), against HuggingFace's tokenizers library through its Node binding
// when NODE_PATH finds it (npm install tokenizers), single-threaded.
//
//   scripts/build -DQUILLMARK_BUILD_BENCH=ON && build/bench/local_embeddings
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chunking/local_embeddings.h"
#include "platform/tokenizer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 5;
const fs::path kSource = QUILLMARK_SOURCE_DIR;
const std::string kModel = "sentence-transformers/all-MiniLM-L6-v2";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Median milliseconds of kRuns runs after one discarded warm-up run.
double MedianMs(const std::function<void()>& run) {
  run();
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Short texts of 4 to 16 words: plain words, accents, punctuation, a few
// CJK characters and unknown words, fixed seed.
std::vector<std::string> ShortTexts(std::size_t count) {
  const std::vector<std::string> words = {
      "the",   "model",  "token",    "embedding", "sentence", "chunk",    "quick",    "brown",   "fox",
      "lazy",  "dog",    "people",   "city",      "new",      "york",     "Crème",    "brûlée",  "naïve",
      "café",  "Straße", "İstanbul", "中文",      "日本語",   "unaffable", "tokenization", "xyzzy", "qwerty",
      "2023,", "3.14",   "(yes)",    "don't",     "stop-it!", "«quoted»", "hello,",   "world.",  "über"};
  std::mt19937 rng(20240605);
  std::uniform_int_distribution<std::size_t> length(4, 16);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    for (std::size_t w = length(rng); w > 0; --w) text += (text.empty() ? "" : " ") + words[pick(rng)];
    texts.push_back(std::move(text));
  }
  return texts;
}

std::size_t Bytes(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  return bytes;
}

// The reference library's median over the same texts, or a negative value
// when node or the tokenizers package is not at hand.
double ReferenceMedianMs(const fs::path& tokenizer_file, const std::vector<std::string>& texts,
                         const fs::path& work) {
  if (std::getenv("NODE_PATH") == nullptr) return -1;
  const fs::path corpus = work / "corpus.json";
  std::ofstream(corpus) << nlohmann::json(texts).dump();
  const std::string command =
      fmt::format("TOKENIZERS_PARALLELISM=false RAYON_NUM_THREADS=1 node '{}' '{}' '{}' {} 2>/dev/null",
                  (kSource / "bench/tokenizer_reference.js").string(), tokenizer_file.string(), corpus.string(), kRuns);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double ms = -1;
  if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1;
  pclose(pipe);
  return ms;
}

void TokenizerCase(const char* name, const fs::path& tokenizer_file, const std::vector<std::string>& texts,
                   const fs::path& work) {
  const auto tokenizer = tokenizers::Tokenizer::FromBlobJSON(ReadFile(tokenizer_file));
  const double mb = static_cast<double>(Bytes(texts)) / 1e6;
  const double ours = MedianMs([&] { tokenizer->EncodeBatch(texts); });
  const double base = ReferenceMedianMs(tokenizer_file, texts, work);
  if (base < 0) {
    fmt::print("{} {:.2f}MB ours {:.1f}ms ({:.1f} MB/s) base n/a (set NODE_PATH to a tokenizers install)\n", name,
               mb, ours, mb / ours * 1e3);
  } else {
    fmt::print("{} {:.2f}MB ours {:.1f}ms ({:.1f} MB/s) base {:.1f}ms ({:.1f} MB/s) speedup {:.2f}\n", name, mb,
               ours, mb / ours * 1e3, base, mb / base * 1e3, base / ours);
  }
}

void EmbeddingCase(const std::vector<std::string>& texts) {
  const fs::path fixture = kSource / "tests/fixtures/local_embeddings";
  const auto tokenizer = tokenizers::Tokenizer::FromBlobJSON(ReadFile(fixture / "tokenizer.json"));

  const double total = MedianMs([&] { EmbeddingModelBatch(texts, kModel, 32); });
  const double load = MedianMs([&] { EmbeddingModelBatch({}, kModel, 32); });
  // The tokenizer's part: the same batches of 32 that EmbeddingModelBatch encodes.
  std::vector<std::vector<std::string>> batches;
  for (std::size_t i = 0; i < texts.size(); i += 32) {
    batches.emplace_back(texts.begin() + i, texts.begin() + std::min(i + 32, texts.size()));
  }
  std::vector<std::vector<int32_t>> sequences;
  const double tokenize = MedianMs([&] {
    sequences.clear();
    for (const auto& batch : batches) {
      for (auto& ids : tokenizer->EncodeBatch(batch)) sequences.push_back(std::move(ids));
    }
  });
  // The pooling part: one MeanPooling and NormalizeEmbeddings per text over
  // as many rows as its padded sequence, hidden size 32.
  const double pooling = MedianMs([&] {
    for (const auto& ids : sequences) {
      const std::vector<float> rows(ids.size() * 32, 0.5f);
      const std::vector<int64_t> mask(ids.size(), 1);
      std::vector<float> pooled = MeanPooling(rows, mask, 32);
      NormalizeEmbeddings(pooled);
    }
  });
  const double run = total - load - tokenize - pooling;
  fmt::print("embedding_model_batch {} texts ours {:.1f}ms ({:.0f} texts/s) base n/a\n", texts.size(), total,
             static_cast<double>(texts.size()) / total * 1e3);
  auto share = [&](const char* part, double ms) {
    fmt::print("  {:<10} {:8.1f}ms {:5.1f}%\n", part, ms, ms / total * 100);
  };
  share("load", load);
  share("tokenizer", tokenize);
  share("model run", run);
  share("pooling", pooling);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "quillmark-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  const fs::path model_dir = work / "models" / kModel;
  fs::create_directories(model_dir);
  for (const char* file : {"model.onnx", "tokenizer.json"}) {
    fs::copy_file(kSource / "tests/fixtures/local_embeddings" / file, model_dir / file);
  }
  const fs::path previous = fs::current_path();
  fs::current_path(work);

  const std::vector<std::string> short_texts = ShortTexts(10000);
  std::vector<std::string> long_texts;
  for (std::size_t i = 0; i < short_texts.size(); i += 100) {
    std::string text;
    for (std::size_t j = i; j < i + 100; ++j) text += short_texts[j] + ". ";
    long_texts.push_back(std::move(text));
  }
  const fs::path uncased = kSource / "tests/fixtures/tokenizers/uncased.tokenizer.json";
  TokenizerCase("tokenizer_short_texts_10000", uncased, short_texts, work);
  TokenizerCase("tokenizer_long_texts_100", uncased, long_texts, work);
  EmbeddingCase(short_texts);

  fs::current_path(previous);
  fs::remove_all(work);
  return 0;
}
