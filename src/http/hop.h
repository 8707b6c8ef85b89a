// The hops of a call: each request the client sends (the first, and one per
// followed redirect), the choices that follow from it, and what came back.
// Plain data shared by the transfer that runs a hop and the redirect policy
// that makes the next one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "http/message.h"

namespace zarquel::http {

// A connection (TCP, a proxy's tunnel, the TLS handshake) that is not up by
// then is given up, so that a peer that accepts and stalls costs this much
// and not the whole time limit of the call.
inline constexpr std::chrono::milliseconds kConnectLimit{10'000};

// The first header of this name, compared without regard to case.
[[nodiscard]] std::optional<std::string_view> findHeader(const std::vector<Header>& headers, std::string_view name);
// Whether an answer with these headers is decoded as gzip: its first
// Content-Encoding line decides, and only "gzip" alone means decode once.
// Later lines are not read into it, so two "gzip" lines are decoded once,
// while one line "gzip, gzip" is left as it came.
[[nodiscard]] bool gzipEncoded(const std::vector<Header>& headers);

// One request of a call; a redirect makes the next one from it.
struct Hop {
  std::string method;
  Text url;  // a Location's part of it marked as peer text
  std::vector<Header> headers;
  const std::string* body = nullptr;
  Addresses addresses = Addresses::any;  // kept by every redirect
};

// The body a hop sends, if any. POST, PUT and PATCH always send one, an
// empty one stated as "Content-Length: 0" when the caller gave none.
[[nodiscard]] std::optional<std::string_view> bodyOf(const Hop& hop);

// The choices for one transfer that follow from the request itself.
struct HopChoices {
  // Ask for gzip and decode a gzip answer; not when the caller asked for an
  // encoding of its own, whose bytes are then the caller's affair.
  bool askGzip = true;
  // May go again, once, on a new connection when the reused one died before
  // any byte of the answer: a body-less GET, over https, where TLS tells
  // whether a byte of the answer came.
  bool resendable = false;
  // How long setting up a connection may take: a fixed limit, or just past
  // what is left of the call, whose own deadline then speaks.
  std::chrono::milliseconds connectLimit{0};
};

[[nodiscard]] HopChoices choicesFor(const Hop& hop, std::chrono::milliseconds remaining);

// Whether a hop makes a TLS connection through `proxy` ("" for none): to its
// server, or to an https proxy. One that does not needs no trust store.
[[nodiscard]] bool usesTls(const Hop& hop, std::string_view proxy);

enum class HopEnd {
  finished,   // the transfer ended: see `failure`
  headersIn,  // the final headers are in and the body is not wanted
  cancelled,
  timedOut,   // the call's deadline passed
};

struct HopResult {
  HopEnd end = HopEnd::finished;
  long status = 0;
  std::vector<Header> headers;   // of the final (not 1xx) answer
  bool headersComplete = false;  // that answer's header block is in
  bool redirect = false;         // a redirect the call follows; its body was dropped
  bool decoded = false;          // the body came gzip-encoded and is given decoded
  std::string body;
  std::optional<Error> failure;  // why a finished transfer failed
};

}  // namespace zarquel::http
