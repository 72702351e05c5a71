/*
 * Estimates, without building a tree, how much work an HTML5 tree builder would do on a page and
 * whether its nesting stays in bounds. TokenizeHtml feeds tokens into TreeBuilderModel, which
 * keeps only the stack of open elements, the list of active formatting elements and an insertion
 * mode. For each scan the real algorithm would make, the model adds a nanosecond estimate to a
 * running total. A start tag's return value tells the tokenizer how to read what follows it, and
 * InForeignContent and Stopped are offered through the same sink. HtmlParseStaysWithin reports
 * whether the total and the depth stayed within the limits.
 */
#include "loaders/html_parse_cost.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "loaders/html_tokenizer.h"

namespace WebLoader {

namespace {

// Nanoseconds per unit of the parser's work, measured with gumbo on this
// kind of machine (nested <div>, text under a deep <b>, 200,000 attributes,
// formatting elements rebuilt after every </p>).
constexpr double kScopeScanNs = 4.0;        // one stack entry looked at by a scope check
constexpr double kOpenCheckNs = 0.4;        // one stack entry compared in an "is it open" search
constexpr double kAttributePairNs = 5.5;    // one attribute compared with an earlier one
constexpr double kCloneNs = 1000.0;         // one formatting element rebuilt
constexpr double kFormattingEntryNs = 2.0;  // one formatting-list entry looked at

// Elements of different namespaces share name ids; flags are kept per namespace, so an SVG "title"
// gets the kSvgNames flags and an HTML "title" the kHtmlNames ones.
enum Namespace : std::uint8_t { kHtml, kSvg, kMathMl };

// A name's flags are an OR of these bits; a name missing from a namespace's table has flags 0
// there and is an ordinary element.
enum Flag : std::uint32_t {
  kSpecial = 1u << 0,
  kFormatting = 1u << 1,
  kScopeBoundary = 1u << 2,  // ends "in scope" searches of every kind
  kImpliedEnd = 1u << 3,     // closed by "generate implied end tags"
  kVoid = 1u << 4,
  kClosesP = 1u << 5,        // a start tag that first closes an open <p>
  kHeading = 1u << 6,
  kTableScope = 1u << 7,     // html, table, template
  kListScope = 1u << 8,      // ol, ul
  kButtonScope = 1u << 9,    // button
  kHtmlIntegration = 1u << 10,
  kMathTextIntegration = 1u << 11,
  kBreaksOutOfForeign = 1u << 12,
  kTableSection = 1u << 13,  // tbody, thead, tfoot
};

struct NameInfo {
  std::string_view name;
  std::uint32_t flags;
};

// Special block elements whose start tag first closes an open p.
constexpr std::uint32_t kSpecialBlock = kSpecial | kClosesP;
// LookUp scans this table linearly, so order does not matter, but the first entry with a name
// wins.
constexpr NameInfo kHtmlNames[] = {
    {"a", kFormatting}, {"address", kSpecialBlock}, {"applet", kSpecial | kScopeBoundary},
    {"area", kSpecial | kVoid}, {"article", kSpecialBlock}, {"aside", kSpecialBlock},
    {"b", kFormatting | kBreaksOutOfForeign}, {"base", kSpecial | kVoid}, {"basefont", kSpecial | kVoid},
    {"bgsound", kSpecial | kVoid}, {"big", kFormatting | kBreaksOutOfForeign},
    {"blockquote", kSpecialBlock | kBreaksOutOfForeign}, {"body", kSpecial | kBreaksOutOfForeign},
    {"br", kSpecial | kVoid | kBreaksOutOfForeign}, {"button", kSpecial | kButtonScope},
    {"caption", kSpecial | kScopeBoundary}, {"center", kSpecialBlock | kBreaksOutOfForeign},
    {"code", kFormatting | kBreaksOutOfForeign}, {"col", kSpecial | kVoid}, {"colgroup", kSpecial},
    {"dd", kSpecial | kImpliedEnd | kBreaksOutOfForeign}, {"details", kSpecialBlock},
    {"dir", kSpecialBlock}, {"div", kSpecialBlock | kBreaksOutOfForeign},
    {"dl", kSpecialBlock | kBreaksOutOfForeign}, {"dt", kSpecial | kImpliedEnd | kBreaksOutOfForeign},
    {"em", kFormatting | kBreaksOutOfForeign}, {"embed", kSpecial | kVoid | kBreaksOutOfForeign},
    {"fieldset", kSpecialBlock}, {"figcaption", kSpecialBlock}, {"figure", kSpecialBlock},
    {"font", kFormatting}, {"footer", kSpecialBlock}, {"form", kSpecial}, {"frame", kSpecial | kVoid},
    {"frameset", kSpecial}, {"h1", kSpecialBlock | kHeading | kBreaksOutOfForeign},
    {"h2", kSpecialBlock | kHeading | kBreaksOutOfForeign}, {"h3", kSpecialBlock | kHeading | kBreaksOutOfForeign},
    {"h4", kSpecialBlock | kHeading | kBreaksOutOfForeign}, {"h5", kSpecialBlock | kHeading | kBreaksOutOfForeign},
    {"h6", kSpecialBlock | kHeading | kBreaksOutOfForeign}, {"head", kSpecial | kBreaksOutOfForeign},
    {"header", kSpecialBlock}, {"hgroup", kSpecialBlock}, {"hr", kSpecial | kVoid | kBreaksOutOfForeign},
    {"html", kSpecial | kScopeBoundary | kTableScope}, {"i", kFormatting | kBreaksOutOfForeign},
    {"iframe", kSpecial}, {"image", kVoid}, {"img", kSpecial | kVoid | kBreaksOutOfForeign},
    {"input", kSpecial | kVoid}, {"keygen", kSpecial | kVoid}, {"li", kSpecial | kImpliedEnd | kBreaksOutOfForeign},
    {"link", kSpecial | kVoid}, {"listing", kSpecialBlock | kBreaksOutOfForeign}, {"main", kSpecialBlock},
    {"marquee", kSpecial | kScopeBoundary}, {"menu", kSpecialBlock | kBreaksOutOfForeign},
    {"meta", kSpecial | kVoid | kBreaksOutOfForeign}, 
    {"menuitem", kSpecial | kVoid},  // void in the HTML gumbo follows
    {"nav", kSpecialBlock}, {"nobr", kFormatting | kBreaksOutOfForeign},
    {"noembed", kSpecial}, {"noframes", kSpecial}, {"noscript", kSpecial}, {"object", kSpecial | kScopeBoundary},
    {"ol", kSpecialBlock | kListScope | kBreaksOutOfForeign}, {"optgroup", kImpliedEnd}, {"option", kImpliedEnd},
    {"p", kSpecialBlock | kImpliedEnd | kBreaksOutOfForeign}, {"param", kSpecial | kVoid}, {"plaintext", kSpecialBlock},
    {"pre", kSpecialBlock | kBreaksOutOfForeign}, {"rb", kImpliedEnd}, {"rp", kImpliedEnd}, {"rt", kImpliedEnd},
    {"rtc", kImpliedEnd}, {"ruby", kBreaksOutOfForeign}, {"s", kFormatting | kBreaksOutOfForeign},
    {"script", kSpecial}, {"section", kSpecialBlock}, {"select", kSpecial},
    {"small", kFormatting | kBreaksOutOfForeign}, {"source", kSpecial | kVoid}, {"span", kBreaksOutOfForeign},
    {"strike", kFormatting | kBreaksOutOfForeign}, {"strong", kFormatting | kBreaksOutOfForeign},
    {"style", kSpecial}, {"sub", kBreaksOutOfForeign}, {"summary", kSpecialBlock}, {"sup", kBreaksOutOfForeign},
    {"table", kSpecial | kScopeBoundary | kTableScope | kBreaksOutOfForeign}, {"tbody", kSpecial | kTableSection},
    {"td", kSpecial | kScopeBoundary}, {"template", kSpecial | kScopeBoundary | kTableScope},
    {"textarea", kSpecial}, {"tfoot", kSpecial | kTableSection}, {"th", kSpecial | kScopeBoundary},
    {"thead", kSpecial | kTableSection}, {"title", kSpecial}, {"tr", kSpecial}, {"track", kSpecial | kVoid},
    {"tt", kFormatting | kBreaksOutOfForeign}, {"u", kFormatting | kBreaksOutOfForeign},
    {"ul", kSpecialBlock | kListScope | kBreaksOutOfForeign}, {"var", kBreaksOutOfForeign},
    {"wbr", kSpecial | kVoid}, {"xmp", kSpecial},
};

// Integration points and annotation-xml are special and end every kind of scope search, like the
// HTML elements marked kScopeBoundary.
constexpr std::uint32_t kForeignBoundary = kSpecial | kScopeBoundary;
constexpr NameInfo kSvgNames[] = {
    {"foreignobject", kForeignBoundary | kHtmlIntegration}, {"desc", kForeignBoundary | kHtmlIntegration},
    {"title", kForeignBoundary | kHtmlIntegration}};
constexpr NameInfo kMathNames[] = {
    {"mi", kForeignBoundary | kMathTextIntegration}, {"mo", kForeignBoundary | kMathTextIntegration},
    {"mn", kForeignBoundary | kMathTextIntegration}, {"ms", kForeignBoundary | kMathTextIntegration},
    {"mtext", kForeignBoundary | kMathTextIntegration}, {"annotation-xml", kForeignBoundary}};

// Returns the flags of the first entry named exactly `name`, or 0. Names::Id calls it once per
// newly interned name, so the scan costs once per distinct name, not once per tag.
std::uint32_t LookUp(std::string_view name, const NameInfo* begin, const NameInfo* end) {
  for (const NameInfo* info = begin; info != end; ++info) {
    if (info->name == name) return info->flags;
  }
  return 0;
}

// Names the model asks about, interned first so that their numbers are known.
enum KnownTag : std::uint32_t {
  kATag,
  kAddressTag,
  kAnnotationXmlTag,
  kAppletTag,
  kBaseTag,
  kBasefontTag,
  kBgsoundTag,
  kBodyTag,
  kBrTag,
  kButtonTag,
  kCaptionTag,
  kColTag,
  kColgroupTag,
  kDdTag,
  kDivTag,
  kDtTag,
  kFontTag,
  kFormTag,
  kFrameTag,
  kFramesetTag,
  kHeadTag,
  kHrTag,
  kHtmlTag,
  kIframeTag,
  kImageTag,
  kImgTag,
  kInputTag,
  kIsindexTag,
  kKeygenTag,
  kLiTag,
  kLinkTag,
  kListingTag,
  kMalignmarkTag,
  kMarqueeTag,
  kMathTag,
  kMetaTag,
  kMglyphTag,
  kNobrTag,
  kNoembedTag,
  kNoframesTag,
  kObjectTag,
  kOptgroupTag,
  kOptionTag,
  kPTag,
  kPlaintextTag,
  kPreTag,
  kRbTag,
  kRpTag,
  kRtTag,
  kRtcTag,
  kRubyTag,
  kScriptTag,
  kSelectTag,
  kStyleTag,
  kSvgTag,
  kTableTag,
  kTbodyTag,
  kTdTag,
  kTemplateTag,
  kTextareaTag,
  kTfootTag,
  kThTag,
  kTheadTag,
  kTitleTag,
  kTrTag,
  kXmpTag,
  kKnownTagCount
};
// Must stay entry for entry in the order of KnownTag; a name added to one list only would shift
// every later id.
constexpr std::string_view kKnownTagNames[] = {
    "a",
    "address",
    "annotation-xml",
    "applet",
    "base",
    "basefont",
    "bgsound",
    "body",
    "br",
    "button",
    "caption",
    "col",
    "colgroup",
    "dd",
    "div",
    "dt",
    "font",
    "form",
    "frame",
    "frameset",
    "head",
    "hr",
    "html",
    "iframe",
    "image",
    "img",
    "input",
    "isindex",
    "keygen",
    "li",
    "link",
    "listing",
    "malignmark",
    "marquee",
    "math",
    "meta",
    "mglyph",
    "nobr",
    "noembed",
    "noframes",
    "object",
    "optgroup",
    "option",
    "p",
    "plaintext",
    "pre",
    "rb",
    "rp",
    "rt",
    "rtc",
    "ruby",
    "script",
    "select",
    "style",
    "svg",
    "table",
    "tbody",
    "td",
    "template",
    "textarea",
    "tfoot",
    "th",
    "thead",
    "title",
    "tr",
    "xmp",
};

// The model starts in kBody. Both select modes share StartInSelect and EndInSelect, and ResetMode
// picks a mode from the stack.
enum class Mode { kBody, kTable, kTableBody, kRow, kCell, kCaption, kColumnGroup, kSelect, kSelectInTable };

// Interned names: every tag name a page uses gets a small number.
class Names {
 public:
  // try_emplace proposes the current count of names as the new id, so ids are dense from 0 and the
  // three flag vectors stay as long as the map, indexed by id. A repeated name returns its old id
  // and no table is searched again.
  std::uint32_t Id(const std::string& name) {
    auto [it, added] = ids_.try_emplace(name, static_cast<std::uint32_t>(html_flags_.size()));
    if (added) {
      html_flags_.push_back(LookUp(name, std::begin(kHtmlNames), std::end(kHtmlNames)));
      svg_flags_.push_back(LookUp(name, std::begin(kSvgNames), std::end(kSvgNames)));
      math_flags_.push_back(LookUp(name, std::begin(kMathNames), std::end(kMathNames)));
    }
    return it->second;
  }
  // id must come from Id on this object; it is not range-checked.
  std::uint32_t Flags(std::uint32_t id, Namespace ns) const {
    return ns == kHtml ? html_flags_[id] : ns == kSvg ? svg_flags_[id] : math_flags_[id];
  }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::uint32_t> html_flags_, svg_flags_, math_flags_;
};

// A reduced tree builder that adds up cost instead of building nodes. html and body always stay at
// the bottom of stack_. Each pushed element gets a fresh id whose open or closed state lives in
// open_, so formatting entries can still refer to elements that have left the stack.
class TreeBuilderModel : public HtmlTokenSink {
 public:
  // Known names are interned first so that their ids match KnownTag. html and body are pushed as
  // the two permanent bottom entries, which Pop and every popping loop leave in place.
  explicit TreeBuilderModel(const HtmlParseLimits& limits) : limits_(limits) {
    for (std::string_view n : kKnownTagNames) names_.Id(std::string(n));
    Push(kHtmlTag, kHtml);
    Push(kBodyTag, kHtml);
  }

