/*
 * Turns an HTML string into "font-size: …, text: …" lines in one pass over the tokens from
 * TokenizeHtml, keeping a stack of open elements capped at kMaxHtmlNesting instead of building a
 * tree. CappedReader gets tags, text and comments through its HtmlTokenSink overrides. Text
 * gathers in text_, and each element boundary flushes it as one line. Element names are mapped to
 * small ids, so per-name counters are plain vectors. Font sizes are strings kept in sizes_ and
 * referred to by index, with index 0 holding "default".
 */
#include "loaders/capped_html_text_lines.h"

#include <cctype>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "loaders/font_size_pattern.h"
#include "loaders/html_character_references.h"
#include "loaders/html_tokenizer.h"

namespace WebLoader {

namespace {

bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool IsVoid(std::string_view name) {
  return OneOf(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                      "input", "keygen", "link", "menuitem", "meta", "param", "source", "track", "wbr"});
}

bool BelongsToHead(std::string_view name) {
  return OneOf(name, {"html", "head", "base", "basefont", "bgsound", "link", "meta", "title", "noscript", "noframes",
                      "style", "script", "template"});
}

// Elements that a start tag of the same group closes when one is open just before.
int ClosingGroup(std::string_view name) {
  if (name == "p") return 1;
  if (name == "li") return 2;
  if (name == "dd" || name == "dt") return 3;
  if (name == "option" || name == "optgroup") return 4;
  if (name == "tr") return 5;
  if (name == "td" || name == "th") return 6;
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return 7;
  return 0;
}

class CappedReader : public HtmlTokenSink {
 public:
  std::vector<std::string> TakeLines() {
    EndTextNode();
    return std::move(lines_);
  }

  HtmlContent StartTag(const HtmlTag& tag) override {
    // Inside svg or math the raw-text and rcdata content models do not apply, so every tag there
    // reads as plain data.
    const bool foreign = !stack_.empty() && stack_.back().foreign;
    HtmlContent content = HtmlContent::kData;
    if (!foreign) {
      if (tag.name == "title" || tag.name == "textarea") content = HtmlContent::kRcdata;
      if (OneOf(tag.name, {"style", "script", "xmp", "iframe", "noembed", "noframes"})) content = HtmlContent::kRawText;
      if (tag.name == "plaintext") content = HtmlContent::kPlainText;
    }
    if (in_head_) {
      // The html element's style sets the base size only while no size has been declared yet, that
      // is while sizes_ holds only "default".
      if (tag.name == "html" && tag.style && sizes_.size() == 1) base_size_ = DeclaredSize(*tag.style, 0);
      if (BelongsToHead(tag.name) && tag.name != "template") {
        in_head_text_ = content != HtmlContent::kData;  // a title, style or script of the head
        return content;
      }
      LeaveHead();
      if (tag.name == "body") {
        body_size_ = tag.style ? DeclaredSize(*tag.style, base_size_) : base_size_;
        return content;
      }
    } else if (tag.name == "body" || tag.name == "html" || tag.name == "head") {
      return content;  // merged into the open ones
    }
    EndTextNode();
    // The text node has already been ended, so a void or self-closed element still separates text
    // but is never pushed.
    if ((!foreign && IsVoid(tag.name)) || (foreign && tag.self_closing)) return content;
    const std::uint32_t name = NameId(tag.name);
    const int group = ClosingGroup(tag.name);
    // Only the innermost element is checked: in "<p>a<p>b" the second p pops the first, but in
    // "<p><b><p>" it nests.
    if (group != 0 && !stack_.empty() && ClosingGroup(names_[stack_.back().name]) == group) Pop();
    // A tag past the cap is counted by name, so its end tag is used up later without popping an
    // element that really is open.
    if (stack_.size() >= kMaxHtmlNesting) {
      ++skipped_[name];
      return content;
    }
    const Open& parent = Parent();
    stack_.push_back({name, tag.style ? DeclaredSize(*tag.style, parent.size) : parent.size,
                      foreign || tag.name == "svg" || tag.name == "math", parent.hidden || tag.name == "template"});
    ++open_count_[name];
    return content;
  }

