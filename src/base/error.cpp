#include "base/error.h"

namespace zarquel {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix).append(": ").append(cause.message());
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::is(const Error& target) const noexcept {
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    if (node == target.node_.get()) return true;
  }
  return false;
}

}  // namespace zarquel