  // cost_ns_ only grows and too_deep_ is never cleared, so once this turns false it stays false
  // for the rest of the page.
  bool WithinLimits() const { return !Stopped(); }

  // Comparing each attribute with every earlier one costs n(n-1)/2 pairs: 200,000 attributes make
  // about 2.0e10 pairs, 1.1e11 ns at 5.5 ns each. token_ and token_name_ hold the tag for the mode
  // handlers during this call.
  HtmlContent StartTag(const HtmlTag& tag) override {
    const double n = static_cast<double>(tag.attribute_count);
    Charge(kAttributePairNs * n * (n - 1) / 2);
    token_name_ = Id(tag.name);
    token_ = &tag;
    HtmlContent content = HtmlContent::kData;
    // A handler sets reprocess_ when the token must be seen again in the mode it just switched to;
    // a token still asking after the eighth pass is dropped.
    for (int guard = 0; guard < 8 && !Stopped(); ++guard) {  // reprocessing is bounded
      reprocess_ = false;
      content = ForeignToken() ? ForeignStart() : StartInMode();
      if (!reprocess_) break;
    }
    return content;
  }

  // End tags are charged for their attributes the same way and then go to the foreign or the mode
  // rules, under the same bound on passes.
  void EndTag(const HtmlTag& tag) override {
    const double n = static_cast<double>(tag.attribute_count);
    Charge(kAttributePairNs * n * (n - 1) / 2);
    token_name_ = Id(tag.name);
    token_ = &tag;
    for (int guard = 0; guard < 8 && !Stopped(); ++guard) {
      reprocess_ = false;
      if (ForeignToken()) {
        ForeignEnd();
      } else {
        EndInMode();
      }
      if (!reprocess_) break;
    }
  }

