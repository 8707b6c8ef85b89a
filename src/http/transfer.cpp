#include "http/transfer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "base/text.h"
#include "http/gzip.h"
#include "http/redirect.h"
#include "http/rules.h"
#include "http/trust.h"
#include "http/url.h"

namespace zarquel::http {

namespace {

// A redirect answer's body is read and dropped so its connection can serve
// the next hop; past this size the connection is given up instead.
constexpr std::size_t kRedirectBodyDrainBytes = 64 * 1024;
// A connection (TCP, a proxy's tunnel, the TLS handshake) that is not up by
// then is given up, so that a peer that accepts and stalls costs this much
// and not the whole time limit of the call.
constexpr std::chrono::milliseconds kConnectLimit{10'000};
// A TLS session is resumed only this long after the full handshake that
// verified the server's certificate: a resumption shows no certificate, and
// each one brings new tickets, so without a bound a server is trusted on a
// verification as old as the process (TLS 1.3 lets a server keep one ticket
// for 7 days, and renew it on every resumption). A day costs one full
// handshake per server a day, and holds a server's changed certificate (a new
// CA, a new name, a revoked leaf) to that day at most (and the connections
// made then to kConnectionLifetime more), as libcurl holds a loaded trust
// store by default. A changed trust store ends the sessions at once.
constexpr std::chrono::hours kSessionLifetime{24};
// A kept connection is closed once it is this old, however often it was
// reused, so that a connection verified against an older trust store (or an
// older certificate of its server) serves requests no longer than this. An
// hour, as nginx closes a kept connection after an hour by default
// (keepalive_time): a program checking every minute pays one new connection,
// which resumes its session, an hour.
constexpr std::chrono::seconds kConnectionLifetime{60 * 60};

// Time as the session bound counts it: it goes on while the machine
// sleeps, unlike the steady clock.
std::chrono::nanoseconds bootTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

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
struct ThreadNet {
  // A socket this thread's transfers opened and libcurl has not closed yet,
  // with the attempt that opened it (see Exchange::attempt).
  struct OpenSocket {
    curl_socket_t fd;
    std::uint64_t attempt;
  };

  CURLM* multi = nullptr;
  CURLSH* sessions = nullptr;
  bool sessionsTried = false;
  // Every socket of this thread's connections, so that a kept connection
  // can be looked at before it is used again (idleConnectionDirty). Kept up
  // to date by the open and close callbacks, which libcurl calls on this
  // thread only, the cleanup of the multi included.
  std::vector<OpenSocket> sockets;
  std::uint64_t attempts = 0;
  // When the share was made: every session in it comes from a full
  // handshake made since.
  std::chrono::nanoseconds sessionsMade{};
  // The trust store's version that the connections and sessions were made
  // under.
  std::optional<TrustVersion> trust;
  ThreadNet() = default;
  ThreadNet(const ThreadNet&) = delete;
  ThreadNet& operator=(const ThreadNet&) = delete;
  ~ThreadNet() { dropAll(); }

  // Closes the connections and forgets the sessions.
  void dropAll() {
    // The connections first: their transfers were the share's users.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (sessions != nullptr) curl_share_cleanup(sessions);
    multi = nullptr;
    sessions = nullptr;
    sessionsTried = false;
  }

  // Before a request that makes or reuses a TLS connection: a new version of
  // the trust store drops every connection, session and store that was made
  // under the old one; sessions also go when the share is older than
  // kSessionLifetime (and the connections with them, which that share's
  // sessions made).
  void keepOnlyWhileValid(const TrustVersion& now) {
    if (trust != now || (sessions != nullptr && bootTime() - sessionsMade >= kSessionLifetime)) dropAll();
    trust = now;
  }

  // The session share, made on first use; null when it could not be made,
  // and each transfer then keeps its sessions to itself.
  CURLSH* sessionShare() {
    if (!sessionsTried) {
      sessionsTried = true;
      sessionsMade = bootTime();
      sessions = curl_share_init();
      if (sessions != nullptr &&
          curl_share_setopt(sessions, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        curl_share_cleanup(sessions);
        sessions = nullptr;
      }
    }
    return sessions;
  }
};
// One of the two objects of the program destroyed at exit, on purpose (the
// other is trust.cpp's directoryFailure): it belongs to its thread, and the
// exiting thread's is its own.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
thread_local ThreadNet threadNet;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// The body a hop sends, if any. POST, PUT and PATCH always send one, an
// empty one stated as "Content-Length: 0" when the caller gave none.
std::optional<std::string_view> bodyOf(const Hop& hop) {
  if (hop.body != nullptr) return std::string_view(*hop.body);
  if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") return std::string_view("");
  return std::nullopt;
}

// What the transfer callbacks collect for one hop.
struct Exchange {
  BodyHandling bodyHandling = BodyHandling::read;
  std::size_t maxBodyBytes = 0;
  bool gzipAsked = false;
  bool headRequest = false;
  bool resendable = false;  // see HopChoices

  long status = 0;
  std::vector<Header> headers;
  bool headersComplete = false;
  bool redirect = false;
  std::string body;
  std::size_t drained = 0;
  std::optional<GzipDecoder> gzip;
  std::optional<Error> decodeError;
  bool bodyTooLarge = false;
  bool outOfMemory = false;

  // Times the request was about to be written on a connection.
  int requestsWritten = 0;
  // A byte of the answer arrived, as far as can be told: a header line, a
  // body byte, or an application-data record of TLS (which also sees the
  // first bytes of a status line that never completed).
  bool answerBegan = false;
  // The transfer wanted to send the request again and was stopped; why the
  // first attempt failed, in libcurl's words, or empty after a quiet close.
  std::optional<std::string> resendRefused;
  char errorText[CURL_ERROR_SIZE] = {};

  // The trust store of this transfer, the options chosen for it
  // (trustOptionsFor: whether its TLS contexts take the lookups), and why
  // one could not.
  TrustStore trust;
  TrustOptions trustOptions;
  std::optional<Error> trustFailure;

  // This attempt at the hop, numbered per thread: a socket it opened is a
  // new connection, any other one a kept connection.
  std::uint64_t attempt = 0;
  CURL* easy = nullptr;
  bool newConnection = false;  // made with Reuse::newConnection: nothing to judge
  // A kept connection was found with bytes waiting before the request was
  // written on it; libcurl closed it and the hop goes again.
  bool setAsideDirty = false;

  [[nodiscard]] bool resendAllowed() const { return resendable && !answerBegan && requestsWritten == 1; }

  void refuseResend() {
    if (resendRefused) return;
    // The error text, written once per transfer, holds the first attempt's
    // failure when libcurl saw one (a reset); a quiet close leaves none.
    resendRefused = std::string(errorText);
  }

  void onHeaderLine(std::string_view line) {
    answerBegan = true;
    if (headersComplete) return;  // trailers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (status == 0) return;
      if (status / 100 == 1) {
        status = 0;
        headers.clear();
        return;
      }
      headersComplete = true;
      redirect = isFollowedRedirect(status, headers);
      if (!redirect && bodyHandling == BodyHandling::read && gzipAsked && !headRequest) {
        if (gzipEncoded(headers)) gzip.emplace();
      }
      return;
    }
    if (line.starts_with("HTTP/")) {
      const std::size_t space = line.find(' ');
      const std::string_view code = space == std::string_view::npos ? "" : line.substr(space + 1, 3);
      status = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })
                   ? std::stol(std::string(code))
                   : 0;
      headers.clear();
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (!headers.empty()) headers.back().value.append(" ").append(trimBlanks(line));
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1)))});
  }

  bool keep(std::string_view data) {
    if (data.size() > maxBodyBytes - body.size()) {
      bodyTooLarge = true;
      return false;
    }
    body.append(data);
    return true;
  }

  // Returns false to stop the transfer.
  bool onBody(std::string_view data) {
    answerBegan = true;
    if (redirect) {
      drained += data.size();
      return drained <= kRedirectBodyDrainBytes;
    }
    if (bodyHandling == BodyHandling::discard) return true;
    if (!gzip) return keep(data);
    if (Status s = gzip->feed(data, [this](std::string_view out) { return keep(out); }); !s) {
      if (!bodyTooLarge) decodeError = s.error();
      return false;
    }
    return true;
  }
};

