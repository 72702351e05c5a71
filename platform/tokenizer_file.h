#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/tokenizer.h"

namespace tokenizers {

// The tokenizer of the tokenizer.json file at path. A file that cannot be
// read (missing, a directory, no permission) or a tokenizer the file does not
// describe throws RAGLibrary::RagException "<caller> '<path>': <why>", since
// the tokenizer itself sees only the text; the first as "cannot read the
// file: <system reason>", with nothing written to standard error. A path
// holding a NUL byte is refused as RAGLibrary::FileReader refuses it.
std::unique_ptr<Tokenizer> TokenizerFromFile(const std::string& path, std::string_view caller);

}  // namespace tokenizers
