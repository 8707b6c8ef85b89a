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

namespace zarquel {

// Text made of the program's own words and of text that came from a peer
// (an answer's field, a Location, bytes a decoder quotes). Every byte is kept
// as it came, with where it came from and the form it is written in (as it
// is, escaped for a request target, between quotes): a secret is found in the
// bytes as the peer sent them, and only then is each form applied.
class Text {
 public:
  // One form: the written form of a run of bytes, appended to `out`. A form
  // treats each byte alike wherever the run is cut.
  using Form = void (*)(std::string_view bytes, std::string& out);

  Text() = default;
  // The program's own words.
  explicit Text(std::string own) { this->own(own); }
  explicit Text(const char* own) { this->own(own); }

  [[nodiscard]] static Text fromPeer(std::string_view text) { return Text().peer(text); }

  Text& own(std::string_view text);
  Text& peer(std::string_view text);
  Text& append(const Text& other);

  // Writes the bytes [begin, end) in `form`, on top of the forms they have:
  // the form given last is applied last.
  Text& writtenAs(Form form, std::size_t begin = 0, std::size_t end = std::string::npos);

  // The bytes as they came, no form applied.
  [[nodiscard]] const std::string& raw() const noexcept { return raw_; }
  // The text as written out, nothing hidden.
  [[nodiscard]] std::string str() const { return shown({}); }
  [[nodiscard]] bool empty() const noexcept { return raw_.empty(); }

  // The bytes [begin, end) of raw(), each keeping its origin and forms.
  [[nodiscard]] Text slice(std::size_t begin, std::size_t end = std::string::npos) const;

  // The runs of bytes of one origin, in order: [begin, end) of raw() and
  // whether they came from a peer.
  struct Part {
    std::size_t begin;
    std::size_t end;
    bool peer;
  };
  [[nodiscard]] std::vector<Part> parts() const;
  [[nodiscard]] bool peerAt(std::size_t at) const;

  // The text as written out, with every occurrence of a secret that holds a
  // byte of peer text shown as "***", in place of its peer bytes. A secret is
  // looked for in the bytes as they came, and in peer text also with its
  // percent escapes decoded (a URL's "%74ok" is "tok"); the program's own
  // words are never hidden.
  [[nodiscard]] std::string shown(const std::vector<std::string>& secrets) const;

  friend bool operator==(const Text&, const Text&) = default;

 private:
  // Bytes of one origin and the same forms: the raw bytes from the end of
  // the piece before to `end`.
  struct Piece {
    std::size_t end;
    bool peer;
    std::vector<Form> forms;  // applied first to last
    friend bool operator==(const Piece&, const Piece&) = default;
  };
  void add(std::string_view bytes, bool peer, const std::vector<Form>& forms);

  std::string raw_;
  std::vector<Piece> pieces_;  // neighbours differ in origin or forms
};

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
// The earlier name of ZQ_TRY_NO_PREFIX, still used by http/transfer.cpp and
// http/trust.cpp; goes once they use the new one.
#define ZQ_TRY_UNWRAPPED(...) ZQ_TRY_NO_PREFIX(__VA_ARGS__)
