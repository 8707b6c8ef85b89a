// How one hop's answer is taken in, as the transport hands it over: its
// header lines one by one, then its body in pieces. Everything here comes
// from the peer, so every rule that decides what a line or a byte means
// lives here, apart from the transport.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/gzip.h"
#include "http/message.h"

namespace zarquel::http {

// A redirect answer's body is read and dropped so its connection can serve
// the next hop; past this size the connection is given up instead.
inline constexpr std::size_t kRedirectBodyDrainBytes = 64 * 1024;

struct AnswerReader {
  // What the request asked for.
  BodyHandling bodyHandling = BodyHandling::read;
  std::size_t maxBodyBytes = 0;
  bool gzipAsked = false;
  bool headRequest = false;

  // What came. The status and headers are those of the final answer: a 1xx
  // answer's are dropped when its block ends.
  long status = 0;
  std::vector<Header> headers;
  bool headersComplete = false;
  bool redirect = false;  // a redirect the call follows: its body is drained
  std::string body;
  std::size_t drained = 0;
  std::optional<GzipDecoder> gzip;  // set when the body is decoded
  std::optional<Error> decodeError;
  bool bodyTooLarge = false;
  // A byte of the answer arrived, as far as can be told: a header line, a
  // body byte, or (set by the transport) an application-data record of TLS,
  // which also sees the first bytes of a status line that never completed.
  bool answerBegan = false;

  // One header line with its line ending, as the transport passes it on;
  // an empty line ends a header block. Lines after the final block are
  // trailers and are not read.
  void onHeaderLine(std::string_view line);
  // A piece of the body. False to stop the transfer: the body is too large,
  // it does not decode, or a redirect's body is too long to drain.
  [[nodiscard]] bool onBody(std::string_view data);

 private:
  bool keep(std::string_view data);
};

}  // namespace zarquel::http