  void EndTag(const HtmlTag& tag) override {
    in_head_text_ = false;
    if (tag.name == "body" || tag.name == "html" || tag.name == "head") return;
    const std::uint32_t name = NameId(tag.name);
    // A skipped tag of the same name is closed before an open one, since it was opened later.
    if (skipped_[name] > 0) {
      --skipped_[name];
      EndTextNode();
    } else if (open_count_[name] > 0) {
      EndTextNode();
      while (stack_.back().name != name) Pop();
      Pop();
    } else if (tag.name == "br" || tag.name == "p") {
      EndTextNode();  // an element all the same
    }
  }

  void Text(std::string_view text, bool decode_references) override {
    if (Parent().hidden || in_head_text_) return;
    if (in_head_) {
      if (IsBlank(text)) return;
      LeaveHead();
    }
    // The size is fixed by the first piece of a node: in "<span style=…>a</span>b" the two pieces
    // are split by the end tag anyway.
    if (text_.empty()) text_size_ = Parent().size;
    if (decode_references) {
      text_ += DecodeCharacterReferences(text, false);
    } else {
      text_ += text;
    }
  }

  void Comment() override { EndTextNode(); }

  bool InForeignContent() const override { return !stack_.empty() && stack_.back().foreign; }

 private:
  struct Open {
    std::uint32_t name;
    std::uint32_t size;  // index into sizes_
    bool foreign;
    bool hidden;  // template contents
  };

  void LeaveHead() {
    in_head_ = false;
    body_size_ = base_size_;
  }

  // root_ is rebuilt on each call because body_size_ changes when the head is left or a body tag
  // arrives.
  const Open& Parent() {
    if (!stack_.empty()) return stack_.back();
    root_ = {0, body_size_, false, false};
    return root_;
  }

  std::uint32_t DeclaredSize(std::string_view style, std::uint32_t inherited) {
    std::string size;
    // Every declaration appends a new entry, even for a repeated value, so indices already handed
    // out stay valid.
    if (!re2::RE2::PartialMatch(style, FontSizePattern(), &size)) return inherited;
    sizes_.push_back(std::move(size));
    return static_cast<std::uint32_t>(sizes_.size() - 1);
  }

  std::uint32_t NameId(const std::string& name) {
    // A new name gets the next id, and the counters grow in step with names_, so an id indexes all
    // three vectors.
    auto [it, added] = ids_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
    if (added) {
      names_.push_back(name);
      open_count_.push_back(0);
      skipped_.push_back(0);
    }
    return it->second;
  }

  void Pop() {
    EndTextNode();
    --open_count_[stack_.back().name];
    stack_.pop_back();
  }

  void EndTextNode() {
    if (text_.empty()) return;
    // Text that is only whitespace is dropped, but it still ends the node.
    if (!IsBlank(text_)) lines_.push_back(fmt::format("font-size: {}, text: {}", sizes_[text_size_], text_));
    text_.clear();
  }

  bool in_head_ = true;
  bool in_head_text_ = false;
  std::vector<std::string> sizes_{"default"};
  std::uint32_t base_size_ = 0;
  std::uint32_t body_size_ = 0;
  std::vector<Open> stack_;
  Open root_{};
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::string> names_;
  std::vector<std::uint32_t> open_count_;
  std::vector<std::uint32_t> skipped_;  // start tags past the cap, by name, not yet closed
  std::string text_;
  std::uint32_t text_size_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace

std::vector<std::string> CappedBodyTextLines(std::string_view html) {
  CappedReader reader;
  TokenizeHtml(html, reader);
  return reader.TakeLines();
}

}  // namespace WebLoader