// The exchange whose transfer this thread is driving, for the TLS message
// callback: a connection outlives the easy handle that made it, so the
// callback cannot be handed the exchange when the connection is made.
thread_local Exchange* drivenExchange = nullptr;

// Callbacks run inside libcurl's C code: nothing may be thrown through it.
size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    exchange.onHeaderLine(std::string_view(data, size * count));
  } catch (...) {
    exchange.outOfMemory = true;
    return 0;
  }
  return size * count;
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    if (!exchange.onBody(std::string_view(data, size * count))) return 0;
  } catch (...) {
    exchange.outOfMemory = true;
    return 0;
  }
  return size * count;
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

// The socket of this thread whose two ends are these, if any.
const ThreadNet::OpenSocket* socketBetween(const char* peerIp, int peerPort, const char* localIp, int localPort) {
  for (const ThreadNet::OpenSocket& open : threadNet.sockets) {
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

// Whether the connection the request is about to go on is a kept one with
// something readable: bytes the server wrote unasked (an answer nobody
// asked for, a "408 Request Timeout" before it closes), a TLS close_notify,
// the end of the stream or an error. Such bytes would be read as the answer
// to the request, so the connection is not used again, whatever its
// protocol. TLS records that OpenSSL already holds count as readable too. A
// new connection is not judged: the server's session tickets may still be
// on their way after the handshake. A kept connection whose socket cannot be
// found (a libcurl that made it without the open callback) cannot be looked
// at and counts as dirty, which costs at most a new connection.
bool idleConnectionDirty(const Exchange& exchange, const char* peerIp, int peerPort, const char* localIp,
                         int localPort) {
  const ThreadNet::OpenSocket* open = socketBetween(peerIp, peerPort, localIp, localPort);
  if (open == nullptr) {
    const bool openedOne = std::any_of(threadNet.sockets.begin(), threadNet.sockets.end(),
                                       [&](const ThreadNet::OpenSocket& s) { return s.attempt == exchange.attempt; });
    return !openedOne;
  }
  if (open->attempt == exchange.attempt) return false;
  pollfd waiting{open->fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&waiting, 1, 0) != 0) return true;
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(exchange.easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr) {
    return SSL_has_pending(static_cast<SSL*>(tls->internals)) != 0;
  }
  return false;
}

// Called each time the request is about to be written on a connection:
// once, unless libcurl means to send it again after the connection it
// reused died under it. Only a body-less GET whose answer had not begun may
// go again; anything else fails with the first attempt's cause. Before the
// first write a kept connection with bytes waiting is refused: libcurl then
// closes it (a transfer aborted here never returns its connection to the
// cache), and the hop goes again on a new one (runHop), which is safe for
// every method since nothing of the request was sent.
int prereqCallback(void* user, char* peerIp, char* localIp, int peerPort, int localPort) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (exchange.requestsWritten == 0 && !exchange.newConnection &&
      idleConnectionDirty(exchange, peerIp, peerPort, localIp, localPort)) {
    exchange.setAsideDirty = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (exchange.requestsWritten == 0 || (exchange.resendAllowed() && !exchange.resendRefused)) {
    ++exchange.requestsWritten;
    return CURL_PREREQFUNC_OK;
  }
  exchange.refuseResend();
  return CURL_PREREQFUNC_ABORT;
}

// A new connection after the request was written is a resend on its way:
// refused before it costs a connection, unless it is allowed.
curl_socket_t openSocketCallback(void* user, curlsocktype, curl_sockaddr* address) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (exchange.requestsWritten > 0 && !exchange.resendAllowed()) {
    exchange.refuseResend();
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    threadNet.sockets.push_back(ThreadNet::OpenSocket{fd, exchange.attempt});
  } catch (...) {
    ::close(fd);
    exchange.outOfMemory = true;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// libcurl closes every socket the open callback made through here, on the
// thread whose multi holds the connection.
int closeSocketCallback(void*, curl_socket_t fd) {
  auto& sockets = threadNet.sockets;
  sockets.erase(std::remove_if(sockets.begin(), sockets.end(), [fd](const ThreadNet::OpenSocket& s) { return s.fd == fd; }),
                sockets.end());
  return ::close(fd);
}

// Marks the answer as begun on the first application data after the
// request: TLS 1.3 tells the record's type only once it is decrypted.
void tlsMessageCallback(int writing, int, int contentType, const void* data, size_t length, SSL* ssl, void*) {
  Exchange* exchange = drivenExchange;
  if (writing != 0 || exchange == nullptr || exchange->requestsWritten == 0 || length < 1) return;
  const auto type = *static_cast<const unsigned char*>(data);
  if (type != SSL3_RT_APPLICATION_DATA) return;
  if (contentType == SSL3_RT_INNER_CONTENT_TYPE ||
      (contentType == SSL3_RT_HEADER && SSL_version(ssl) != TLS1_3_VERSION)) {
    exchange->answerBegan = true;
  }
}

// Every TLS context of a transfer, the server's and an https proxy's,
// passes here before its handshake.
CURLcode sslContextCallback(CURL*, void* sslContext, void* user) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_msg_callback(context, tlsMessageCallback);
  auto& exchange = *static_cast<Exchange*>(user);
  if (!exchange.trustOptions.lookup()) return CURLE_OK;
  try {
    if (Status ready = prepareTrustContext(context, exchange.trust, exchange.trustOptions); !ready) {
      exchange.trustFailure = ready.error();
      return CURLE_SSL_CACERT_BADFILE;
    }
  } catch (...) {
    exchange.outOfMemory = true;
    return CURLE_OUT_OF_MEMORY;
  }
  return CURLE_OK;
}

// The bundle libcurl was built to trust when told nothing else, if any.
// Read once, and never destroyed: every transfer of every thread reads it,
// up to the end of the process.
const std::string& systemBundle() {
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

// Whether a hop makes a TLS connection: to its server, or to an https
// proxy. One that does not needs no trust store.
bool usesTls(const Hop& hop, const std::string& proxy) {
  const auto target = endpointOf(hop.url);
  return !target || target->scheme != "http" || equalsIgnoringAsciiCase(std::string_view(proxy).substr(0, 8), "https://");
}

// Sets the options of one easy handle, each one checked: the first that
// libcurl refuses fails the transfer, named, and none after it is set. A
// transfer never goes out with an option silently left at its default.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  template <typename T>
  void operator()(CURLoption option, T value) {
    // libcurl reads an integer option as a long and a large size as a
    // curl_off_t; an int or a bool would be read wrongly.
    static_assert(!std::is_integral_v<T> || std::is_same_v<T, long> || std::is_same_v<T, curl_off_t>);
    if (failure_) return;
    if (const CURLcode code = curl_easy_setopt(easy_, option, value); code != CURLE_OK) {
      const curl_easyoption* known = curl_easy_option_by_id(option);
      const std::string name = known != nullptr ? known->name : std::to_string(static_cast<int>(option));
      failure_ = Error("cannot set libcurl option " + name + ": " + curl_easy_strerror(code));
    }
  }

  // A location of the trust store, when one is to be set ("" for none).
  void location(CURLoption option, const std::optional<std::string>& path) {
    if (path) (*this)(option, path->empty() ? static_cast<const char*>(nullptr) : path->c_str());
  }

  [[nodiscard]] Status status() const {
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  CURL* easy_;
  std::optional<Error> failure_;
};

Result<HeaderList> buildHeaderList(const Hop& hop, const HopChoices& choices) {
  HeaderList list;
  const auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  bool ok = true;
  if (choices.askGzip) ok = add("Accept-Encoding: gzip");
  for (const Header& h : hop.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Switch off what libcurl would add on its own: a form Content-Type for
  // bodies, "Expect: 100-continue" for large ones (a wait of up to a second
  // before the body), and "Accept: */*".
  if (bodyOf(hop) && !findHeader(hop.headers, "Content-Type")) ok = ok && add("Content-Type:");
  if (!findHeader(hop.headers, "Expect")) ok = ok && add("Expect:");
  if (!findHeader(hop.headers, "Accept")) ok = ok && add("Accept:");
  // An http:// request through a proxy would also carry libcurl's obsolete
  // "Proxy-Connection: Keep-Alive"; keep-alive is HTTP/1.1's default anyway.
  if (!findHeader(hop.headers, "Proxy-Connection")) ok = ok && add("Proxy-Connection:");
  if (!ok) return fail("out of memory");
  return list;
}

void setMethodAndBody(Options& set, const Hop& hop) {
  if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
    return;
  }
  const std::optional<std::string_view> body = bodyOf(hop);
  if (!body) {
    if (hop.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    return;
  }
  // Sent from the caller's memory with its length: never chunked, never
  // read from elsewhere (a null pointer here would make libcurl read stdin).
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  set(CURLOPT_POSTFIELDS, body->data());
  if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
}

// Whether a transfer may take a kept connection, or makes a new one.
enum class Reuse { keptConnection, newConnection };

// Every option of one transfer is set here, each one checked, and the defaults that reach a
// peer are named where they are kept. Nothing that reaches a peer is left
// for libcurl to take from the environment: the proxy variables are read by
// proxy.cpp, the trust store by trust.cpp. libcurl still honours
// SSLKEYLOGFILE, appending the TLS session keys to the file it names: an
// operator's switch for debugging a connection, kept on purpose; it changes
// nothing on the wire, but whoever reads that file can read the traffic.
Status configure(CURL* easy, const Hop& hop, const HopChoices& choices, Reuse reuse, const std::string& wireURL,
                 const std::string& proxy, curl_slist* headers, Exchange& exchange) {
  Options set(easy);
  // Target: the URL as checked and escaped; the path goes out exactly as
  // written, "." and ".." segments included, so that an id from a
  // configuration or an answer cannot retarget the request.
  set(CURLOPT_URL, wireURL.c_str());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects: followed hop by hop by the client's own policy (redirect.cpp),
  // which also decides where Authorization may go; libcurl follows none.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Threads: no signals for timeouts; no wait for a threaded resolver at
  // cleanup.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_QUICK_EXIT, 1L);
  // Proxy: chosen from the environment by proxy.cpp; libcurl's own reading
  // of the proxy variables is switched off by setting both options.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Addresses: libcurl's default (any) unless the caller needs IPv6 for a
  // direct connection; through a proxy the proxy resolves the host, and the
  // proxy itself is reached at whatever address it has.
  set(CURLOPT_IPRESOLVE, hop.addresses == Addresses::ipv6Only && proxy.empty()
                             ? static_cast<long>(CURL_IPRESOLVE_V6)
                             : static_cast<long>(CURL_IPRESOLVE_WHATEVER));
  // TLS: the peer's certificate and name verified, TLS 1.2 at least, for
  // the server and for an https proxy alike. ALPN (HTTP/2 where offered,
  // else HTTP/1.1), session resumption and no revocation check are
  // libcurl's defaults, kept. The sessions live in the thread's share
  // (ThreadNet), where libcurl keys them by host, port and TLS settings as
  // its own cache does, for kSessionLifetime at most and never across a
  // change of the trust store; a resumed session's certificate is checked
  // against the host name again on every connection.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SHARE, threadNet.sessionShare());
  // Trust: the system store, or SSL_CERT_FILE / SSL_CERT_DIR (trust.cpp);
  // none is read for a hop that makes no TLS connection.
  if (usesTls(hop, proxy)) {
    exchange.trust = trustStoreFromEnvironment(systemBundle());
    exchange.trustOptions = ZQ_TRY_UNWRAPPED(trustOptionsFor(exchange.trust));
    const TrustOptions& trust = exchange.trustOptions;
    set(CURLOPT_CA_CACHE_TIMEOUT, trust.storeCacheSeconds);
    set.location(CURLOPT_CAINFO, trust.caFile);
    set.location(CURLOPT_CAPATH, trust.caDir);
    set.location(CURLOPT_PROXY_CAINFO, trust.proxyCaFile);
    set.location(CURLOPT_PROXY_CAPATH, trust.proxyCaDir);
  }
  // Headers: the user agent, "Accept-Encoding: gzip" and the caller's, on
  // every hop (buildHeaderList). No cookies, no Referer: no cookie engine
  // and no auto-referer, as libcurl has by default.
  set(CURLOPT_USERAGENT, "zarquel/" ZARQUEL_VERSION);
  set(CURLOPT_HTTPHEADER, headers);
  // Decoding: libcurl undoes no content encoding; gzip alone is decoded,
  // whole, by gzip.cpp. Chunked transfer coding stays libcurl's to undo.
  set(CURLOPT_ACCEPT_ENCODING, nullptr);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  // A peer that answers without a status line is not an HTTP/0.9 server.
  set(CURLOPT_HTTP09_ALLOWED, 0L);
  setMethodAndBody(set, hop);
  // Idle connections: one idle longer than kIdleConnectionLimit is not
  // reused but closed (libcurl's own limit is 118 s). A kept connection is
  // looked at only when it is about to be reused, so while the program waits
  // it sets no timer, and it sends no keep-alive probes (libcurl's default,
  // stated here): an idle wait stays free of wake-ups. One the peer closed
  // meanwhile, or wrote anything on, is found then and replaced by a new one
  // (prereqCallback); the hop that found it goes on a new connection.
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionLimit.count()));
  // Nor is one older than kConnectionLifetime, however busy.
  set(CURLOPT_MAXLIFETIME_CONN, static_cast<long>(kConnectionLifetime.count()));
  set(CURLOPT_TCP_KEEPALIVE, 0L);
  set(CURLOPT_FRESH_CONNECT, reuse == Reuse::newConnection ? 1L : 0L);
  // Resends: connections are reused (libcurl's default), but a request is
  // sent again on its own only when it is a body-less GET whose reused
  // connection died before any byte of the answer.
  set(CURLOPT_PREREQFUNCTION, prereqCallback);
  set(CURLOPT_PREREQDATA, &exchange);
  set(CURLOPT_OPENSOCKETFUNCTION, openSocketCallback);
  set(CURLOPT_OPENSOCKETDATA, &exchange);
  // A connection keeps the close callback of the transfer that made it and
  // outlives that transfer: the callback takes no data of its own.
  set(CURLOPT_CLOSESOCKETFUNCTION, closeSocketCallback);
  set(CURLOPT_CLOSESOCKETDATA, nullptr);
  set(CURLOPT_SSL_CTX_FUNCTION, sslContextCallback);
  set(CURLOPT_SSL_CTX_DATA, &exchange);
  // Time: the call's deadline governs the whole exchange (drive); setting
  // up a connection gets at most kConnectLimit of it. libcurl's own overall
  // timeout stays off.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(choices.connectLimit.count()));
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_HEADERFUNCTION, headerCallback);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEFUNCTION, writeCallback);
  set(CURLOPT_WRITEDATA, &exchange);
  set(CURLOPT_ERRORBUFFER, exchange.errorText);
  return set.status();
}