  void Text(std::string_view text, bool /*decode_references*/) override {
    // Text in SVG or MathML outside an integration point, and text in a select, cost nothing here.
    // Otherwise the formatting elements are rebuilt first, so the charge below measures the last
    // entry's element where it now stands.
    if (ForeignTextContext() || mode_ == Mode::kSelect || mode_ == Mode::kSelectInTable) return;
    // Each character first checks whether the last formatting element is
    // still open, searching the stack from its bottom.
    Reconstruct();
    if (!formatting_.empty() && !formatting_.back().marker) {
      // Charged per character: 1,000 characters whose last formatting element sits at stack index
      // 9 cost 1,000 × 10 × 0.4 = 4,000 ns.
      Charge(kOpenCheckNs * static_cast<double>(text.size()) * static_cast<double>(StackIndex(formatting_.back().element) + 1));
    }
  }

  void Comment() override {}

  // Whether the current node is SVG or MathML, offered to the tokenizer through the sink.
  bool InForeignContent() const override { return Current().ns != kHtml; }

  // Either limit ends the model: the budget in nanoseconds or the nesting depth Push checks.
  bool Stopped() const override { return cost_ns_ > limits_.budget_ns || too_deep_; }

 private:
  // name is the interned id and flags are copied from Names for ns at push time. id is the push
  // number that indexes open_ and ties formatting entries to this element.
  struct Element {
    std::uint32_t name;
    Namespace ns;
    std::uint32_t flags;
    std::uint32_t id;
  };
  // A marker has marker set and zeros elsewhere. In any other entry, element is the id of the
  // element it refers to, and name, signature and attributes decide in AddFormatting whether two
  // entries are identical.
  struct FormattingEntry {
    bool marker;
    std::uint32_t element;
    std::uint32_t name;
    std::uint64_t signature;
    std::size_t attributes;
  };

  std::uint32_t Id(const std::string& name) { return names_.Id(name); }
  void Charge(double ns) { cost_ns_ += ns; }
  const Element& Current() const { return stack_.back(); }
  // Only HTML elements match, so an SVG element with the same name id never counts.
  bool Is(const Element& e, std::uint32_t name) const { return e.ns == kHtml && e.name == name; }
  bool TokenIs(std::uint32_t name) const { return token_name_ == name; }
  // Always the token name's HTML flags, whatever the current node's namespace.
  std::uint32_t TokenFlags() const { return names_.Flags(token_name_, kHtml); }

  // --- stack --------------------------------------------------------------

  void Push(std::uint32_t name, Namespace ns) {
    // The new id equals open_.size() before the push, keeping open_ indexed by id.
    const std::uint32_t id = next_id_++;
    stack_.push_back({name, ns, names_.Flags(name, ns), id});
    open_.push_back(true);
    // The limit counts entries above html and body: with max_nesting 100, the 103rd entry sets
    // too_deep_.
    if (stack_.size() > limits_.max_nesting + 2) too_deep_ = true;  // html and body below
  }
  void Pop() {
    // On a stack of only html and body this does nothing, which lets every popping loop stop
    // there; the popped element's id is marked closed but stays in open_.
    if (stack_.size() <= 2) return;  // html and body stay
    open_[stack_.back().id] = false;
    stack_.pop_back();
  }
  // Linear search from the bottom; stack_.size() means the element is not on the stack, which
  // callers test with >=.
  std::size_t StackIndex(std::uint32_t element) {
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      if (stack_[i].id == element) return i;
    }
    return stack_.size();
  }
  // Pops up to and including the nearest HTML element named `name`.
  void PopUntil(std::uint32_t name) {
    // When no such element is open, everything above html and body is popped.
    while (stack_.size() > 2) {
      const bool match = Current().ns == kHtml && Current().name == name;
      Pop();
      if (match) return;
    }
  }
  // Like PopUntil, but it matches the first HTML element carrying any bit of flag, and it also
  // pops down to body when none matches.
  void PopUntilFlag(std::uint32_t flag) {
    while (stack_.size() > 2) {
      const bool match = Current().ns == kHtml && (Current().flags & flag);
      Pop();
      if (match) return;
    }
  }
  // UINT32_MAX is no interned id, so by default every kImpliedEnd element on top is popped; with
  // except given, popping stops at that name.
  void GenerateImpliedEndTags(std::uint32_t except = UINT32_MAX) {
    while (stack_.size() > 2 && Current().ns == kHtml && (Current().flags & kImpliedEnd) && Current().name != except) {
      Pop();
    }
  }

  enum class Scope { kDefault, kListItem, kButton, kTable, kSelect };
  // kSelect is inverted: every element except an HTML optgroup or option ends a select-scope
  // search. kTable ends only at HTML html, table or template, while list-item and button scope add
  // their own bits to kScopeBoundary.
  bool IsScopeEnd(const Element& e, Scope scope) {
    switch (scope) {
      case Scope::kDefault: return e.flags & kScopeBoundary;
      case Scope::kListItem: return (e.flags & kScopeBoundary) || (e.ns == kHtml && (e.flags & kListScope));
      case Scope::kButton: return (e.flags & kScopeBoundary) || (e.ns == kHtml && (e.flags & kButtonScope));
      case Scope::kTable: return e.ns == kHtml && (e.flags & kTableScope);
      case Scope::kSelect: return !(e.ns == kHtml && (e.name == kOptgroupTag || e.name == kOptionTag));
    }
    return true;
  }
  // Index of the nearest HTML element matching `match` in scope, or -1.
  template <typename Match>
  long FindInScope(Match match, Scope scope) {
    for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
      Charge(kScopeScanNs);
      const Element& e = stack_[i];
      if (e.ns == kHtml && match(e)) return i;
      if (IsScopeEnd(e, scope)) return -1;
    }
    return -1;
  }
  bool InScope(std::uint32_t name, Scope scope = Scope::kDefault) {
    return FindInScope([name](const Element& e) { return e.name == name; }, scope) >= 0;
  }

  // The p rule shared by many start tags: an open p in button scope is closed, after implied end
  // tags other than p.
  void ClosePIfInButtonScope() {
    if (!InScope(kPTag, Scope::kButton)) return;
    GenerateImpliedEndTags(kPTag);
    PopUntil(kPTag);
  }

  // --- list of active formatting elements ----------------------------------

