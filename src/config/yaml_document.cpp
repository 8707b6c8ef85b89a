#include "config/yaml_document.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/escape.h"
#include "base/utf8.h"

namespace zarquel::yaml {

static_assert(sizeof(Node) == 16);

namespace {

std::string lineText(std::size_t line) { return "line " + std::to_string(line); }

// The length of the line break at text[pos], 0 when there is none. YAML
// breaks lines at LF, CR, CR LF, NEL, LS and PS, and libyaml counts its
// marks' lines the same way.
std::size_t breakAt(std::string_view text, std::size_t pos) {
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with("\r\n")) return 2;
  if (rest.starts_with('\n') || rest.starts_with('\r')) return 1;
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

std::size_t lineAt(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t pos = 0; pos < std::min(offset, text.size());) {
    const std::size_t length = breakAt(text, pos);
    line += length > 0 ? 1 : 0;
    pos += std::max<std::size_t>(length, 1);
  }
  return line;
}

// The text is valid UTF-8 here: every byte but a continuation byte starts
// a character.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string codepointText(char32_t c) {
  std::array<char, 16> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "U+%04X", static_cast<unsigned>(c));
  return buffer.data();
}

// YAML allows tab, the line breaks and the printable characters in a file;
// escapes in double quotes may still write any character. libyaml refuses
// the same set, but names only a byte offset, and only when the bad byte
// happens to be in the part it has read ahead.
std::optional<std::string> checkCharacters(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t pos = 0; pos < text.size();) {
    if (const std::size_t length = breakAt(text, pos); length > 0) {
      ++line;
      pos += length;
      continue;
    }
    const utf8::Decoded d = utf8::decodeAt(text, pos);
    if (!d.valid) {
      std::array<char, 8> byte{};
      std::snprintf(byte.data(), byte.size(), "0x%02x", static_cast<unsigned char>(text[pos]));
      return lineText(line) + ": invalid UTF-8 (byte " + byte.data() + ")";
    }
    const char32_t c = d.codepoint;
    const bool printable = c == '\t' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
                           (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
    if (!printable) return lineText(line) + ": control character " + codepointText(c) + " is not allowed";
    pos += d.length;
  }
  return std::nullopt;
}

// A byte order mark may say the file is UTF-16 or UTF-32, as YAML allows;
// a Windows editor's "Unicode" is UTF-16LE.
struct Encoding {
  std::string_view name;
  std::string_view mark;
  std::size_t unit;  // bytes
  bool bigEndian;
};

constexpr Encoding kWideEncodings[] = {
    // UTF-32LE first: its mark begins with UTF-16LE's.
    {"UTF-32", std::string_view("\xFF\xFE\0\0", 4), 4, false},
    {"UTF-32", std::string_view("\0\0\xFE\xFF", 4), 4, true},
    {"UTF-16", "\xFF\xFE", 2, false},
    {"UTF-16", "\xFE\xFF", 2, true},
};

