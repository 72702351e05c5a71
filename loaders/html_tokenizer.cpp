/*
 * Splits an HTML string into tokens in one forward pass and hands them to a sink. Run looks for
 * each '<', flushes the text before it, and picks a reader by the next byte: ReadTag for a letter,
 * the end-tag branch for '/', MarkupDeclaration for '!', and BogusComment for '?'. Each reader
 * returns the offset where scanning resumes, and that offset also starts the next text run. After
 * a start tag, the sink's answer decides whether SkipContent swallows raw text up to the matching
 * end tag. ReadTag refills the single HtmlTag member each time, and the sink receives it by
 * reference.
 */
#include "loaders/html_tokenizer.h"

#include <functional>

namespace WebLoader {

namespace {

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lowers each byte of text from at and compares it with prefix, so prefix must already be
// lowercase: "STYLE" in the page matches "style".
bool StartsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// Hashes the bytes with FNV-1a, optionally lowering each byte first, so attribute names hash alike
// whatever their case.
std::uint64_t Fnv1a(std::string_view bytes, bool lower) {
  std::uint64_t hash = 1469598103934665603ull;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(lower ? AsciiLower(c) : c);
    hash *= 1099511628211ull;
  }
  return hash;
}

class Tokenizer {
 public:
  Tokenizer(std::string_view html, HtmlTokenSink& sink) : html_(html), sink_(sink) {}

  // For "<b>x</b>", the start tag ends at 3 and kData resumes there. The '<' at 4 then flushes "x"
  // (3..4), and the end tag is read from 6 up to 8.
  void Run() {
    std::size_t text_start = 0;
    std::size_t i = 0;
    // Stopped is checked once per markup step, so a sink can end the walk between two tokens.
    while (i < html_.size() && !sink_.Stopped()) {
      std::size_t lt = html_.find('<', i);
      if (lt == std::string_view::npos) break;
      std::size_t next = lt + 1;
      const char c = next < html_.size() ? html_[next] : '\0';
      std::size_t end = std::string_view::npos;  // where the markup ends, if it is markup
      if (next >= html_.size()) {
        break;  // a lone '<' at the end is text
      } else if (IsAsciiAlpha(c)) {
        FlushText(text_start, lt);
        end = ReadTag(next, /*end_tag=*/false);
        if (end == std::string_view::npos) return;  // cut off: dropped with the rest
        text_start = i = end;
        // The sink picks the content mode before anything after the tag is read, and SkipContent
        // returns where markup resumes.
        if (!tag_.end) i = text_start = SkipContent(sink_.StartTag(tag_), end);
        continue;
      } else if (c == '/') {
        const char d = next + 1 < html_.size() ? html_[next + 1] : '\0';
        if (next + 1 >= html_.size()) break;  // "</" at the end is text
        FlushText(text_start, lt);
        if (IsAsciiAlpha(d)) {
          end = ReadTag(next + 1, /*end_tag=*/true);
          if (end == std::string_view::npos) return;
          sink_.EndTag(tag_);
        } else if (d == '>') {
          end = next + 2;  // "</>" is dropped
        } else {
          // "</" followed by anything but a letter or '>' becomes a bogus comment that runs to the
          // next '>'.
          end = BogusComment(next + 1);
        }
        text_start = i = end;
        continue;
      } else if (c == '!') {
        FlushText(text_start, lt);
        text_start = i = MarkupDeclaration(next + 1);
        continue;
      } else if (c == '?') {
        FlushText(text_start, lt);
        text_start = i = BogusComment(next);
        continue;
      }
      // text_start stays where it is, so this '<' joins the pending text run.
      i = next;  // '<' followed by anything else is text
    }
    FlushText(text_start, html_.size());
  }

 private:
  void FlushText(std::size_t from, std::size_t to) {
    // Text in the data state always asks the sink to decode character references.
    if (to > from) sink_.Text(html_.substr(from, to - from), true);
  }

