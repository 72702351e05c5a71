#include "loaders/html_text_lines.h"

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gumbo.h>
#include <re2/re2.h>

#include "core/rag_exception.h"
#include "loaders/font_size_pattern.h"

namespace WebLoader {

namespace {


// Every block gumbo allocates for one parse, linked so that the whole tree
// goes at once: gumbo_destroy_output frees the tree recursively and would
// overflow the stack on deeply nested pages.
class GumboArena {
 public:
  GumboArena() { head_.prev = head_.next = &head_; }
  ~GumboArena() {
    for (Block* b = head_.next; b != &head_;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
  }
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;

  static void* Allocate(void* arena, std::size_t size) {
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (block == nullptr) return nullptr;
    Block& head = static_cast<GumboArena*>(arena)->head_;
    block->prev = &head;
    block->next = head.next;
    head.next->prev = block;
    head.next = block;
    return block + 1;
  }

  static void Deallocate(void* /*arena*/, void* pointer) {
    if (pointer == nullptr) return;
    Block* block = static_cast<Block*>(pointer) - 1;
    block->prev->next = block->next;
    block->next->prev = block->prev;
    std::free(block);
  }

 private:
  // The header keeps the payload aligned as malloc's own blocks are.
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };
  Block head_;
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

// The size that the nearest matching element at or above node gives.
std::string FindFontSize(const GumboNode* node) {
  for (; node != nullptr; node = node->parent) {
    if (std::optional<std::string> size = DeclaredFontSize(node)) return *size;
  }
  return "default";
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
// entry carries the size its parent resolves to, so a text node finds its
// nearest sized ancestor without walking up the tree.
void CollectTextLines(const GumboNode* body, std::vector<std::string>& lines) {
  struct Pending {
    const GumboNode* node;
    std::string parent_size;
  };
  std::vector<Pending> stack;
  stack.push_back({body, body->parent != nullptr ? FindFontSize(body->parent) : "default"});
  while (!stack.empty()) {
    Pending pending = std::move(stack.back());
    stack.pop_back();
    const GumboNode* node = pending.node;
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
      std::string_view text = node->v.text.text;
      if (!text.empty() && !IsBlank(text)) {
        lines.push_back(fmt::format("font-size: {}, text: {}", pending.parent_size, text));
      }
      continue;
    }
    const GumboVector* children = Children(node);
    if (children == nullptr || children->length == 0) continue;
    std::optional<std::string> own = DeclaredFontSize(node);
    const std::string& size = own ? *own : pending.parent_size;
    for (unsigned int i = children->length; i-- > 0;) {
      stack.push_back({static_cast<const GumboNode*>(children->data[i]), size});
    }
  }
}

}  // namespace

std::optional<std::vector<std::string>> BodyTextLines(const std::string& html) {
  if (!HtmlParseStaysWithin(html, kHtmlParseLimits)) return CappedBodyTextLines(html);
  GumboArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &GumboArena::Allocate;
  options.deallocator = &GumboArena::Deallocate;
  options.userdata = &arena;
  // Each recorded parse error copies the stack of open elements, which makes
  // deep pages quadratic in time and memory; the errors are never read.
  options.max_errors = 0;
  const GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr || output->root == nullptr) throw RAGLibrary::RagException("Failed to create HTML document");

  const GumboNode* body = BodyElement(output);
  if (body == nullptr) return std::nullopt;
  std::vector<std::string> lines;
  CollectTextLines(body, lines);
  return lines;
}

}  // namespace WebLoader
