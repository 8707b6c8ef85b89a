// Decoding of gzip answers, done by the client itself so that exactly one
// encoding is undone and undone whole: every member of a multi-member body,
// and a body cut short is a failed read rather than a shorter answer.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace zarquel::http {

// Whether a Content-Encoding value names gzip alone ("gzip", any case).
// Anything else ("x-gzip", "deflate", "gzip, gzip") is left as it came.
[[nodiscard]] bool isGzipEncoding(std::string_view contentEncoding);

class GzipDecoder {
 public:
  // Receives decoded bytes; returning false stops the decoding, and the
  // feed that called it fails with "stopped".
  using Sink = std::function<bool(std::string_view)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next piece of the body into `sink`.
  [[nodiscard]] Status feed(std::string_view compressed, const Sink& sink);
  // The body has ended: fails unless it ended right after a member (or was
  // empty).
  [[nodiscard]] Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zarquel::http
