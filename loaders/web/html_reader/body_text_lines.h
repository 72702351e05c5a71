#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace WebLoader {

struct BodyTextLimits {
  // Bytes gumbo may allocate for one parse, headers of the blocks included.
  // Past it the parse cannot go on (gumbo cannot unwind), so out_of_memory
  // runs instead and must not return.
  std::size_t max_parser_bytes;
  void (*out_of_memory)();
  // What all the lines together may cost their reader: each line counts
  // its bytes plus bytes_per_line.
  std::uint64_t max_lines_cost;
  std::uint64_t bytes_per_line;
};

enum class BodyTextResult {
  kLines,         // every line emitted
  kNoBody,        // no body element (a frameset page): nothing emitted
  kNoTree,        // gumbo returned no tree
  kTooManyBytes,  // the lines would pass max_lines_cost: the walk stopped there
};

// Parses html with gumbo and emits the text lines of its body: for every
// text node under the body element that is not blank (every byte
// whitespace by isspace in the current locale), in depth-first document
// order, the line "font-size: <size>, text: <text>". The text is the
// node's as parsed (character references decoded, whitespace kept); the
// size is the capture of FontSizePattern in the "style" attribute of the
// nearest element at or above the text's parent whose style matches, or
// "default". Comments, CDATA sections and template contents are not text
// nodes of the tree. The lines are counted before any goes out: begin,
// when given, is told their number first, and a page past max_lines_cost
// emits none.
//
// Neither the walk nor the release of the tree recurses, so nesting depth
// is bounded by memory, not by the thread's stack. What the parse costs
// is not bounded here: the web loader runs this in a separate process
// under operating-system limits.
BodyTextResult EmitBodyTextLines(std::string_view html, const BodyTextLimits& limits,
                                 const std::function<void(std::string_view line)>& emit,
                                 const std::function<void(std::size_t lines)>& begin = nullptr);

}  // namespace WebLoader