struct DriveOutcome {
  HopEnd end = HopEnd::finished;
  CURLcode code = CURLE_OK;
  std::string multiFailure;  // set when the multi interface itself failed
};

// Drives one transfer until it ends, its wanted part is in, the context is
// cancelled or the deadline passes. The wait includes the context's
// descriptor, so a cancellation wakes it at once wherever the transfer is.
DriveOutcome drive(CURLM* multi, CURL* easy, const Exchange& exchange, const Context& ctx,
                   Clock::time_point deadline) {
  curl_waitfd cancelFd{ctx.fd(), CURL_WAIT_POLLIN, 0};
  const unsigned extraFds = ctx.fd() >= 0 ? 1 : 0;
  for (;;) {
    // Data already received is taken in before a cancellation is looked
    // at, so headers that arrived first count as arrived.
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return DriveOutcome{HopEnd::finished, CURLE_OK, curl_multi_strerror(mc)};
    }
    int queued = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return DriveOutcome{HopEnd::finished, msg->data.result, {}};
    }
    if (exchange.headersComplete && !exchange.redirect && exchange.bodyHandling == BodyHandling::discard) {
      return DriveOutcome{HopEnd::headersIn, CURLE_OK, {}};
    }
    if (ctx.cancelled()) return DriveOutcome{HopEnd::cancelled, CURLE_OK, {}};
    const auto now = Clock::now();
    if (now >= deadline) return DriveOutcome{HopEnd::timedOut, CURLE_OK, {}};
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int timeoutMs = static_cast<int>(std::min<long long>(waitMs, INT_MAX));
    if (const CURLMcode mc = curl_multi_poll(multi, extraFds > 0 ? &cancelFd : nullptr, extraFds, timeoutMs, nullptr);
        mc != CURLM_OK) {
      return DriveOutcome{HopEnd::finished, CURLE_OK, curl_multi_strerror(mc)};
    }
  }
}

