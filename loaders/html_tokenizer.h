#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace WebLoader {

// One start or end tag as the HTML tokenizer sees it. Reused from tag to tag:
// a sink copies what it keeps.
struct HtmlTag {
  bool end = false;
  std::string name;  // ASCII letters lowered, as the tree builder compares them
  bool self_closing = false;
  std::size_t attribute_count = 0;  // duplicates included: each costs the parser a comparison
  std::optional<std::string_view> style;  // raw value of the first "style" attribute
  std::uint64_t attribute_signature = 0;  // equal for tags with equal attributes, whatever their order
};

// How the tokenizer reads what follows a start tag.
enum class HtmlContent {
  kData,       // markup and character references
  kRcdata,     // character references only, up to the matching end tag (title, textarea)
  kRawText,    // nothing but text, up to the matching end tag (style, script, xmp, ...)
  kPlainText,  // nothing but text, to the end of the page
};

// Receives the tokens of a page in order.
class HtmlTokenSink {
 public:
  virtual ~HtmlTokenSink() = default;
  // Returns how to read what follows the tag.
  virtual HtmlContent StartTag(const HtmlTag& tag) = 0;
  virtual void EndTag(const HtmlTag& tag) = 0;
  // A run of characters between two other tokens. Character references are
  // still encoded when decode_references is true (data and RCDATA text).
  virtual void Text(std::string_view text, bool decode_references) = 0;
  // Comments, bogus comments, document types and CDATA sections: nodes that
  // are not text, each separating the text nodes around it.
  virtual void Comment() = 0;
  // CDATA sections exist only in SVG and MathML content; elsewhere
  // "<![CDATA[" opens a bogus comment.
  virtual bool InForeignContent() const = 0;
  // Lets the sink stop the walk early.
  virtual bool Stopped() const { return false; }
};

// Splits html into tokens the way an HTML5 tokenizer does, in one linear
// pass: tags with their attributes, comments, document types, CDATA
// sections and text, switching to RCDATA, raw text or plain text where the sink says so.
// Attribute values and text keep their character references (see
// DecodeCharacterReferences). A tag cut off by the end of the page is
// dropped, as parsers do.
void TokenizeHtml(std::string_view html, HtmlTokenSink& sink);

}  // namespace WebLoader
