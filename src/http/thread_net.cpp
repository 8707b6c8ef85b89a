#include "http/thread_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "http/client.h"

namespace zarquel::http {

namespace {

// Time as the session bound counts it: it goes on while the machine
// sleeps, unlike the steady clock.
std::chrono::nanoseconds bootTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Whether `address` is `ip` (in any of its textual forms) and `port`.
bool sameEndpoint(const sockaddr_storage& address, const char* ip, int port) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    in_addr parsed{};
    return ntohs(v4.sin_port) == port && inet_pton(AF_INET, ip, &parsed) == 1 &&
           parsed.s_addr == v4.sin_addr.s_addr;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    in6_addr parsed{};
    return ntohs(v6.sin6_port) == port && inet_pton(AF_INET6, ip, &parsed) == 1 &&
           std::memcmp(&parsed, &v6.sin6_addr, sizeof parsed) == 0;
  }
  return false;
}

}  // namespace

ThreadNet& ThreadNet::current() {
  // One of the two objects of the program destroyed at exit, on purpose (the
  // other is trust.cpp's directoryFailure): it belongs to its thread, and the
  // exiting thread's is its own.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
  thread_local ThreadNet net;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  return net;
}

CURLM* ThreadNet::multi() {
  if (multi_ == nullptr) multi_ = curl_multi_init();
  return multi_;
}

void ThreadNet::closeConnections() {
  if (multi_ == nullptr) return;
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

void ThreadNet::dropAll() {
  // The connections first: their transfers were the share's users.
  closeConnections();
  if (sessions_ != nullptr) curl_share_cleanup(sessions_);
  sessions_ = nullptr;
  sessionsTried_ = false;
}

void ThreadNet::keepOnlyWhileValid(const TrustVersion& now) {
  if (trust_ != now || (sessions_ != nullptr && bootTime() - sessionsMade_ >= kSessionLifetime)) dropAll();
  trust_ = now;
}

CURLSH* ThreadNet::sessionShare() {
  if (!sessionsTried_) {
    sessionsTried_ = true;
    sessionsMade_ = bootTime();
    sessions_ = curl_share_init();
    if (sessions_ != nullptr &&
        curl_share_setopt(sessions_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(sessions_);
      sessions_ = nullptr;
    }
  }
  return sessions_;
}

void ThreadNet::addSocket(curl_socket_t fd, std::uint64_t attempt) { sockets_.push_back(OpenSocket{fd, attempt}); }

void ThreadNet::removeSocket(curl_socket_t fd) {
  std::erase_if(sockets_, [fd](const OpenSocket& s) { return s.fd == fd; });
}

const ThreadNet::OpenSocket* ThreadNet::socketBetween(const char* peerIp, int peerPort, const char* localIp,
                                                      int localPort) const {
  for (const OpenSocket& open : sockets_) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(open.fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
        ::getpeername(open.fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
        sameEndpoint(local, localIp, localPort) && sameEndpoint(peer, peerIp, peerPort)) {
      return &open;
    }
  }
  return nullptr;
}

bool ThreadNet::opened(std::uint64_t attempt) const {
  return std::any_of(sockets_.begin(), sockets_.end(), [attempt](const OpenSocket& s) { return s.attempt == attempt; });
}

const std::string& systemBundle() {
  // Read once, and never destroyed: every transfer of every thread reads
  // it, up to the end of the process.
  static const std::string* const bundle = [] {
    auto* path = new std::string();
    if (CURL* easy = curl_easy_init()) {
      char* info = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &info) == CURLE_OK && info != nullptr) *path = info;
      curl_easy_cleanup(easy);
    }
    return path;
  }();
  return *bundle;
}

void globalInit() {
  // OpenSSL would otherwise free its global state from an exit handler,
  // under the feet of a thread still in a handshake while the process
  // exits. The state is left to the end of the process instead, and for the
  // same reason curl_global_cleanup is never called.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

void closeThreadConnections() { ThreadNet::current().closeConnections(); }

}  // namespace zarquel::http