// Keeps an easy handle in the thread's multi handle, and its exchange the
// driven one, for one hop.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy, Exchange& exchange)
      : multi_(multi), easy_(easy), ok_(curl_multi_add_handle(multi, easy) == CURLM_OK) {
    drivenExchange = &exchange;
  }
  ~Attached() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
    drivenExchange = nullptr;
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_;
};

// Why a transfer of `url` that libcurl ended with `code` failed. libcurl's
// text is its own wording, the program's; where it names a host or port
// that a peer chose through a Location, those bytes are the peer's. Some of
// its texts quote the proxy setting whole, credentials included; those are
// shown redacted.
Error transferError(const Exchange& exchange, CURLcode code, const std::string& proxy, const Text& url) {
  if (exchange.outOfMemory) return Error("out of memory");
  if (exchange.trustFailure) return *exchange.trustFailure;
  if (exchange.bodyTooLarge) return Error("response body exceeds " + std::to_string(exchange.maxBodyBytes) + " bytes");
  if (exchange.decodeError) return *exchange.decodeError;
  if (exchange.resendRefused && exchange.resendRefused->empty()) return Error("empty reply from server");
  if (code == CURLE_OPERATION_TIMEDOUT && exchange.requestsWritten == 0 && !exchange.resendRefused) {
    return Error("timeout after " + durationText(kConnectLimit) + " setting up the connection");
  }
  std::string text = exchange.resendRefused ? *exchange.resendRefused : std::string(exchange.errorText);
  if (text.empty()) return Error(causePhrase(curl_easy_strerror(code)));
  (void)replaceAll(text, proxy, redactURL(proxy));
  return Error(causePhrase(namingURL(text, url)));
}