  void PushMarker() { formatting_.push_back({true, 0, 0, 0, 0}); }
  // Removes entries up to and including the last marker, or every entry when there is no marker.
  void ClearToLastMarker() {
    while (!formatting_.empty()) {
      const bool marker = formatting_.back().marker;
      formatting_.pop_back();
      if (marker) return;
    }
  }
  // Must run after the element is pushed, since the entry records Current().id. Each entry looked
  // at costs in proportion to the attribute count, so with 2 attributes each costs 6 ns. With
  // three identical entries already after the marker, the oldest goes, so the push leaves three.
  void AddFormatting(const HtmlTag& tag) {
    // At most three identical entries after the last marker: the oldest goes.
    long same = 0, oldest = -1;
    for (long i = static_cast<long>(formatting_.size()) - 1; i >= 0 && !formatting_[i].marker; --i) {
      Charge(kFormattingEntryNs * (1 + static_cast<double>(tag.attribute_count)));
      const FormattingEntry& f = formatting_[i];
      if (f.name == token_name_ && f.signature == tag.attribute_signature && f.attributes == tag.attribute_count) {
        ++same;
        oldest = i;
      }
    }
    if (same >= 3) formatting_.erase(formatting_.begin() + oldest);
    formatting_.push_back({false, Current().id, token_name_, tag.attribute_signature, tag.attribute_count});
  }
  // Charged as a search from the stack's bottom to the element, so an element missing from the
  // stack costs size + 1 comparisons. An id never pushed counts as closed.
  bool IsOpen(std::uint32_t element) {
    Charge(kOpenCheckNs * static_cast<double>(StackIndex(element) + 1));
    return element < open_.size() && open_[element];
  }
  // Finds the earliest entry after the last marker that is closed and has only closed entries
  // after it. It then reopens that entry and every later one in order, each as a new push whose id
  // replaces the entry's element. For entries [marker, b open, i closed, u closed], i and then u
  // are reopened. Stopping midway leaves later entries on closed elements.
  void Reconstruct() {
    if (formatting_.empty() || formatting_.back().marker || IsOpen(formatting_.back().element)) return;
    std::size_t i = formatting_.size() - 1;
    while (i > 0) {
      Charge(kFormattingEntryNs);
      const FormattingEntry& before = formatting_[i - 1];
      if (before.marker || IsOpen(before.element)) break;
      --i;
    }
    for (; i < formatting_.size() && !Stopped(); ++i) {
      Charge(kCloneNs + kFormattingEntryNs * static_cast<double>(formatting_[i].attributes));
      Push(formatting_[i].name, kHtml);
      formatting_[i].element = Current().id;
    }
  }
  // Searches from the end and stops at the first marker; -1 when no entry is found.
  long FormattingIndexAfterMarker(std::uint32_t name) {
    for (long i = static_cast<long>(formatting_.size()) - 1; i >= 0; --i) {
      Charge(kFormattingEntryNs);
      if (formatting_[i].marker) return -1;
      if (formatting_[i].name == name) return i;
    }
    return -1;
  }

  // The adoption agency: closes a formatting element that other elements
  // were opened inside, rebuilding it below the first block among them.
  void AdoptionAgency(std::uint32_t name) {
    // A current node of this name that is not the element of its formatting entry is simply
    // popped.
    if (Current().ns == kHtml && Current().name == name) {
      long entry = FormattingIndexAfterMarker(name);
      if (entry < 0 || formatting_[entry].element != Current().id) {
        Pop();
        return;
      }
    }
    // Each round either returns or moves the formatting element above a block and tries again, for
    // at most eight rounds.
    for (int outer = 0; outer < 8 && !Stopped(); ++outer) {
      const long entry = FormattingIndexAfterMarker(name);
      if (entry < 0) {
        AnyOtherEndTag(name);
        return;
      }
      const std::uint32_t element = formatting_[entry].element;
      const std::size_t at = StackIndex(element);
      // Charged for the whole stack, the cost of locating the element on it.
      Charge(kOpenCheckNs * static_cast<double>(stack_.size()));
      if (at >= stack_.size()) {
        formatting_.erase(formatting_.begin() + entry);
        return;
      }
      // A formatting element on the stack but out of scope leaves everything as it is.
      if (FindInScope([element](const Element& e) { return e.id == element; }, Scope::kDefault) < 0) return;
      // The block is the lowest special element above the formatting element.
      std::size_t block = at + 1;
      while (block < stack_.size() && !(stack_[block].flags & kSpecial)) {
        Charge(kScopeScanNs);
        ++block;
      }
      // With no block, the formatting element and everything above it close and its entry goes.
      if (block >= stack_.size()) {
        while (stack_.size() > at) Pop();
        formatting_.erase(formatting_.begin() + entry);
        return;
      }
      // Between the formatting element and the block, elements that are not
      // formatting entries leave the stack (at most three entries stay);
      // the formatting element is rebuilt just above the block.
      std::vector<Element> kept;
      int entries_kept = 0;
      for (std::size_t i = block - 1; i > at; --i) {
        Charge(kScopeScanNs + kFormattingEntryNs * static_cast<double>(formatting_.size() - entry));
        bool in_list = false;
        for (std::size_t f = entry + 1; f < formatting_.size(); ++f) {
          if (!formatting_[f].marker && formatting_[f].element == stack_[i].id) in_list = true;
        }
        if (in_list && entries_kept < 3) {
          ++entries_kept;
          kept.push_back(stack_[i]);
        } else {
          open_[stack_[i].id] = false;
        }
      }
      // Worked through: for stack [html, body, b, div, i] and </b>, at is 2 and block is 3. The b
      // closes and the stack becomes [html, body, div, b', i], where b' is a new element the entry
      // now names. The next round finds no block above b', so b' and i are popped.
      std::vector<Element> above(stack_.begin() + block, stack_.end());
      open_[element] = false;
      stack_.resize(at);
      // kept was gathered top-down, so it goes back reversed to keep its bottom-to-top order.
      stack_.insert(stack_.end(), kept.rbegin(), kept.rend());
      stack_.push_back(above.front());
      Push(name, kHtml);
      formatting_[entry].element = Current().id;
      stack_.insert(stack_.end(), above.begin() + 1, above.end());
      // The rebuild is charged as one clone plus a scan of the new stack.
      Charge(kCloneNs + kScopeScanNs * static_cast<double>(stack_.size()));
    }
  }

