/*
 * Keeps each error as a chain of immutable nodes, outermost message first. Wrapping adds a node in
 * front and hiding replaces only the secret list, so errors share nodes freely and no existing one
 * changes. The list sits beside the chain and is applied when message() writes the text out.
 */
#include "base/error.h"

#include <algorithm>
#include <utility>

namespace zarquel {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

}  // namespace

Error::Error(Text message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

// The new error takes over the cause's secret list; without it, adding a prefix would bring a
// hidden secret back into view.
Error Error::wrap(Text prefix, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(prefix), cause.node_}), cause.secrets_);
}

std::string Error::message() const {
  const std::vector<std::string> none;
  const std::vector<std::string>& secrets = secrets_ ? *secrets_ : none;
  if (!node_->cause) return node_->text.shown(secrets);
  // The chain is shown as one text, so that a secret split across a prefix
  // and its cause is found too.
  Text whole;
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    whole.append(node->text);
    if (node->cause) whole.own(": ");
  }
  return whole.shown(secrets);
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause, secrets_);
}

Error Error::hiding(std::string_view secret) const {
  const std::size_t first = secret.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return *this;
  const std::string trimmed(secret.substr(first, secret.find_last_not_of(kWhiteSpace) - first + 1));
  // Copied rather than extended in place, since other errors may share the list.
  auto secrets = std::make_shared<std::vector<std::string>>(secrets_ ? *secrets_ : std::vector<std::string>{});
  if (std::find(secrets->begin(), secrets->end(), trimmed) == secrets->end()) secrets->push_back(trimmed);
  return Error(node_, std::move(secrets));
}

bool Error::is(const Error& target) const noexcept {
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    // Nodes are compared by address; hiding() keeps the node, so its result still matches.
    if (node == target.node_.get()) return true;
  }
  return false;
}

}  // namespace zarquel
