// Errors as values. An Error is an immutable message with an optional cause;
// wrapping one puts a short prefix naming the failed step in front of the
// cause's message while keeping the cause itself reachable. A message keeps
// the text that came from a peer apart from the program's own words, so a
// secret a peer may echo is hidden there, and only there, when the message
// is written out.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace zarquel {

class Error {
 public:
  explicit Error(std::string message) : Error(Text(std::move(message))) {}
  explicit Error(Text message);

  // "prefix: " followed by the cause's message; the cause stays reachable.
  [[nodiscard]] static Error wrap(std::string_view prefix, const Error& cause) {
    return wrap(Text(std::string(prefix)), cause);
  }
  [[nodiscard]] static Error wrap(Text prefix, const Error& cause);

  // The message as written out: the secrets this error hides are shown as
  // "***" inside its peer text and its causes'.
  [[nodiscard]] std::string message() const;
  // The cause, hiding what this error hides.
  [[nodiscard]] std::optional<Error> cause() const;

  // This error, its causes included, with `secret` shown as "***" wherever
  // an occurrence of it holds their peer text (Text::shown). The secret is
  // searched for without the white space at its ends; one that is empty or
  // all white space is never searched for.
  [[nodiscard]] Error hiding(std::string_view secret) const;

  // True when this error or one of its causes is `target` itself (the same
  // value, not merely the same text).
  [[nodiscard]] bool is(const Error& target) const noexcept;

 private:
  struct Node {
    Text text;  // the whole message, or the prefix before the cause's
    std::shared_ptr<const Node> cause;
  };
  using Secrets = std::shared_ptr<const std::vector<std::string>>;
  Error(std::shared_ptr<const Node> node, Secrets secrets) : node_(std::move(node)), secrets_(std::move(secrets)) {}

  std::shared_ptr<const Node> node_;
  Secrets secrets_;  // null when nothing is hidden
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or an Error.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

[[nodiscard]] inline std::unexpected<Error> fail(Text message) { return std::unexpected(Error(std::move(message))); }

[[nodiscard]] inline std::unexpected<Error> failWrapped(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error::wrap(prefix, cause));
}

[[nodiscard]] inline std::unexpected<Error> failWrapped(Text prefix, const Error& cause) {
  return std::unexpected(Error::wrap(std::move(prefix), cause));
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

// Like ZQ_TRY, for a callee whose error already names its step: the error
// is returned as it is, no prefix added.
#define ZQ_TRY_NO_PREFIX(...)                                                 \
  ({                                                                        \
    auto zq_try_result_ = (__VA_ARGS__);                                    \
    if (!zq_try_result_) return std::unexpected(std::move(zq_try_result_).error()); \
    std::move(zq_try_result_).value();                                      \
  })
