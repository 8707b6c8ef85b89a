// Errors as values. An Error is an immutable message with an optional cause;
// wrapping one puts a short prefix naming the failed step in front of the
// cause's message while keeping the cause itself reachable.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarquel {

class Error {
 public:
  explicit Error(std::string message);

  // "prefix: " followed by the cause's message; the cause stays reachable.
  [[nodiscard]] static Error wrap(std::string_view prefix, const Error& cause);

  [[nodiscard]] const std::string& message() const noexcept { return node_->message; }
  [[nodiscard]] std::optional<Error> cause() const;

  // True when this error or one of its causes is `target` itself (the same
  // value, not merely the same text).
  [[nodiscard]] bool is(const Error& target) const noexcept;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or an Error.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

[[nodiscard]] inline std::unexpected<Error> failWrapped(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error::wrap(prefix, cause));
}

}  // namespace zarquel

// Evaluates a Result; on failure returns its error wrapped with `prefix` from
// the enclosing function, otherwise yields the value.
#define ZQ_TRY(prefix, ...)                                                 \
  ({                                                                        \
    auto zq_try_result_ = (__VA_ARGS__);                                    \
    if (!zq_try_result_) return ::zarquel::failWrapped((prefix), zq_try_result_.error()); \
    std::move(zq_try_result_).value();                                      \
  })

// Like ZQ_TRY, for a callee whose error already names its step.
#define ZQ_TRY_UNWRAPPED(...)                                                 \
  ({                                                                        \
    auto zq_try_result_ = (__VA_ARGS__);                                    \
    if (!zq_try_result_) return std::unexpected(std::move(zq_try_result_).error()); \
    std::move(zq_try_result_).value();                                      \
  })
