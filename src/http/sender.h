// The one thing the rest of the program needs of HTTP: send one request and
// get the final answer, or why none came. The updater and the Cloudflare
// requests depend on this alone, so their rules can run against a scripted
// peer in process as well as against the real client.
#pragma once

#include "base/error.h"
#include "http/message.h"

namespace zarquel::http {

class Sender {
 public:
  virtual ~Sender() = default;

  // Sends `request`, following redirects, and returns the final response.
  // An error means no response was received; its message reads
  // `Get "https://host/path": <cause>`. Safe to call from several threads.
  [[nodiscard]] virtual Result<Response> send(const Request& request) const = 0;

 protected:
  Sender() = default;
  Sender(const Sender&) = default;
  Sender& operator=(const Sender&) = default;
};

}  // namespace zarquel::http
