// The network state each thread keeps between its requests, and the set-up
// of the process's TLS and libcurl globals. The http layer's own header,
// for transfer.cpp: nothing above the http layer sees libcurl.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/trust.h"

namespace zarquel::http {

// A TLS session is resumed only this long after the full handshake that
// verified the server's certificate: a resumption shows no certificate, and
// each one brings new tickets, so without a bound a server is trusted on a
// verification as old as the process (TLS 1.3 lets a server keep one ticket
// for 7 days, and renew it on every resumption). A day costs one full
// handshake per server a day, and holds a server's changed certificate (a new
// CA, a new name, a revoked leaf) to that day at most (and the connections
// made then to kConnectionLifetime more), as libcurl holds a loaded trust
// store by default. A changed trust store ends the sessions at once.
inline constexpr std::chrono::hours kSessionLifetime{24};
// A kept connection is closed once it is this old, however often it was
// reused, so that a connection verified against an older trust store (or an
// older certificate of its server) serves requests no longer than this. An
// hour, as nginx closes a kept connection after an hour by default
// (keepalive_time): a program checking every minute pays one new connection,
// which resumes its session, an hour.
inline constexpr std::chrono::seconds kConnectionLifetime{60 * 60};

// The network state of one thread: a multi handle and a share of TLS
// sessions. The multi holds that thread's connection cache, DNS cache and
// libcurl's cache of a trust store it loaded whole, so sequential requests
// of one thread to one host share a connection and a handshake; the share
// holds the TLS sessions its servers offered, so a new connection to one of
// them resumes its session instead of a full handshake. No two threads ever
// share curl state, so neither needs a lock, and none is ever held across a
// handshake. The multi is cleaned up when its thread ends or when the
// thread says it is done with the network for a while
// (closeThreadConnections); the share lives as long as its thread, or
// kSessionLifetime. Both are dropped before a request that finds the trust
// store changed since they were made (keepOnlyWhileValid). At
// process exit that is the exiting thread's own state, which is idle then,
// and OpenSSL stays usable because it registers no exit handler (see
// globalInit).
class ThreadNet {
 public:
  // A socket this thread's transfers opened and libcurl has not closed yet,
  // with the attempt that opened it.
  struct OpenSocket {
    curl_socket_t fd;
    std::uint64_t attempt;
  };

  // The calling thread's.
  [[nodiscard]] static ThreadNet& current();

  ThreadNet() = default;
  ThreadNet(const ThreadNet&) = delete;
  ThreadNet& operator=(const ThreadNet&) = delete;
  ~ThreadNet() { dropAll(); }

  // The multi handle, made on first use; null when it could not be made.
  [[nodiscard]] CURLM* multi();
  // Closes the connections; the sessions stay.
  void closeConnections();

  // Before a request that makes or reuses a TLS connection: a new version of
  // the trust store drops every connection, session and store that was made
  // under the old one; sessions also go when the share is older than
  // kSessionLifetime (and the connections with them, which that share's
  // sessions made).
  void keepOnlyWhileValid(const TrustVersion& now);

  // The session share, made on first use; null when it could not be made,
  // and each transfer then keeps its sessions to itself.
  [[nodiscard]] CURLSH* sessionShare();

  // A new number for an attempt at a hop: a socket it opens is a new
  // connection, any other one a kept connection.
  [[nodiscard]] std::uint64_t nextAttempt() { return ++attempts_; }

  // Every socket of this thread's connections, so that a kept connection
  // can be looked at before it is used again. Kept up to date by the open
  // and close callbacks of the transfers, which libcurl calls on this
  // thread only, the cleanup of the multi included. Adding may throw
  // std::bad_alloc.
  void addSocket(curl_socket_t fd, std::uint64_t attempt);
  void removeSocket(curl_socket_t fd);
  // The socket whose two ends are these, if any.
  [[nodiscard]] const OpenSocket* socketBetween(const char* peerIp, int peerPort, const char* localIp,
                                                int localPort) const;
  // Whether `attempt` opened a socket that is still open.
  [[nodiscard]] bool opened(std::uint64_t attempt) const;

 private:
  // Closes the connections and forgets the sessions.
  void dropAll();

  CURLM* multi_ = nullptr;
  CURLSH* sessions_ = nullptr;
  bool sessionsTried_ = false;
  std::vector<OpenSocket> sockets_;
  std::uint64_t attempts_ = 0;
  // When the share was made: every session in it comes from a full
  // handshake made since.
  std::chrono::nanoseconds sessionsMade_{};
  // The trust store's version that the connections and sessions were made
  // under.
  std::optional<TrustVersion> trust_;
};

// The bundle libcurl was built to trust when told nothing else, if any.
[[nodiscard]] const std::string& systemBundle();

}  // namespace zarquel::http
