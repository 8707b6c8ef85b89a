// The first YAML document of a text as a tree of nodes, read with libyaml.
// Only the structure is built here (aliases shared, not copied); what the
// scalars mean is for the caller to decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace zarquel::yaml {

using NodeId = std::uint32_t;

// Deeper nesting than this is refused; a configuration needs four levels.
// Nothing here walks the tree by recursion. The cap bounds libyaml's work:
// it looks at every open flow level ("[" or "{") for each token it reads.
inline constexpr std::size_t kMaxDepth = 1'024;

// A recursiveAlias is an alias written inside the node it names. It stays a
// leaf holding the anchor's name, so the tree has no cycle; it is a problem
// only where a field takes it as its value.
enum class Kind : std::uint8_t { scalar, sequence, mapping, recursiveAlias };

// The tag a node carries, as far as the reader of this program cares.
enum class Tag : std::uint8_t {
  none,         // no tag written: plain scalars are resolved by their text
  nonSpecific,  // "!": the node is taken as text (or as a plain collection)
  str,
  integer,
  floating,
  boolean,
  null,
  seq,
  map,
  merge,
  other,  // anything else; Node::otherTag shows it
};

// Sixteen bytes: a file of 16 MiB can hold eight million nodes.
struct Node {
  std::uint32_t line = 0;  // from 1
  // Scalar text (a recursiveAlias: the anchor's name), or the range of
  // children in Document::children_ (a mapping's are key, value, key,
  // value, ...).
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  Kind kind = Kind::scalar;
  Tag tag = Tag::none;
  bool plain = false;     // a scalar written without quotes or block indicator
  bool complete = false;  // its end was read; only then may an alias name it
};

// A key written twice in one mapping. The lines are those where each
// occurrence is written, which for an alias is the alias's line.
struct RepeatedKey {
  NodeId key;  // the later occurrence
  std::uint32_t line;
  std::uint32_t firstLine;
};

class Document {
 public:
  [[nodiscard]] bool empty() const noexcept { return nodes_.empty(); }
  // How much the file wrote: nodes, references to them and scalar bytes. A
  // reader may spend a fixed multiple of it; aliases can make any walk of
  // the tree as a tree exponentially longer.
  [[nodiscard]] std::size_t extent() const noexcept { return nodes_.size() + children_.size() + texts_.size(); }
  [[nodiscard]] NodeId root() const noexcept { return 0; }
  // The nodes are numbered 0 to size() - 1.
  [[nodiscard]] std::size_t size() const noexcept { return nodes_.size(); }
  [[nodiscard]] const Node& node(NodeId id) const noexcept { return nodes_[id]; }
  [[nodiscard]] std::string_view text(NodeId id) const noexcept;
  [[nodiscard]] std::span<const NodeId> children(NodeId id) const noexcept;
  // A tag of Tag::other as written, shortened when long.
  [[nodiscard]] std::string_view otherTag(NodeId id) const noexcept;
  // In the order of the later occurrences in the file.
  [[nodiscard]] const std::vector<RepeatedKey>& repeatedKeys() const noexcept { return repeated_; }

 private:
  friend class Builder;
  std::vector<Node> nodes_;
  std::string texts_;
  std::vector<NodeId> children_;
  std::vector<std::string> otherTags_;
  std::unordered_map<NodeId, std::uint32_t> otherTagOf_;  // for the nodes of Tag::other
  std::vector<RepeatedKey> repeated_;
};

// Reads the first document of `text` (an empty text or one of only comments
// gives an empty Document). The text is UTF-8, or UTF-16 or UTF-32 opened by
// a byte order mark. Fails with one line, "line N: problem", for text that is
// not well formed in its encoding, holds a control character, is not YAML,
// nests deeper than kMaxDepth, or has an alias without an anchor before it.
[[nodiscard]] Result<Document> readFirstDocument(std::string_view text);

}  // namespace zarquel::yaml