// The text after the mark in UTF-8, so that every later check, and every
// line number, is what the same file saved as UTF-8 gets. A unit that is no
// character fails on the line it stands on.
Result<std::string> wideToUTF8(std::string_view text, const Encoding& encoding) {
  text.remove_prefix(encoding.mark.size());
  std::string out;
  out.reserve(text.size() / encoding.unit * 3);
  const auto problem = [&](const std::string& what) {
    return fail(lineText(lineAt(out, out.size())) + ": invalid " + std::string(encoding.name) + " (" + what + ")");
  };
  const auto unitAt = [&](std::size_t pos) {
    char32_t value = 0;
    for (std::size_t i = 0; i < encoding.unit; ++i) {
      const std::size_t at = encoding.bigEndian ? pos + i : pos + encoding.unit - 1 - i;
      value = (value << 8) | static_cast<unsigned char>(text[at]);
    }
    return value;
  };
  const auto isHigh = [](char32_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  const auto isLow = [](char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  std::size_t pos = 0;
  for (; text.size() - pos >= encoding.unit; pos += encoding.unit) {
    char32_t c = unitAt(pos);
    if (encoding.unit == 2 && isHigh(c) && text.size() - pos >= 4 && isLow(unitAt(pos + 2))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unitAt(pos + 2) - 0xDC00);
      pos += 2;
    } else if (isHigh(c) || isLow(c)) {
      return problem((encoding.unit == 2 ? "unpaired surrogate " : "surrogate ") + codepointText(c));
    } else if (c > 0x10FFFF) {
      std::array<char, 16> value{};
      std::snprintf(value.data(), value.size(), "0x%08X", static_cast<unsigned>(c));
      return problem(std::string(value.data()) + " is beyond U+10FFFF");
    }
    utf8::append(out, c);
  }
  if (pos != text.size()) return problem("the file ends inside a character");
  return out;
}

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

Tag classify(const yaml_char_t* written) {
  if (written == nullptr) return Tag::none;
  const std::string_view tag(reinterpret_cast<const char*>(written));
  if (tag == "!") return Tag::nonSpecific;
  if (!tag.starts_with(kCorePrefix)) return Tag::other;
  static constexpr std::pair<std::string_view, Tag> kCore[] = {
      {"str", Tag::str},   {"int", Tag::integer}, {"float", Tag::floating}, {"bool", Tag::boolean},
      {"null", Tag::null}, {"seq", Tag::seq},     {"map", Tag::map},        {"merge", Tag::merge},
  };
  const std::string_view name = tag.substr(kCorePrefix.size());
  for (const auto& [core, kind] : kCore) {
    if (name == core) return kind;
  }
  return Tag::other;
}

class Parser {
 public:
  explicit Parser(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (!ready_) return;
    // The text is UTF-8 by now (a wider file was converted) and its
    // characters were checked as such.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  [[nodiscard]] bool ready() const noexcept { return ready_; }
  [[nodiscard]] yaml_parser_t& get() noexcept { return parser_; }

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  [[nodiscard]] yaml_event_t& get() noexcept { return event_; }

 private:
  yaml_event_t event_{};
};

}  // namespace

// Turns libyaml's events into a Document. Nodes are numbered in the order
// they start, so the root is node 0; an alias adds no node, only a second
// reference to the one it names.
class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  Result<Document> run() {
    Parser parser(text_);
    if (!parser.ready()) return fail(lineText(1) + ": out of memory");
    for (;;) {
      Event event;
      if (yaml_parser_parse(&parser.get(), &event.get()) == 0) return fail(syntaxError(parser.get()));
      const yaml_event_t& e = event.get();
      const std::uint32_t line = static_cast<std::uint32_t>(e.start_mark.line + 1);
      switch (e.type) {
        case YAML_SCALAR_EVENT: {
          const NodeId id = startNode(Kind::scalar, e.data.scalar.tag, e.data.scalar.anchor, line);
          Node& node = doc_.nodes_[id];
          node.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          node.offset = static_cast<std::uint32_t>(doc_.texts_.size());
          node.length = static_cast<std::uint32_t>(e.data.scalar.length);
          node.complete = true;
          doc_.texts_.append(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          addChild(id, line);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (open_.size() >= kMaxDepth) {
            return fail(lineText(line) + ": nesting deeper than " + std::to_string(kMaxDepth) + " levels");
          }
          const bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
          const NodeId id = sequence ? startNode(Kind::sequence, e.data.sequence_start.tag,
                                                 e.data.sequence_start.anchor, line)
                                     : startNode(Kind::mapping, e.data.mapping_start.tag,
                                                 e.data.mapping_start.anchor, line);
          open_.push_back({id, pending_.size()});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          endCollection();
          break;
        case YAML_ALIAS_EVENT: {
          const std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
          const auto found = anchors_.find(name);
          if (found == anchors_.end()) {
            return fail(lineText(line) + ": alias *" + escapedForOneLine(name, 40) + " has no anchor before it");
          }
          if (doc_.nodes_[found->second].complete) {
            addChild(found->second, line);
            break;
          }
          // Still open, so the alias is inside the node it names.
          const NodeId id = startNode(Kind::recursiveAlias, nullptr, nullptr, line);
          Node& node = doc_.nodes_[id];
          node.offset = static_cast<std::uint32_t>(doc_.texts_.size());
          node.length = static_cast<std::uint32_t>(name.size());
          node.complete = true;
          doc_.texts_.append(name);
          addChild(id, line);
          break;
        }
        case YAML_DOCUMENT_END_EVENT:
        case YAML_STREAM_END_EVENT:
          // Whatever follows the first document is never read.
          return std::move(doc_);
        default:
          break;
      }
    }
  }

 private:
  struct Open {
    NodeId id;
    std::size_t firstChild;  // in pending_
  };

  struct Child {
    NodeId id;
    std::uint32_t line;  // where this reference to it is written
  };

  NodeId startNode(Kind kind, const yaml_char_t* tag, const yaml_char_t* anchor, std::uint32_t line) {
    const auto id = static_cast<NodeId>(doc_.nodes_.size());
    Node& node = doc_.nodes_.emplace_back();
    node.kind = kind;
    node.line = line;
    node.tag = classify(tag);
    if (node.tag == Tag::other) doc_.otherTagOf_[id] = internOtherTag(reinterpret_cast<const char*>(tag));
    // The anchor names the node from its start, so an alias inside it is
    // found, and known for what it is, rather than reported as unknown.
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = id;
    return id;
  }

  // Foreign tags are kept only as shown in messages, and each once: a %TAG
  // prefix can make every short tag in the file expand to a long one.
  std::uint32_t internOtherTag(std::string_view tag) {
    std::string shown = tag.starts_with(kCorePrefix) ? "!!" + std::string(tag.substr(kCorePrefix.size()))
                                                     : std::string(tag);
    shown = escapedForOneLine(shown, 40);
    const auto [at, inserted] = otherTagIndex_.try_emplace(shown, static_cast<std::uint32_t>(doc_.otherTags_.size()));
    if (inserted) doc_.otherTags_.push_back(std::move(shown));
    return at->second;
  }

  // `line` is where the reference is written: the node's own line, or an
  // alias's.
  void addChild(NodeId id, std::uint32_t line) {
    if (!open_.empty()) pending_.push_back({id, line});
  }

  void endCollection() {
    const Open open = open_.back();
    open_.pop_back();
    Node& node = doc_.nodes_[open.id];
    const std::span<const Child> children = std::span<const Child>(pending_).subspan(open.firstChild);
    node.offset = static_cast<std::uint32_t>(doc_.children_.size());
    node.length = static_cast<std::uint32_t>(children.size());
    node.complete = true;
    for (const Child& child : children) doc_.children_.push_back(child.id);
    if (node.kind == Kind::mapping) findRepeatedKeys(children);
    pending_.resize(open.firstChild);
    addChild(open.id, node.line);
  }

  // Sorting the keys by text, then by place, puts each repeated one right
  // after its first occurrence; no table of keys is held while the mapping
  // is open.
  void findRepeatedKeys(std::span<const Child> children) {
    std::vector<std::pair<std::string_view, std::uint32_t>> keys;  // (text, place among the children)
    for (std::size_t i = 0; i < children.size(); i += 2) {
      const NodeId key = children[i].id;
      if (doc_.node(key).kind == Kind::scalar) keys.emplace_back(doc_.text(key), static_cast<std::uint32_t>(i));
    }
    std::ranges::sort(keys);
    std::size_t first = 0;
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (keys[i].first != keys[first].first) {
        first = i;
        continue;
      }
      const Child& later = children[keys[i].second];
      doc_.repeated_.push_back({later.id, later.line, children[keys[first].second].line});
    }
  }

  std::string syntaxError(const yaml_parser_t& p) const {
    std::size_t line = 0;
    switch (p.error) {
      case YAML_READER_ERROR:
        line = lineAt(text_, p.problem_offset);
        break;
      case YAML_SCANNER_ERROR:
      case YAML_PARSER_ERROR:
        line = p.problem_mark.line + 1;
        break;
      default:
        line = p.mark.line + 1;
        break;
    }
    std::string problem = p.problem != nullptr ? p.problem : "out of memory";
    if (p.context != nullptr && p.error != YAML_READER_ERROR) {
      // Something left open at the end of the text, a quote most often, is
      // found where it was opened, not on the last line. Marks count
      // characters, not bytes.
      if (p.problem_mark.index >= characterCount(text_)) {
        line = p.context_mark.line + 1;
        problem.append(" ").append(p.context);
      } else {
        problem.append(" (").append(p.context).append(" that starts at ");
        problem.append(lineText(p.context_mark.line + 1)).append(")");
      }
    }
    return lineText(line) + ": " + escapedForOneLine(problem, std::string::npos);
  }

  std::string_view text_;
  Document doc_;
  std::vector<Open> open_;
  std::vector<Child> pending_;  // children of the open collections, innermost last
  std::unordered_map<std::string, NodeId> anchors_;
  std::unordered_map<std::string, std::uint32_t> otherTagIndex_;
};

std::string_view Document::text(NodeId id) const noexcept {
  const Node& n = nodes_[id];
  return std::string_view(texts_).substr(n.offset, n.length);
}

std::span<const NodeId> Document::children(NodeId id) const noexcept {
  const Node& n = nodes_[id];
  return std::span<const NodeId>(children_).subspan(n.offset, n.length);
}

std::string_view Document::otherTag(NodeId id) const noexcept {
  const auto found = otherTagOf_.find(id);
  return found == otherTagOf_.end() ? std::string_view("!") : std::string_view(otherTags_[found->second]);
}

Result<Document> readFirstDocument(std::string_view text) {
  // A byte order mark may open the file (editors on some systems write one).
  // libyaml, told the encoding, would read a UTF-8 one as a character and
  // push the first line one column in, which ends the document after that
  // line; a wider one is where the conversion starts.
  std::string converted;
  const auto wide = std::ranges::find_if(kWideEncodings, [text](const Encoding& e) { return text.starts_with(e.mark); });
  if (wide != std::end(kWideEncodings)) {
    converted = ZQ_TRY_NO_PREFIX(wideToUTF8(text, *wide));
    text = converted;
  } else if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  // Node offsets are 32 bits wide; a configuration file is capped far below.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() / 2) return fail(lineText(1) + ": text too large");
  if (std::optional<std::string> problem = checkCharacters(text)) return fail(std::move(*problem));
  return Builder(text).run();
}

}  // namespace zarquel::yaml
