// The one HTTPS client of the process. Every request of the program goes
// through it; it follows redirects by its own rules, takes proxies from the
// environment, verifies certificates against the system trust store and
// bounds each call by one overall time limit. Safe for use by several threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"
#include "http/sender.h"

namespace zarquel::http {

// Must be called once, before any other thread exists.
void globalInit();

// How long an idle connection stays usable: one idle for longer is not
// reused. A thread whose next request comes within this limit keeps its
// connections; otherwise it closes them (closeThreadConnections).
inline constexpr std::chrono::seconds kIdleConnectionLimit{90};

// Closes the calling thread's cached connections and drops libcurl's caches
// of them (DNS, any trust store it loaded whole), for a thread that is done
// with the network for a long while. Its next request builds them afresh.
// Kept: the TLS sessions the servers offered, so that the next connection
// to one of them resumes its session instead of a full handshake, and the
// small index of the trust bundle (trust.h).
void closeThreadConnections();

class Client final : public Sender {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

  explicit Client(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request`, following redirects, and returns the final response.
  // An error means no response was received; its message reads
  // `Get "https://host/path": <cause>`: the method word of the first
  // request, the URL of the one that failed as it went on the wire, any
  // password as "***", and the credential of an Authorization header as
  // "***" inside what a server decided of the URL or the cause.
  [[nodiscard]] Result<Response> send(const Request& request) const override;

  [[nodiscard]] std::chrono::milliseconds timeout() const noexcept { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace zarquel::http