  // Walks down from the top. The first HTML element of the name closes with everything above it,
  // after implied end tags other than that name, while a special element reached first makes the
  // end tag ignored.
  void AnyOtherEndTag(std::uint32_t name) {
    for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
      Charge(kScopeScanNs);
      const Element& e = stack_[i];
      if (e.ns == kHtml && e.name == name) {
        GenerateImpliedEndTags(name);
        while (static_cast<long>(stack_.size()) > i && stack_.size() > 2) Pop();
        return;
      }
      if (e.flags & kSpecial) return;
    }
  }

  // --- insertion modes -----------------------------------------------------

  void ResetMode() {
    // Walks down from the top and takes the mode of the nearest element that decides one. A select
    // becomes kSelectInTable when a table lies below it with no template between. Template, body
    // and html give kBody, as does reaching the bottom.
    for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
      Charge(kScopeScanNs);
      const Element& e = stack_[i];
      if (e.ns != kHtml) continue;
      if (e.name == kSelectTag) {
        mode_ = Mode::kSelect;
        for (long j = i - 1; j >= 0; --j) {
          Charge(kScopeScanNs);
          if (Is(stack_[j], kTableTag)) {
            mode_ = Mode::kSelectInTable;
            break;
          }
          if (Is(stack_[j], kTemplateTag)) break;
        }
        return;
      }
      if ((e.name == kTdTag || e.name == kThTag) && i > 1) return void(mode_ = Mode::kCell);
      if (e.name == kTrTag) return void(mode_ = Mode::kRow);
      if (e.flags & kTableSection) return void(mode_ = Mode::kTableBody);
      if (e.name == kCaptionTag) return void(mode_ = Mode::kCaption);
      if (e.name == kColgroupTag) return void(mode_ = Mode::kColumnGroup);
      if (e.name == kTableTag) return void(mode_ = Mode::kTable);
      if (e.name == kTemplateTag || e.name == kBodyTag || e.name == kHtmlTag) break;
    }
    mode_ = Mode::kBody;
  }
  // Pops until the current node is an HTML element named in names; every caller lists html, and
  // Pop stops above body in any case.
  void ClearStackBackTo(std::initializer_list<std::uint32_t> names) {
    while (stack_.size() > 2) {
      Charge(kScopeScanNs);
      for (std::uint32_t n : names) {
        if (Is(Current(), n)) return;
      }
      Pop();
    }
  }
  void ClearToTableContext() { ClearStackBackTo({kTableTag, kTemplateTag, kHtmlTag}); }
  void ClearToTableBodyContext() { ClearStackBackTo({kTbodyTag, kTheadTag, kTfootTag, kTemplateTag, kHtmlTag}); }
  void ClearToRowContext() { ClearStackBackTo({kTrTag, kTemplateTag, kHtmlTag}); }
  // After the cell's elements are popped, the formatting entries back to the marker pushed with
  // the cell go, and the mode returns to kRow.
  void CloseCell() {
    GenerateImpliedEndTags();
    PopUntilFlag(kScopeBoundary);  // the td or th
    ClearToLastMarker();
    mode_ = Mode::kRow;
  }

  // Whether the token goes by the rules for SVG and MathML content.
  bool ForeignToken() {
    // While the current node is foreign, every end tag takes the foreign rules. A start tag takes
    // the HTML rules at a MathML text integration point (except mglyph and malignmark), as svg
    // inside annotation-xml, or at an HTML integration point.
    const Element& c = Current();
    if (c.ns == kHtml) return false;
    if (token_->end) return true;
    if ((c.flags & kMathTextIntegration) && !TokenIs(kMglyphTag) && !TokenIs(kMalignmarkTag)) return false;
    if (c.ns == kMathMl && c.name == kAnnotationXmlTag && TokenIs(kSvgTag)) return false;
    if (c.flags & kHtmlIntegration) return false;
    return true;
  }
  bool ForeignTextContext() {
    // Text costs nothing under an SVG or MathML element unless that element is an integration
    // point.
    const Element& c = Current();
    return c.ns != kHtml && !(c.flags & (kMathTextIntegration | kHtmlIntegration));
  }
  HtmlContent ForeignStart() {
    // A tag flagged kBreaksOutOfForeign pops foreign elements down to HTML or an integration point
    // and is then handled again by the HTML rules. Any other tag joins the current node's
    // namespace, and a self-closing one is never pushed.
    if (TokenFlags() & kBreaksOutOfForeign) {
      while (stack_.size() > 2 && Current().ns != kHtml && !(Current().flags & (kMathTextIntegration | kHtmlIntegration))) {
        Pop();
      }
      reprocess_ = true;
      return HtmlContent::kData;
    }
    if (!token_->self_closing) Push(token_name_, Current().ns);
    return HtmlContent::kData;
  }
  // gumbo follows the older rule: every end tag walks down the foreign
  // elements (even </p> and </br>, which close nothing of them).
  void ForeignEnd() {
    // A matching name in any namespace closes that element and everything above it. Reaching an
    // element with HTML just below it hands the tag to the insertion mode instead.
    for (long i = static_cast<long>(stack_.size()) - 1; i > 1; --i) {
      Charge(kScopeScanNs);
      if (stack_[i].name == token_name_) {
        while (static_cast<long>(stack_.size()) > i) Pop();
        return;
      }
      if (stack_[i - 1].ns == kHtml) {
        EndInMode();
        return;
      }
    }
  }

  // Tells the tokenizer how to read what follows the start tag: RCDATA for title and textarea, raw
  // text for the listed elements, kPlainText for plaintext, and ordinary markup otherwise.
  HtmlContent RawContent() {
    if (TokenIs(kTitleTag) || TokenIs(kTextareaTag)) return HtmlContent::kRcdata;
    if (TokenIs(kStyleTag) || TokenIs(kScriptTag) || TokenIs(kXmpTag) || TokenIs(kIframeTag) || TokenIs(kNoembedTag) ||
        TokenIs(kNoframesTag)) {
      return HtmlContent::kRawText;
    }
    if (TokenIs(kPlaintextTag)) return HtmlContent::kPlainText;
    return HtmlContent::kData;
  }

  // Dispatches a start tag to the current mode's rules; the switch names every Mode.
  HtmlContent StartInMode() {
    switch (mode_) {
      case Mode::kBody: return StartInBody();
      case Mode::kTable: return StartInTable();
      case Mode::kTableBody: return StartInTableBody();
      case Mode::kRow: return StartInRow();
      case Mode::kCell: return StartInCell();
      case Mode::kCaption: return StartInCaption();
      case Mode::kColumnGroup: return StartInColumnGroup();
      case Mode::kSelect:
      case Mode::kSelectInTable: return StartInSelect();
    }
    return HtmlContent::kData;
  }

  // Elements whose contents the head's rules read (also in the body).
  HtmlContent HeadElement() {
    // Void head elements push nothing; a template also pushes a formatting marker.
    if (TokenFlags() & kVoid) return HtmlContent::kData;
    Push(token_name_, kHtml);
    if (TokenIs(kTemplateTag)) {
      PushMarker();
      mode_ = Mode::kBody;  // a template's contents start over, whatever held it
    }
    HtmlContent content = RawContent();
    if (content != HtmlContent::kData) Pop();  // its end tag comes with the text
    return content;
  }

  // Branches are tried in order and the first match decides; the template check must precede the
  // branch that ignores table parts in the body.
  HtmlContent StartInBody() {
    const std::uint32_t flags = TokenFlags();
    if (Is(Current(), kTemplateTag) && TokenIsTablePart()) {
      // Table parts directly in a template build the table structure there.
      mode_ = TokenIs(kColTag) ? Mode::kColumnGroup
              : TokenIs(kTrTag) ? Mode::kTableBody
              : (TokenIs(kTdTag) || TokenIs(kThTag)) ? Mode::kRow
                                                     : Mode::kTable;
      reprocess_ = true;
      return HtmlContent::kData;
    }
    if (TokenIs(kFramesetTag)) {
      // Nested framesets nest in a frameset page; elsewhere the tag is
      // ignored, which counting it open only overestimates.
      Push(token_name_, kHtml);
      return HtmlContent::kData;
    }
    if (TokenIs(kIsindexTag)) {
      // gumbo builds a small form here and can leave it open: counted as a
      // form left open after the formatting rebuilt, which no end tag names.
      ClosePIfInButtonScope();
      Reconstruct();
      Push(kFormTag, kHtml);
      return HtmlContent::kData;
    }
    if (TokenIs(kHtmlTag) || TokenIs(kBodyTag) || TokenIs(kHeadTag) || TokenIs(kFrameTag) ||
        TokenIs(kCaptionTag) || TokenIs(kColTag) || TokenIs(kColgroupTag) || (flags & kTableSection) || TokenIs(kTdTag) ||
        TokenIs(kThTag) || TokenIs(kTrTag)) {
      return HtmlContent::kData;  // ignored in the body
    }
    if (TokenIs(kBaseTag) || TokenIs(kBasefontTag) || TokenIs(kBgsoundTag) || TokenIs(kLinkTag) || TokenIs(kMetaTag) ||
        TokenIs(kNoframesTag) || TokenIs(kScriptTag) || TokenIs(kStyleTag) || TokenIs(kTemplateTag) || TokenIs(kTitleTag)) {
      return HeadElement();
    }
    // Pushed in their own namespace so that later tokens pass through ForeignToken; a self-closing
    // one is not pushed.
    if (TokenIs(kSvgTag) || TokenIs(kMathTag)) {
      Reconstruct();
      if (!token_->self_closing) Push(token_name_, TokenIs(kSvgTag) ? kSvg : kMathMl);
      return HtmlContent::kData;
    }
    // A heading directly on top closes when a new one starts: <h1><h2> leaves only the h2 open.
    if (flags & kHeading) {
      ClosePIfInButtonScope();
      if (Current().ns == kHtml && (Current().flags & kHeading)) Pop();
      Push(token_name_, kHtml);
      return HtmlContent::kData;
    }
    // The nearest open item of the same kind closes unless a special element other than address,
    // div or p lies above it. An li closes an li, and a dd or dt closes either.
    if (TokenIs(kLiTag) || TokenIs(kDdTag) || TokenIs(kDtTag)) {
      const bool li = TokenIs(kLiTag);
      for (long i = static_cast<long>(stack_.size()) - 1; i > 1; --i) {
        Charge(kScopeScanNs);
        const Element& e = stack_[i];
        const bool match = e.ns == kHtml && (li ? e.name == kLiTag : (e.name == kDdTag || e.name == kDtTag));
        if (match) {
          const std::uint32_t name = e.name;
          GenerateImpliedEndTags(name);
          PopUntil(name);
          break;
        }
        if ((e.flags & kSpecial) && !Is(e, kAddressTag) && !Is(e, kDivTag) && !Is(e, kPTag)) break;
      }
      ClosePIfInButtonScope();
      Push(token_name_, kHtml);
      return HtmlContent::kData;
    }
    // form_open_ stands in for a form element pointer: a form start tag while one is open is
    // ignored, and form_element_ keeps the id for </form>.
    if (TokenIs(kFormTag)) {
      if (form_open_) return HtmlContent::kData;
      ClosePIfInButtonScope();
      Push(token_name_, kHtml);
      form_open_ = true;
      form_element_ = Current().id;
      return HtmlContent::kData;
    }
    if (TokenIs(kTableTag)) {
      ClosePIfInButtonScope();
      Push(token_name_, kHtml);
      mode_ = Mode::kTable;
      return HtmlContent::kData;
    }
    if (flags & kClosesP) {  // address, div, p, ul, pre, plaintext, ...
      ClosePIfInButtonScope();
      Push(token_name_, kHtml);
      // A plaintext start also makes the rest of the input read as plain text.
      return TokenIs(kPlaintextTag) ? HtmlContent::kPlainText : HtmlContent::kData;
    }
    // hr is void, so the p closes and nothing is pushed.
    if (TokenIs(kHrTag)) {
      ClosePIfInButtonScope();
      return HtmlContent::kData;
    }
    // Nothing is pushed for xmp; its content comes back as raw text.
    if (TokenIs(kXmpTag)) {
      ClosePIfInButtonScope();
      Reconstruct();
      return HtmlContent::kRawText;
    }
    // These push nothing; RawContent decides how their text is read.
    if (TokenIs(kIframeTag) || TokenIs(kNoembedTag) || TokenIs(kTextareaTag)) return RawContent();
    // A nested button first closes the open one.
    if (TokenIs(kButtonTag)) {
      if (InScope(kButtonTag)) {
        GenerateImpliedEndTags();
        PopUntil(kButtonTag);
      }
      Reconstruct();
      Push(token_name_, kHtml);
      return HtmlContent::kData;
    }
    if (TokenIs(kATag)) {
      // An <a> still in the formatting list is closed through the adoption agency. Its entry and
      // its element are then removed wherever they still are.
      if (const long entry = FormattingIndexAfterMarker(kATag); entry >= 0) {
        const std::uint32_t element = formatting_[entry].element;
        AdoptionAgency(kATag);
        for (std::size_t i = 0; i < formatting_.size(); ++i) {
          if (!formatting_[i].marker && formatting_[i].element == element) {
            formatting_.erase(formatting_.begin() + i);
            break;
          }
        }
        const std::size_t at = StackIndex(element);
        if (at < stack_.size()) {
          open_[element] = false;
          stack_.erase(stack_.begin() + at);
        }
      }
      Reconstruct();
      Push(token_name_, kHtml);
      AddFormatting(*token_);
      return HtmlContent::kData;
    }
    // A nobr already in scope closes through the adoption agency before the new one opens.
    if (TokenIs(kNobrTag)) {
      Reconstruct();
      if (InScope(kNobrTag)) {
        AdoptionAgency(kNobrTag);
        Reconstruct();
      }
      Push(token_name_, kHtml);
      AddFormatting(*token_);
      return HtmlContent::kData;
    }
    if (flags & kFormatting) {
      Reconstruct();
      Push(token_name_, kHtml);
      AddFormatting(*token_);
      return HtmlContent::kData;
    }
    // The marker keeps formatting opened inside these from being reopened outside them, since
    // Reconstruct stops at it and their end tag clears back to it.
    if (TokenIs(kAppletTag) || TokenIs(kMarqueeTag) || TokenIs(kObjectTag)) {
      Reconstruct();
      Push(token_name_, kHtml);
      PushMarker();
      return HtmlContent::kData;
    }
    // Void elements are never pushed, but they still rebuild the formatting.
    if (flags & kVoid) {
      Reconstruct();
      return HtmlContent::kData;
    }
    // A select opened from any table mode takes kSelectInTable, so that table tags can close it.
    if (TokenIs(kSelectTag)) {
      Reconstruct();
      Push(token_name_, kHtml);
      mode_ = (mode_ == Mode::kTable || mode_ == Mode::kCaption || mode_ == Mode::kTableBody || mode_ == Mode::kRow ||
               mode_ == Mode::kCell)
                  ? Mode::kSelectInTable
                  : Mode::kSelect;
      return HtmlContent::kData;
    }
    // An option on top closes before an optgroup or option opens.
    if (TokenIs(kOptgroupTag) || TokenIs(kOptionTag)) {
      if (Is(Current(), kOptionTag)) Pop();
      Reconstruct();
      Push(token_name_, kHtml);
      return HtmlContent::kData;
    }
    // rb and rtc close implied-end elements when a ruby is in scope; rp and rt do the same but
    // keep an open rtc.
    if (TokenIs(kRbTag) || TokenIs(kRtcTag)) {
      if (InScope(kRubyTag)) GenerateImpliedEndTags();
      Push(token_name_, kHtml);
      return HtmlContent::kData;
    }
    if (TokenIs(kRpTag) || TokenIs(kRtTag)) {
      if (InScope(kRubyTag)) GenerateImpliedEndTags(kRtcTag);
      Push(token_name_, kHtml);
      return HtmlContent::kData;
    }
    // Any other tag is an ordinary element.
    Reconstruct();
    Push(token_name_, kHtml);
    return HtmlContent::kData;
  }

  // Implied colgroup and tbody elements are pushed and the token is reprocessed in the new mode:
  // <table><tr> pushes a tbody, then the tr goes again through kTableBody.
  HtmlContent StartInTable() {
    if (TokenIs(kCaptionTag)) {
      ClearToTableContext();
      PushMarker();
      Push(token_name_, kHtml);
      mode_ = Mode::kCaption;
    } else if (TokenIs(kColgroupTag) || TokenIs(kColTag)) {
      ClearToTableContext();
      Push(kColgroupTag, kHtml);
      mode_ = Mode::kColumnGroup;
      // A col is reprocessed under the implied colgroup, while a colgroup tag is itself the
      // element pushed.
      reprocess_ = TokenIs(kColTag);
    } else if (TokenFlags() & kTableSection) {
      ClearToTableContext();
      Push(token_name_, kHtml);
      mode_ = Mode::kTableBody;
    } else if (TokenIs(kTdTag) || TokenIs(kThTag) || TokenIs(kTrTag)) {
      ClearToTableContext();
      Push(kTbodyTag, kHtml);
      mode_ = Mode::kTableBody;
      reprocess_ = true;
    } else if (TokenIs(kTableTag)) {
      // A nested table start closes the open table when one is in table scope, and it is handled
      // again in the mode the stack then gives.
      if (InScope(kTableTag, Scope::kTable)) {
        PopUntil(kTableTag);
        ResetMode();
        reprocess_ = true;
      }
    } else if (TokenIs(kStyleTag) || TokenIs(kScriptTag) || TokenIs(kTemplateTag)) {
      return HeadElement();
    } else if (TokenIs(kInputTag)) {
    } else if (TokenIs(kFormTag)) {
    } else {
      // Other tags take the body rules with the mode left as it is.
      return StartInBody();  // fostered out of the table
    }
    return HtmlContent::kData;
  }

  // tr opens a row, and a cell opens an implied tr and is reprocessed. Other table parts close the
  // open section when one is in table scope.
  HtmlContent StartInTableBody() {
    if (TokenIs(kTrTag)) {
      ClearToTableBodyContext();
      Push(token_name_, kHtml);
      mode_ = Mode::kRow;
    } else if (TokenIs(kTdTag) || TokenIs(kThTag)) {
      ClearToTableBodyContext();
      Push(kTrTag, kHtml);
      mode_ = Mode::kRow;
      reprocess_ = true;
    } else if (TokenIs(kCaptionTag) || TokenIs(kColTag) || TokenIs(kColgroupTag) || (TokenFlags() & kTableSection)) {
      if (FindInScope([](const Element& e) { return (e.flags & kTableSection) != 0; }, Scope::kTable) < 0) {
        return HtmlContent::kData;
      }
      ClearToTableBodyContext();
      Pop();
      mode_ = Mode::kTable;
      reprocess_ = true;
    } else {
      return StartInTable();
    }
    return HtmlContent::kData;
  }

  // A cell start pushes the cell and a marker. Other table parts close the row when a tr is in
  // table scope and are reprocessed in kTableBody.
  HtmlContent StartInRow() {
    if (TokenIs(kTdTag) || TokenIs(kThTag)) {
      ClearToRowContext();
      Push(token_name_, kHtml);
      PushMarker();
      mode_ = Mode::kCell;
    } else if (TokenIs(kCaptionTag) || TokenIs(kColTag) || TokenIs(kColgroupTag) || (TokenFlags() & kTableSection) ||
               TokenIs(kTrTag)) {
      if (!InScope(kTrTag, Scope::kTable)) return HtmlContent::kData;
      ClearToRowContext();
      Pop();
      mode_ = Mode::kTableBody;
      reprocess_ = true;
    } else {
      return StartInTable();
    }
    return HtmlContent::kData;
  }

  // Caption, col, colgroup, the three table sections, td, th and tr.
  bool TokenIsTablePart() {
    return TokenIs(kCaptionTag) || TokenIs(kColTag) || TokenIs(kColgroupTag) || (TokenFlags() & kTableSection) ||
           TokenIs(kTdTag) || TokenIs(kThTag) || TokenIs(kTrTag);
  }

  // In a select inside a table, these close the select (columns do not).
  bool TokenClosesSelectInTable() {
    return TokenIs(kTableTag) || TokenIs(kCaptionTag) || (TokenFlags() & kTableSection) || TokenIs(kTrTag) ||
           TokenIs(kTdTag) || TokenIs(kThTag);
  }

  // Other tags use the body rules. A table part closes the cell when a td or th is in table scope
  // and is handled again in kRow.
  HtmlContent StartInCell() {
    if (!TokenIsTablePart()) return StartInBody();
    if (FindInScope([this](const Element& e) { return e.name == kTdTag || e.name == kThTag; }, Scope::kTable) < 0) {
      return HtmlContent::kData;
    }
    CloseCell();
    reprocess_ = true;
    return HtmlContent::kData;
  }

  // A table part closes the caption when one is in table scope and is reprocessed in kTable.
  HtmlContent StartInCaption() {
    if (!TokenIsTablePart()) return StartInBody();
    if (!InScope(kCaptionTag, Scope::kTable)) return HtmlContent::kData;
    GenerateImpliedEndTags();
    PopUntil(kCaptionTag);
    ClearToLastMarker();
    mode_ = Mode::kTable;
    reprocess_ = true;
    return HtmlContent::kData;
  }

  // col is void and pushes nothing. Any other tag closes the current colgroup and is reprocessed
  // in kTable, or is ignored when the current node is not a colgroup.
  HtmlContent StartInColumnGroup() {
    if (TokenIs(kColTag)) return HtmlContent::kData;
    if (TokenIs(kTemplateTag)) return HeadElement();
    if (!Is(Current(), kColgroupTag)) return HtmlContent::kData;
    Pop();
    mode_ = Mode::kTable;
    reprocess_ = true;
    return HtmlContent::kData;
  }

  // A select tag always pops to the select and is not reprocessed. input, keygen and textarea
  // (and, in a table, the table tags) need a select in select scope and are then handled again.
  HtmlContent StartInSelect() {
    if (TokenIs(kOptionTag)) {
      if (Is(Current(), kOptionTag)) Pop();
      Push(token_name_, kHtml);
    } else if (TokenIs(kOptgroupTag)) {
      if (Is(Current(), kOptionTag)) Pop();
      if (Is(Current(), kOptgroupTag)) Pop();
      Push(token_name_, kHtml);
    } else if (TokenIs(kSelectTag) || TokenIs(kInputTag) || TokenIs(kKeygenTag) || TokenIs(kTextareaTag) ||
               (mode_ == Mode::kSelectInTable && TokenClosesSelectInTable())) {
      if (!InScope(kSelectTag, Scope::kSelect) && !TokenIs(kSelectTag)) return HtmlContent::kData;
      PopUntil(kSelectTag);
      ResetMode();
      reprocess_ = !TokenIs(kSelectTag);
    } else if (TokenIs(kScriptTag) || TokenIs(kTemplateTag)) {
      return HeadElement();
    }
    return HtmlContent::kData;  // anything else is ignored in a select
  }

  // Dispatches an end tag to the current mode's rules, as StartInMode does for start tags.
  void EndInMode() {
    switch (mode_) {
      case Mode::kBody: return EndInBody();
      case Mode::kTable: return EndInTable();
      case Mode::kTableBody: return EndInTableBody();
      case Mode::kRow: return EndInRow();
      case Mode::kCell: return EndInCell();
      case Mode::kCaption: return EndInCaption();
      case Mode::kColumnGroup: return EndInColumnGroup();
      case Mode::kSelect:
      case Mode::kSelectInTable: return EndInSelect();
    }
  }

  void EndInBody() {
    const std::uint32_t flags = TokenFlags();
    if (TokenIs(kTemplateTag)) {
      if (FindInScope([this](const Element& e) { return e.name == kTemplateTag; }, Scope::kTable) < 0) return;
      GenerateImpliedEndTags();
      PopUntil(kTemplateTag);
      ClearToLastMarker();
      ResetMode();
      return;
    }
    if (TokenIs(kBodyTag) || TokenIs(kHtmlTag) || TokenIs(kHeadTag)) return;
    if (TokenIs(kFormTag)) {
      // form_open_ clears even when the form is out of scope. Otherwise the form leaves the stack
      // wherever it stands, without popping what lies above it.
      if (!form_open_) return;
      form_open_ = false;
      const std::uint32_t element = form_element_;
      if (FindInScope([element](const Element& e) { return e.id == element; }, Scope::kDefault) < 0) return;
      GenerateImpliedEndTags();
      const std::size_t at = StackIndex(element);
      if (at < stack_.size()) {
        open_[element] = false;
        stack_.erase(stack_.begin() + at);
      }
      return;
    }
    if (TokenIs(kPTag)) {
      if (!InScope(kPTag, Scope::kButton)) return;  // an empty p is opened and closed
      GenerateImpliedEndTags(kPTag);
      PopUntil(kPTag);
      return;
    }
    if (TokenIs(kLiTag)) {
      if (!InScope(kLiTag, Scope::kListItem)) return;
      GenerateImpliedEndTags(kLiTag);
      PopUntil(kLiTag);
      return;
    }
    if (TokenIs(kDdTag) || TokenIs(kDtTag)) {
      if (!InScope(token_name_)) return;
      GenerateImpliedEndTags(token_name_);
      PopUntil(token_name_);
      return;
    }
    // Any open heading closes on any heading end tag, so </h2> can close an h1.
    if (flags & kHeading) {
      if (FindInScope([](const Element& e) { return (e.flags & kHeading) != 0; }, Scope::kDefault) < 0) return;
      GenerateImpliedEndTags();
      PopUntilFlag(kHeading);
      return;
    }
    // Every formatting end tag goes through the adoption agency.
    if (flags & kFormatting) return AdoptionAgency(token_name_);
    // These also clear formatting back to the marker their start tag pushed.
    if (TokenIs(kAppletTag) || TokenIs(kMarqueeTag) || TokenIs(kObjectTag)) {
      if (!InScope(token_name_)) return;
      GenerateImpliedEndTags();
      PopUntil(token_name_);
      ClearToLastMarker();
      return;
    }
    // </br> only rebuilds the formatting, as a br start tag would.
    if (TokenIs(kBrTag)) {
      Reconstruct();
      return;
    }
    if ((flags & kClosesP) || TokenIs(kButtonTag) || TokenIs(kListingTag) || TokenIs(kPreTag)) {
      if (!InScope(token_name_)) return;
      GenerateImpliedEndTags();
      PopUntil(token_name_);
      return;
    }
    AnyOtherEndTag(token_name_);
  }

  // Other end tags, except body, html and table parts, take the body rules.
  void EndInTable() {
    if (TokenIs(kTableTag)) {
      if (!InScope(kTableTag, Scope::kTable)) return;
      PopUntil(kTableTag);
      ResetMode();
      return;
    }
    if (TokenIs(kBodyTag) || TokenIs(kHtmlTag) || TokenIsTablePart()) return;
    EndInBody();  // fostered
  }

  // A section end tag closes that section. </table> closes whichever section is in table scope and
  // is reprocessed in kTable.
  void EndInTableBody() {
    if (TokenFlags() & kTableSection) {
      if (!InScope(token_name_, Scope::kTable)) return;
      ClearToTableBodyContext();
      Pop();
      mode_ = Mode::kTable;
      return;
    }
    if (TokenIs(kTableTag)) {
      if (FindInScope([](const Element& e) { return (e.flags & kTableSection) != 0; }, Scope::kTable) < 0) return;
      ClearToTableBodyContext();
      Pop();
      mode_ = Mode::kTable;
      reprocess_ = true;
      return;
    }
    if (TokenIs(kBodyTag) || TokenIs(kHtmlTag) || TokenIs(kCaptionTag) || TokenIs(kColTag) || TokenIs(kColgroupTag) ||
        TokenIs(kTdTag) || TokenIs(kThTag) || TokenIs(kTrTag)) {
      return;
    }
    EndInTable();
  }

  // </tr> closes the row. </table> and section end tags close it too and are reprocessed in
  // kTableBody, a section tag only when that section is in table scope.
  void EndInRow() {
    if (TokenIs(kTrTag) || TokenIs(kTableTag) || (TokenFlags() & kTableSection)) {
      if ((TokenFlags() & kTableSection) && !InScope(token_name_, Scope::kTable)) return;
      if (!InScope(kTrTag, Scope::kTable)) return;
      ClearToRowContext();
      Pop();
      mode_ = Mode::kTableBody;
      reprocess_ = !TokenIs(kTrTag);
      return;
    }
    if (TokenIs(kBodyTag) || TokenIs(kHtmlTag) || TokenIs(kCaptionTag) || TokenIs(kColTag) || TokenIs(kColgroupTag) ||
        TokenIs(kTdTag) || TokenIs(kThTag)) {
      return;
    }
    EndInTable();
  }

  // </td> or </th> closes that cell. </table>, </tr> and section end tags close the cell and are
  // reprocessed in kRow.
  void EndInCell() {
    if (TokenIs(kTdTag) || TokenIs(kThTag)) {
      if (!InScope(token_name_, Scope::kTable)) return;
      GenerateImpliedEndTags();
      PopUntil(token_name_);
      ClearToLastMarker();
      mode_ = Mode::kRow;
      return;
    }
    if (TokenIs(kBodyTag) || TokenIs(kHtmlTag) || TokenIs(kCaptionTag) || TokenIs(kColTag) || TokenIs(kColgroupTag)) return;
    if (TokenIs(kTableTag) || TokenIs(kTrTag) || (TokenFlags() & kTableSection)) {
      if (!InScope(token_name_, Scope::kTable)) return;
      CloseCell();
      reprocess_ = true;
      return;
    }
    EndInBody();
  }

  // </caption> and </table> both close the caption; only </table> is then reprocessed in kTable.
  void EndInCaption() {
    if (TokenIs(kCaptionTag) || TokenIs(kTableTag)) {
      if (!InScope(kCaptionTag, Scope::kTable)) return;
      GenerateImpliedEndTags();
      PopUntil(kCaptionTag);
      ClearToLastMarker();
      mode_ = Mode::kTable;
      reprocess_ = TokenIs(kTableTag);
      return;
    }
    if (TokenIs(kBodyTag) || TokenIs(kHtmlTag) || TokenIs(kColTag) || TokenIs(kColgroupTag) || (TokenFlags() & kTableSection) ||
        TokenIs(kTdTag) || TokenIs(kThTag) || TokenIs(kTrTag)) {
      return;
    }
    EndInBody();
  }

  // </col> is ignored. </colgroup> pops the colgroup, and other end tags pop it and go again
  // through kTable.
  void EndInColumnGroup() {
    if (TokenIs(kColTag)) return;
    if (!Is(Current(), kColgroupTag)) return;
    Pop();
    mode_ = Mode::kTable;
    reprocess_ = !TokenIs(kColgroupTag);
  }

  void EndInSelect() {
    if (TokenIs(kOptgroupTag)) {
      // An option directly above an optgroup closes along with it; the size check keeps the
      // element looked at above html and body.
      if (Is(Current(), kOptionTag) && stack_.size() > 3 && Is(stack_[stack_.size() - 2], kOptgroupTag)) Pop();
      if (Is(Current(), kOptgroupTag)) Pop();
    } else if (TokenIs(kOptionTag)) {
      if (Is(Current(), kOptionTag)) Pop();
    } else if (TokenIs(kSelectTag) || (mode_ == Mode::kSelectInTable && TokenClosesSelectInTable())) {
      // In a table, the table end tags also close the select and are reprocessed in the mode
      // ResetMode gives.
      if (!InScope(kSelectTag, Scope::kSelect)) return;
      PopUntil(kSelectTag);
      ResetMode();
      reprocess_ = !TokenIs(kSelectTag);
    } else if (TokenIs(kTemplateTag)) {
      EndInBody();
    }
  }

  HtmlParseLimits limits_;
  // Sum of every charge in nanoseconds, compared with limits_.budget_ns.
  double cost_ns_ = 0;
  bool too_deep_ = false;
  Names names_;
  std::vector<Element> stack_;
  // Grows by one per push and never shrinks, so it follows the number of elements pushed rather
  // than the depth.
  std::vector<bool> open_;  // by element id
  std::vector<FormattingEntry> formatting_;
  // Always equals open_.size().
  std::uint32_t next_id_ = 0;
  Mode mode_ = Mode::kBody;
  // form_element_ is meaningful only while this is true.
  bool form_open_ = false;
  std::uint32_t form_element_ = 0;
  // Set by a handler to make StartTag or EndTag run the token again.
  bool reprocess_ = false;
  std::uint32_t token_name_ = 0;
  // Valid only during a StartTag or EndTag call.
  const HtmlTag* token_ = nullptr;
};

}  // namespace

// A fresh model per call, so calls share no state; true when neither the cost nor the nesting
// passed the limits by the end of tokenizing.
bool HtmlParseStaysWithin(std::string_view html, const HtmlParseLimits& limits) {
  TreeBuilderModel model(limits);
  TokenizeHtml(html, model);
  return model.WithinLimits();
}

}  // namespace WebLoader
