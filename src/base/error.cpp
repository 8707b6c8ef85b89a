/*
 * Stores message text as one string plus the byte ranges that came from a peer, and chains such
 * texts into immutable, shared error nodes. parts() turns the ranges into runs that append() and
 * slice() replay through peer() and own(), so origin survives copying. Secrets sit in the Error
 * handle, not in the nodes: hiding() swaps the handle's list, and message() applies that list to
 * the peer ranges of each node it walks.
 */
#include "base/error.h"

#include <algorithm>

#include "base/text.h"

namespace zarquel {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
constexpr std::string_view kHidden = "***";

}  // namespace

Text& Text::own(std::string_view text) {
  text_.append(text);
  return *this;
}

Text& Text::peer(std::string_view text) {
  if (text.empty()) return *this;
  const std::size_t begin = text_.size();
  text_.append(text);
  // Touching runs merge so that shown() can find a secret that arrived in pieces: peer("to") then
  // peer("ken") gives the one range [0, 5), not [0, 2) and [2, 5).
  if (!peer_.empty() && peer_.back().end == begin) {
    peer_.back().end = text_.size();
  } else {
    peer_.push_back({begin, text_.size()});
  }
  return *this;
}

Text& Text::append(const Text& other) {
  for (const Part& part : other.parts()) {
    const std::string_view bytes = std::string_view(other.text_).substr(part.begin, part.end - part.begin);
    if (part.peer) {
      peer(bytes);
    } else {
      own(bytes);
    }
  }
  return *this;
}

Text Text::slice(std::size_t begin, std::size_t end) const {
  end = std::min(end, text_.size());
  Text out;
  if (begin >= end) return out;
  for (const Part& part : parts()) {
    const std::size_t from = std::max(part.begin, begin);
    const std::size_t to = std::min(part.end, end);
    if (from >= to) continue;
    const std::string_view bytes = std::string_view(text_).substr(from, to - from);
    if (part.peer) {
      out.peer(bytes);
    } else {
      out.own(bytes);
    }
  }
  return out;
}

std::vector<Text::Part> Text::parts() const {
  std::vector<Part> out;
  // With text "got abc!" and the peer range [4, 7), the parts are [0, 4) own, [4, 7) peer and [7,
  // 8) own.
  std::size_t at = 0;
  for (const Range& r : peer_) {
    if (at < r.begin) out.push_back({at, r.begin, false});
    out.push_back({r.begin, r.end, true});
    at = r.end;
  }
  if (at < text_.size()) out.push_back({at, text_.size(), false});
  return out;
}

std::string Text::shown(const std::vector<std::string>& secrets) const {
  if (secrets.empty() || peer_.empty()) return text_;
  std::string out;
  out.reserve(text_.size());
  std::size_t at = 0;
  for (const Range& r : peer_) {
    out.append(text_, at, r.begin - at);
    // Masking works on a copy of the run, because "***" may differ in length from the secret and
    // the later ranges index the unchanged text_.
    std::string piece = text_.substr(r.begin, r.end - r.begin);
    for (const std::string& secret : secrets) (void)replaceAll(piece, secret, kHidden);
    out.append(piece);
    at = r.end;
  }
  out.append(text_, at);
  return out;
}

Error::Error(Text message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::wrap(Text prefix, const Error& cause) {
  // The new error takes over the cause's secrets, so they are masked in the prefix's peer text
  // too.
  return Error(std::make_shared<const Node>(Node{std::move(prefix), cause.node_}), cause.secrets_);
}

std::string Error::message() const {
  const std::vector<std::string> none;
  const std::vector<std::string>& secrets = secrets_ ? *secrets_ : none;
  std::string out;
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    out.append(node->text.shown(secrets));
    if (node->cause) out.append(": ");
  }
  return out;
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause, secrets_);
}

Error Error::hiding(std::string_view secret) const {
  const std::size_t first = secret.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return *this;
  const std::string trimmed(secret.substr(first, secret.find_last_not_of(kWhiteSpace) - first + 1));
  // A fresh list is built because other errors may share the old one, and they must not start
  // hiding this secret.
  auto secrets = std::make_shared<std::vector<std::string>>(secrets_ ? *secrets_ : std::vector<std::string>{});
  if (std::find(secrets->begin(), secrets->end(), trimmed) == secrets->end()) secrets->push_back(trimmed);
  return Error(node_, std::move(secrets));
}

bool Error::is(const Error& target) const noexcept {
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    // Nodes are compared by address. Copies and the results of hiding() share the node, so they
    // still match.
    if (node == target.node_.get()) return true;
  }
  return false;
}

}  // namespace zarquel