// What stays the same over the attempts at one hop.
struct Attempt {
  const Hop& hop;
  const HopChoices& choices;
  const std::string& wireURL;
  const std::string& proxy;
  curl_slist* headers;
  BodyHandling bodyHandling;
  std::size_t maxBodyBytes;
};

// Runs one attempt at a hop on a connection of the thread's multi. Sets
// `setAside` when the attempt found its kept connection dirty and wrote
// nothing.
HopResult attemptHop(const Attempt& attempt, Reuse reuse, const Context& ctx, Clock::time_point deadline,
                     bool& setAside) {
  HopResult result;
  setAside = false;
  const auto failed = [&result](Error why) {
    result.failure = std::move(why);
    return std::move(result);
  };
  // The handle points at the exchange (callback data, the error buffer) and
  // at the header list, so it is declared after both and goes first.
  Exchange exchange;
  exchange.bodyHandling = attempt.bodyHandling;
  exchange.maxBodyBytes = attempt.maxBodyBytes;
  exchange.gzipAsked = attempt.choices.askGzip;
  exchange.headRequest = attempt.hop.method == "HEAD";
  exchange.resendable = attempt.choices.resendable;
  exchange.attempt = ++threadNet.attempts;
  EasyHandle easy(curl_easy_init());
  if (!easy) return failed(Error("out of memory"));
  exchange.easy = easy.get();
  exchange.newConnection = reuse == Reuse::newConnection;
  if (Status set = configure(easy.get(), attempt.hop, attempt.choices, reuse, attempt.wireURL, attempt.proxy,
                             attempt.headers, exchange);
      !set) {
    return failed(set.error());
  }

  DriveOutcome outcome;
  {
    Attached attached(threadNet.multi, easy.get(), exchange);
    if (!attached.ok()) return failed(Error("out of memory"));
    outcome = drive(threadNet.multi, easy.get(), exchange, ctx, deadline);
  }
  if (!outcome.multiFailure.empty()) return failed(Error(causePhrase(outcome.multiFailure)));
  if (outcome.end == HopEnd::finished && outcome.code == CURLE_ABORTED_BY_CALLBACK && exchange.setAsideDirty) {
    setAside = true;
    return result;
  }

  result.end = outcome.end;
  result.status = exchange.status;
  result.headersComplete = exchange.headersComplete;
  result.redirect = exchange.redirect;
  result.decoded = exchange.gzip.has_value();
  if (outcome.end == HopEnd::finished) {
    if (outcome.code != CURLE_OK) {
      if (outcome.code == CURLE_PEER_FAILED_VERIFICATION && !exchange.trustFailure) {
        exchange.trustFailure = takeTrustDirectoryFailure();
      }
      result.failure = transferError(exchange, outcome.code, attempt.proxy, attempt.hop.url);
    } else if (exchange.gzip) {
      if (Status s = exchange.gzip->finish(); !s) result.failure = s.error();
    }
  }
  result.headers = std::move(exchange.headers);
  result.body = std::move(exchange.body);
  return result;
}

}  // namespace

