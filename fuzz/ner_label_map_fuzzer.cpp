// The NER label map (label_map.json): any file either loads and then labels a
// text, or fails with one of the documented errors (the JSON library's parse
// and type errors, std::stoi's invalid_argument and out_of_range, a
// RagException when the map does not fit the model, map::at's out_of_range).
// Runs the real InitializeNERModel in a scratch working folder holding the
// small fixture model and its tokenizer, with the input as the label map.
// The target changes its working folder: give libFuzzer absolute paths.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/rag_exception.h"
#include "fuzz/fuzz_support.h"
#include "metadata/metadata_hf_extractor.h"

namespace {

namespace fs = std::filesystem;

fs::path model_root;

void RemoveModelFolder() {
  std::error_code ignored;
  fs::remove_all(model_root, ignored);
}

// Moves the process into a folder laid out as InitializeNERModel expects,
// removed when the process exits.
void EnterModelFolder() {
  model_root = fs::temp_directory_path() / ("quillmark-fuzz-ner-" + std::to_string(getpid()));
  const fs::path& root = model_root;
  std::atexit(RemoveModelFolder);
  const fs::path fixtures = fs::path(QUILLMARK_SOURCE_DIR) / "tests/fixtures/ner";
  fs::create_directories(root / fs::path(MetadataHFExtractor::nerTokenizerPath).parent_path());
  fs::copy_file(fixtures / "model.onnx", root / MetadataHFExtractor::nerModelPath, fs::copy_options::overwrite_existing);
  fs::copy_file(fixtures / "tokenizer.json", root / MetadataHFExtractor::nerTokenizerPath,
                fs::copy_options::overwrite_existing);
  fs::current_path(root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterModelFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ofstream(MetadataHFExtractor::nerLabelMapPath, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  MetadataHFExtractor::MetadataHFExtractor extractor;
  try {
    extractor.InitializeNERModel();
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const std::invalid_argument&) {  // a key std::stoi cannot read
    return 0;
  } catch (const std::out_of_range&) {  // a key beyond int
    return 0;
  }
  try {
    extractor.ExtractMetadata({"John lives in Berlin", "and works for Acme Corp."});
  } catch (const RAGLibrary::RagException&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
