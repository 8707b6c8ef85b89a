#include "http/transfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/strings.h"
#include "http/answer.h"
#include "http/client.h"
#include "http/rules.h"
#include "http/thread_net.h"
#include "http/trust.h"
#include "http/url.h"

namespace zarquel::http {

namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// What the transfer callbacks collect for one hop: its answer, and what
// the transport saw of it.
struct Exchange {
  AnswerReader answer;
  bool resendable = false;  // see HopChoices
  bool outOfMemory = false;

  // Times the request was about to be written on a connection.
  int requestsWritten = 0;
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

  // This attempt at the hop, numbered per thread (ThreadNet::nextAttempt).
  std::uint64_t attempt = 0;
  CURL* easy = nullptr;
  bool newConnection = false;  // made with Reuse::newConnection: nothing to judge
  // A kept connection was found with bytes waiting before the request was
  // written on it; libcurl closed it and the hop goes again.
  bool setAsideDirty = false;

  [[nodiscard]] bool resendAllowed() const { return resendable && !answer.answerBegan && requestsWritten == 1; }

  void refuseResend() {
    if (resendRefused) return;
    // The error text, written once per transfer, holds the first attempt's
    // failure when libcurl saw one (a reset); a quiet close leaves none.
    resendRefused = std::string(errorText);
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
    exchange.answer.onHeaderLine(std::string_view(data, size * count));
  } catch (...) {
    exchange.outOfMemory = true;
    return 0;
  }
  return size * count;
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    if (!exchange.answer.onBody(std::string_view(data, size * count))) return 0;
  } catch (...) {
    exchange.outOfMemory = true;
    return 0;
  }
  return size * count;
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
  const ThreadNet& net = ThreadNet::current();
  const ThreadNet::OpenSocket* open = net.socketBetween(peerIp, peerPort, localIp, localPort);
  if (open == nullptr) return !net.opened(exchange.attempt);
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
    ThreadNet::current().addSocket(fd, exchange.attempt);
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
  ThreadNet::current().removeSocket(fd);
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
    exchange->answer.answerBegan = true;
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
  set(CURLOPT_SHARE, ThreadNet::current().sessionShare());
  // Trust: the system store, or SSL_CERT_FILE / SSL_CERT_DIR (trust.cpp);
  // none is read for a hop that makes no TLS connection.
  if (usesTls(hop, proxy)) {
    exchange.trust = trustStoreFromEnvironment(systemBundle());
    exchange.trustOptions = ZQ_TRY_NO_PREFIX(trustOptionsFor(exchange.trust));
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
    if (exchange.answer.headersComplete && !exchange.answer.redirect && exchange.answer.bodyHandling == BodyHandling::discard) {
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
  if (exchange.answer.bodyTooLarge) return Error("response body exceeds " + std::to_string(exchange.answer.maxBodyBytes) + " bytes");
  if (exchange.answer.decodeError) return *exchange.answer.decodeError;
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
  ThreadNet& net = ThreadNet::current();
  HopResult result;
  setAside = false;
  const auto failed = [&result](Error why) {
    result.failure = std::move(why);
    return std::move(result);
  };
  // The handle points at the exchange (callback data, the error buffer) and
  // at the header list, so it is declared after both and goes first.
  Exchange exchange;
  exchange.answer.bodyHandling = attempt.bodyHandling;
  exchange.answer.maxBodyBytes = attempt.maxBodyBytes;
  exchange.answer.gzipAsked = attempt.choices.askGzip;
  exchange.answer.headRequest = attempt.hop.method == "HEAD";
  exchange.resendable = attempt.choices.resendable;
  exchange.attempt = net.nextAttempt();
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
    Attached attached(net.multi(), easy.get(), exchange);
    if (!attached.ok()) return failed(Error("out of memory"));
    outcome = drive(net.multi(), easy.get(), exchange, ctx, deadline);
  }
  if (!outcome.multiFailure.empty()) return failed(Error(causePhrase(outcome.multiFailure)));
  if (outcome.end == HopEnd::finished && outcome.code == CURLE_ABORTED_BY_CALLBACK && exchange.setAsideDirty) {
    setAside = true;
    return result;
  }

  result.end = outcome.end;
  result.status = exchange.answer.status;
  result.headersComplete = exchange.answer.headersComplete;
  result.redirect = exchange.answer.redirect;
  result.decoded = exchange.answer.gzip.has_value();
  if (outcome.end == HopEnd::finished) {
    if (outcome.code != CURLE_OK) {
      if (outcome.code == CURLE_PEER_FAILED_VERIFICATION && !exchange.trustFailure) {
        exchange.trustFailure = takeTrustDirectoryFailure();
      }
      result.failure = transferError(exchange, outcome.code, attempt.proxy, attempt.hop.url);
    } else if (exchange.answer.gzip) {
      if (Status s = exchange.answer.gzip->finish(); !s) result.failure = s.error();
    }
  }
  result.headers = std::move(exchange.answer.headers);
  result.body = std::move(exchange.answer.body);
  return result;
}

}  // namespace

HopResult runHop(const Hop& hop, const std::string& proxy, BodyHandling bodyHandling, std::size_t maxBodyBytes,
                 const Context& ctx, Clock::time_point deadline) {
  const auto failed = [](Error why) {
    HopResult result;
    result.failure = std::move(why);
    return result;
  };
  // A stat of the trust store's files: what the thread kept from earlier
  // requests serves this one only while they are the same.
  ThreadNet& net = ThreadNet::current();
  if (usesTls(hop, proxy)) net.keepOnlyWhileValid(trustVersionOf(trustStoreFromEnvironment(systemBundle())));
  (void)takeTrustDirectoryFailure();
  if (net.multi() == nullptr) return failed(Error("out of memory"));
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