std::optional<std::string_view> findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalsIgnoringAsciiCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool gzipEncoded(const std::vector<Header>& headers) {
  const auto encoding = findHeader(headers, "Content-Encoding");
  return encoding && isGzipEncoding(*encoding);
}

void globalInit() {
  // OpenSSL would otherwise free its global state from an exit handler,
  // under the feet of a thread still in a handshake while the process
  // exits. The state is left to the end of the process instead, and for the
  // same reason curl_global_cleanup is never called.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

void closeThreadConnections() {
  if (threadNet.multi == nullptr) return;
  curl_multi_cleanup(threadNet.multi);
  threadNet.multi = nullptr;
}

HopChoices choicesFor(const Hop& hop, std::chrono::milliseconds remaining) {
  HopChoices choices;
  choices.askGzip = !findHeader(hop.headers, "Accept-Encoding").has_value();
  const auto target = endpointOf(hop.url.raw());
  choices.resendable = hop.method == "GET" && !bodyOf(hop) && target && target->scheme == "https";
  choices.connectLimit = remaining < kConnectLimit ? remaining + std::chrono::seconds(1) : kConnectLimit;
  return choices;
}

HopResult runHop(const Hop& hop, const std::string& proxy, BodyHandling bodyHandling, std::size_t maxBodyBytes,
                 const Context& ctx, Clock::time_point deadline) {
  const auto failed = [](Error why) {
    HopResult result;
    result.failure = std::move(why);
    return result;
  };
  // A stat of the trust store's files: what the thread kept from earlier
  // requests serves this one only while they are the same.
  if (usesTls(hop, proxy)) threadNet.keepOnlyWhileValid(trustVersionOf(trustStoreFromEnvironment(systemBundle())));
  (void)takeTrustDirectoryFailure();
  if (!threadNet.multi) threadNet.multi = curl_multi_init();
  if (!threadNet.multi) return failed(Error("out of memory"));
  const HopChoices choices =
      choicesFor(hop, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
  auto headerList = buildHeaderList(hop, choices);
  if (!headerList) return failed(headerList.error());
  const std::string wireURL = escapeForWire(hop.url.raw());
  const Attempt attempt{hop, choices, wireURL, proxy, headerList->get(), bodyHandling, maxBodyBytes};
  // A kept connection with bytes waiting was closed before anything was
  // written on it, as if the server had closed it: the hop goes once more,
  // on a new connection, which is not judged so.
  bool setAside = false;
  HopResult result = attemptHop(attempt, Reuse::keptConnection, ctx, deadline, setAside);
  if (setAside) result = attemptHop(attempt, Reuse::newConnection, ctx, deadline, setAside);
  return result;
}

}  // namespace zarquel::http