  // Reads a tag whose name starts at `at`; returns the offset after its '>'.
  std::size_t ReadTag(std::size_t at, bool end_tag) {
    // Every field is reset here, because tag_ still holds the previous tag's values.
    tag_.end = end_tag;
    tag_.name.clear();
    tag_.self_closing = false;
    tag_.attribute_count = 0;
    tag_.style.reset();
    tag_.attribute_signature = 0;
    std::size_t i = at;
    while (i < html_.size() && !IsHtmlSpace(html_[i]) && html_[i] != '/' && html_[i] != '>') {
      tag_.name += AsciiLower(html_[i]);
      ++i;
    }
    while (true) {
      // Stray slashes are skipped like spaces, and only a '/' directly before '>' makes the tag
      // self-closing, so "<br/ >" is not self-closing.
      while (i < html_.size() && (IsHtmlSpace(html_[i]) || html_[i] == '/')) {
        if (html_[i] == '/' && i + 1 < html_.size() && html_[i + 1] == '>') {
          tag_.self_closing = true;
          return i + 2;
        }
        ++i;
      }
      // Reaching the end inside a tag yields npos, which Run treats as a cut-off tag.
      if (i >= html_.size()) return std::string_view::npos;
      if (html_[i] == '>') return i + 1;
      // An attribute name runs to a space, '/', '>' or '=' (a leading '=' belongs to it).
      const std::size_t name_start = i++;
      while (i < html_.size() && !IsHtmlSpace(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=') ++i;
      const std::string_view name = html_.substr(name_start, i - name_start);
      while (i < html_.size() && IsHtmlSpace(html_[i])) ++i;
      std::string_view value;
      if (i < html_.size() && html_[i] == '=') {
        ++i;
        while (i < html_.size() && IsHtmlSpace(html_[i])) ++i;
        // A value cut off by the end of the page, or an opening quote without a closing match,
        // also drops the whole tag.
        if (i >= html_.size()) return std::string_view::npos;
        if (html_[i] == '"' || html_[i] == '\'') {
          const std::size_t close = html_.find(html_[i], i + 1);
          if (close == std::string_view::npos) return std::string_view::npos;
          value = html_.substr(i + 1, close - i - 1);
          i = close + 1;
        } else if (html_[i] != '>') {
          const std::size_t value_start = i;
          while (i < html_.size() && !IsHtmlSpace(html_[i]) && html_[i] != '>') ++i;
          value = html_.substr(value_start, i - value_start);
        }
      }
      ++tag_.attribute_count;
      const std::uint64_t name_hash = Fnv1a(name, true);
      // Addition makes the signature independent of order: a=1 b=2 and b=2 a=1 give the same sum,
      // wrapping modulo 2^64. A duplicate attribute adds its term a second time.
      tag_.attribute_signature += name_hash * 31 + Fnv1a(value, false);
      // Only the first style attribute counts. Its value is a view into html_, so it is valid only
      // as long as the page text is.
      if (!tag_.style && name.size() == 5 && StartsWithIgnoringCase(name, 0, "style")) tag_.style = value;
    }
  }

  // Skips the text of an RCDATA, raw text or plain text element; returns where markup resumes.
  std::size_t SkipContent(HtmlContent content, std::size_t at) {
    if (content == HtmlContent::kData) return at;
    if (content == HtmlContent::kPlainText) {
      if (at < html_.size()) sink_.Text(html_.substr(at), false);
      return html_.size();
    }
    const std::string name = tag_.name;
    std::size_t i = at;
    while (true) {
      // In "<script>a</scripts></script>", the first "</" is followed by "scripts". The extra 's'
      // after the name is not a delimiter, so the search continues and stops at the real end tag.
      std::size_t close = html_.find("</", i);
      if (close == std::string_view::npos) {
        // With no matching end tag, everything after the start tag is passed as one text run.
        if (at < html_.size()) sink_.Text(html_.substr(at), content == HtmlContent::kRcdata);
        return html_.size();
      }
      const std::size_t after = close + 2 + name.size();
      if (StartsWithIgnoringCase(html_, close + 2, name) &&
          (after >= html_.size() || IsHtmlSpace(html_[after]) || html_[after] == '/' || html_[after] == '>')) {
        if (close > at) sink_.Text(html_.substr(at, close - at), content == HtmlContent::kRcdata);
        return close;  // the end tag is read as markup
      }
      i = close + 2;
    }
  }

  // After "<!": comments, document types, CDATA, bogus comments.
  std::size_t MarkupDeclaration(std::size_t at) {
    // Comment is reported as soon as "<!--" is seen, exactly once per comment.
    if (html_.substr(at, 2) == "--") {
      sink_.Comment();
      std::size_t i = at + 2;
      // "<!-->" and "<!--->" close the comment at once.
      if (html_.substr(i, 1) == ">") return i + 1;
      if (html_.substr(i, 2) == "->") return i + 2;
      while (true) {
        std::size_t dashes = html_.find("--", i);
        // An unclosed comment runs to the end of the page.
        if (dashes == std::string_view::npos) return html_.size();
        if (html_.substr(dashes + 2, 1) == ">") return dashes + 3;
        if (html_.substr(dashes + 2, 2) == "!>") return dashes + 4;
        // Resuming one byte past the first dash lets "--->" close: in "x--->", the first "--" is
        // followed by '-', and the next one by '>'.
        i = dashes + 1;
      }
    }
    // The CDATA marker is matched case-sensitively and only in foreign content. Elsewhere it falls
    // through to a bogus comment.
    if (html_.substr(at, 7) == "[CDATA[" && sink_.InForeignContent()) {
      sink_.Comment();  // a CDATA node of its own, not text of the tree
      std::size_t close = html_.find("]]>", at + 7);
      return close == std::string_view::npos ? html_.size() : close + 3;
    }
    return BogusComment(at);  // document types end the same way
  }

  // A bogus comment ends at the first '>', or at the end of the page if there is none.
  std::size_t BogusComment(std::size_t at) {
    sink_.Comment();
    std::size_t close = html_.find('>', at);
    return close == std::string_view::npos ? html_.size() : close + 1;
  }

  // This is a view into the caller's page; the Tokenizer neither owns nor copies the text.
  std::string_view html_;
  HtmlTokenSink& sink_;
  HtmlTag tag_;
};

}  // namespace

// A fresh Tokenizer is made for each call, so no state carries over between pages.
void TokenizeHtml(std::string_view html, HtmlTokenSink& sink) { Tokenizer(html, sink).Run(); }

}  // namespace WebLoader
