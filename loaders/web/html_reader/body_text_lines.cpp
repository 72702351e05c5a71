#include "loaders/web/html_reader/body_text_lines.h"

#include <malloc.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>
#include <re2/re2.h>

#include "loaders/web/html_reader/font_size_pattern.h"

namespace WebLoader {

namespace {

// Every block gumbo allocates for one parse, linked so that the whole tree
// goes at once (gumbo_destroy_output frees the tree recursively and would
// overflow the stack on deeply nested pages), and counted against a cap.
class GumboArena {
 public:
  GumboArena(std::size_t max_bytes, void (*out_of_memory)()) : max_bytes_(max_bytes), out_of_memory_(out_of_memory) {
    head_.prev = head_.next = &head_;
  }
  ~GumboArena() {
    for (Block* b = head_.next; b != &head_;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
  }
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;

  static void* Allocate(void* userdata, std::size_t size) {
    auto* arena = static_cast<GumboArena*>(userdata);
    const std::size_t total = sizeof(Block) + size;
    if (total < size || total > arena->max_bytes_ - arena->used_bytes_) arena->OutOfMemory();
    auto* block = static_cast<Block*>(std::malloc(total));
    if (block == nullptr) arena->OutOfMemory();
    const std::size_t heap_bytes = HeapBytes(block);
    if (heap_bytes > arena->max_bytes_ - arena->used_bytes_) {
      std::free(block);
      arena->OutOfMemory();
    }
    arena->used_bytes_ += heap_bytes;
    Block& head = arena->head_;
    block->prev = &head;
    block->next = head.next;
    head.next->prev = block;
    head.next = block;
    return block + 1;
  }

  static void Deallocate(void* userdata, void* pointer) {
    if (pointer == nullptr) return;
    Block* block = static_cast<Block*>(pointer) - 1;
    static_cast<GumboArena*>(userdata)->used_bytes_ -= HeapBytes(block);
    block->prev->next = block->next;
    block->next->prev = block->prev;
    std::free(block);
  }

 private:
  [[noreturn]] void OutOfMemory() {
    out_of_memory_();
    std::abort();  // it must not return: gumbo has no way to go on
  }

  // The header keeps the payload aligned as malloc's own blocks are.
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };
  // What a block takes from the heap: what malloc made usable, and its own
  // header. The cap then bounds the heap itself, not only what was asked.
  static std::size_t HeapBytes(Block* block) { return malloc_usable_size(block) + sizeof(std::size_t); }
  Block head_{};
  const std::size_t max_bytes_;
  std::size_t used_bytes_ = 0;
  void (*const out_of_memory_)();
};

bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

const GumboVector* Children(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
      return &node->v.element.children;
    default:
      // Template contents belong to the template, not to the tree's walk.
      return nullptr;
  }
}

// The size an element's own style declares, if it matches.
std::optional<std::string> DeclaredFontSize(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return std::nullopt;
  const GumboAttribute* style = gumbo_get_attribute(&node->v.element.attributes, "style");
  std::string size;
  if (style == nullptr || !re2::RE2::PartialMatch(style->value, FontSizePattern(), &size)) return std::nullopt;
  return size;
}

const GumboNode* BodyElement(const GumboOutput* output) {
  const GumboVector& children = output->root->v.element.children;
  for (unsigned int i = 0; i < children.length; ++i) {
    auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) return child;
  }
  return nullptr;
}

// Depth-first, a node before its children, with an explicit stack. Each
// entry carries the index of the size its parent resolves to: a size is
// stored once, however many nodes lie under its element. The lines are
// counted before any is emitted, so a page past the cap emits none.
BodyTextResult CollectTextLines(const GumboNode* body, const BodyTextLimits& limits,
                                const std::function<void(std::string_view)>& emit,
                                const std::function<void(std::size_t)>& begin) {
  std::vector<std::string> sizes = {"default"};
  // The html element may declare one; the body's other ancestors hold none.
  if (std::optional<std::string> size = DeclaredFontSize(body->parent)) sizes.push_back(std::move(*size));
  struct Pending {
    const GumboNode* node;
    std::size_t parent_size;
  };
  std::vector<Pending> stack = {{body, sizes.size() - 1}};
  std::vector<Pending> texts;
  constexpr std::string_view kLineFormat = "font-size: {}, text: {}";
  const std::uint64_t format_bytes = kLineFormat.size() - 4;  // without the two "{}"
  std::uint64_t lines_cost = 0;
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    const GumboNode* node = pending.node;
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
      std::string_view text = node->v.text.text;
      if (!text.empty() && !IsBlank(text)) {
        const std::uint64_t cost =
            format_bytes + sizes[pending.parent_size].size() + text.size() + limits.bytes_per_line;
        if (cost > limits.max_lines_cost - lines_cost) return BodyTextResult::kTooManyBytes;
        lines_cost += cost;
        texts.push_back(pending);
      }
      continue;
    }
    const GumboVector* children = Children(node);
    if (children == nullptr || children->length == 0) continue;
    std::size_t size = pending.parent_size;
    if (std::optional<std::string> own = DeclaredFontSize(node)) {
      sizes.push_back(std::move(*own));
      size = sizes.size() - 1;
    }
    for (unsigned int i = children->length; i-- > 0;) {
      stack.push_back({static_cast<const GumboNode*>(children->data[i]), size});
    }
  }
  if (begin) begin(texts.size());
  std::string line;
  for (const Pending& text : texts) {
    line.clear();
    fmt::format_to(std::back_inserter(line), kLineFormat, sizes[text.parent_size], text.node->v.text.text);
    emit(line);
  }
  return BodyTextResult::kLines;
}

}  // namespace

BodyTextResult EmitBodyTextLines(std::string_view html, const BodyTextLimits& limits,
                                 const std::function<void(std::string_view line)>& emit,
                                 const std::function<void(std::size_t lines)>& begin) {
  GumboArena arena(limits.max_parser_bytes, limits.out_of_memory);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &GumboArena::Allocate;
  options.deallocator = &GumboArena::Deallocate;
  options.userdata = &arena;
  // Each recorded parse error copies the stack of open elements, which makes
  // deep pages quadratic in time and memory; the errors are never read.
  options.max_errors = 0;
  const GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr || output->root == nullptr) return BodyTextResult::kNoTree;
  const GumboNode* body = BodyElement(output);
  if (body == nullptr) return BodyTextResult::kNoBody;
  return CollectTextLines(body, limits, emit, begin);
}

}  // namespace WebLoader
