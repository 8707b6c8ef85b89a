#include "http/client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/text.h"
#include "http/proxy.h"
#include "http/rules.h"
#include "http/trust.h"
#include "http/url.h"

namespace zarquel::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;
// A redirect answer's body is read and dropped so its connection can serve
// the next hop; past this size the connection is given up instead.
constexpr std::size_t kRedirectBodyDrainBytes = 64 * 1024;

// One multi handle per thread. It holds that thread's connection cache, DNS
// cache and trust store cache, so sequential requests of one thread to one
// host share a connection and a handshake, and no two threads ever share
// curl state: no lock is needed. It is cleaned up when its thread ends or
// when the thread says it is done with the network for now
// (closeThreadConnections); at
// process exit that is the exiting thread's own handle, which is idle then,
// and OpenSSL stays usable because it registers no exit handler (see
// globalInit).
struct ThreadMulti {
  CURLM* handle = nullptr;
  ThreadMulti() = default;
  ThreadMulti(const ThreadMulti&) = delete;
  ThreadMulti& operator=(const ThreadMulti&) = delete;
  ~ThreadMulti() {
    if (handle != nullptr) curl_multi_cleanup(handle);
  }
};
thread_local ThreadMulti threadMulti;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct URLCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

std::optional<std::string_view> findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalsIgnoringAsciiCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Header values go onto the wire as given, so a line break in one would
// start a header or a request of the caller's making. Only the name is ever
// shown: the value may be a credential.
Status checkHeaders(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (!isToken(h.name)) return fail("invalid header field name " + quote(h.name));
    for (const char c : h.value) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7f) return fail("invalid header field value for " + quote(h.name));
    }
  }
  return {};
}

// Where one request of a call goes, as checked before it is sent.
struct Target {
  std::string scheme;  // lower case
  std::string host;
  std::uint16_t port = 0;
};

Result<Target> checkTarget(std::string_view url) {
  const auto parsed = parseURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  const URLParts& parts = *parsed;
  Target t;
  t.scheme = asciiLowered(parts.scheme);
  if (t.scheme != "http" && t.scheme != "https") return fail("unsupported protocol scheme " + quote(t.scheme));
  if (parts.host.empty()) return fail("no host in request URL");
  t.host = std::string(parts.host);
  t.port = parts.port.empty() ? (t.scheme == "https" ? 443 : 80)
                              : static_cast<std::uint16_t>(std::stoul(std::string(parts.port)));
  return t;
}

// One request of a call; redirects make the next one from it.
struct Hop {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  const std::string* body = nullptr;
};

// What the transfer callbacks collect for one hop.
struct Exchange {
  BodyHandling bodyHandling = BodyHandling::read;
  std::size_t maxBodyBytes = 0;

  long status = 0;
  std::vector<Header> headers;
  bool headersComplete = false;  // the final (not 1xx) header block is in
  bool redirect = false;         // a redirect the call follows: its body is drained
  std::string body;
  std::size_t drained = 0;
  bool bodyTooLarge = false;
  bool outOfMemory = false;
  char errorText[CURL_ERROR_SIZE] = {};

  void onHeaderLine(std::string_view line) {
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
      const auto location = findHeader(headers, "Location");
      redirect = redirectStep(status, "GET").has_value() && location.has_value() && !location->empty();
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
      if (!headers.empty()) headers.back().value.append(" ").append(trimSpace(line));
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1)))});
  }

  // Returns false to stop the transfer.
  bool onBody(std::string_view data) {
    if (redirect) {
      drained += data.size();
      return drained <= kRedirectBodyDrainBytes;
    }
    if (bodyHandling == BodyHandling::discard) return true;
    if (data.size() > maxBodyBytes - body.size()) {
      bodyTooLarge = true;
      return false;
    }
    body.append(data);
    return true;
  }
};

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

// The body a hop sends, if any. POST, PUT and PATCH always send one, an
// empty one stated as "Content-Length: 0" when the caller gave none.
std::optional<std::string_view> bodyOf(const Hop& hop) {
  if (hop.body != nullptr) return std::string_view(*hop.body);
  if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") return std::string_view("");
  return std::nullopt;
}

Result<HeaderList> buildHeaderList(const Hop& hop) {
  HeaderList list;
  const auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  bool ok = true;
  for (const Header& h : hop.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Switch off what libcurl would add on its own: a form Content-Type for
  // bodies, "Expect: 100-continue" for large ones, and "Accept".
  if (bodyOf(hop) && !findHeader(hop.headers, "Content-Type")) ok = ok && add("Content-Type:");
  if (!findHeader(hop.headers, "Expect")) ok = ok && add("Expect:");
  if (!findHeader(hop.headers, "Accept")) ok = ok && add("Accept:");
  if (!ok) return fail("out of memory");
  return list;
}

void setMethodAndBody(CURL* easy, const Hop& hop) {
  if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  const std::optional<std::string_view> body = bodyOf(hop);
  if (!body) {
    if (hop.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    return;
  }
  // Sent from the caller's memory with its length: never chunked, never
  // read from elsewhere (a null pointer here would make libcurl read stdin).
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
  if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
}

// Sets every option of one hop. Options that are not set keep libcurl's
// defaults; nothing is left for libcurl to take from the environment.
void configure(CURL* easy, const Hop& hop, const std::string& wireURL, const std::string& proxy,
               const TrustStore& store, curl_slist* headers, Exchange& exchange, Clock::duration remaining) {
  curl_easy_setopt(easy, CURLOPT_URL, wireURL.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  setTrustStore(easy, store);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "zarquel/" ZARQUEL_VERSION);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  setMethodAndBody(easy, hop);
  // The call's own limit governs; libcurl's connect limit (300 s by
  // default) must never cut in before it.
  const auto remainingMs = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remainingMs + 1000));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.errorText);
}

enum class HopEnd {
  finished,   // libcurl ended the transfer, see the code
  headersIn,  // the final headers are in and the body is not wanted
  cancelled,
  timedOut,
};

struct HopOutcome {
  HopEnd end = HopEnd::finished;
  CURLcode code = CURLE_OK;
  std::string multiFailure;  // set when the multi interface itself failed
};

// Drives one transfer until it ends, its wanted part is in, the context is
// cancelled or the deadline passes. The wait includes the context's
// descriptor, so a cancellation wakes it at once wherever the transfer is.
HopOutcome drive(CURLM* multi, CURL* easy, const Exchange& exchange, const Context& ctx, Clock::time_point deadline) {
  curl_waitfd cancelFd{ctx.fd(), CURL_WAIT_POLLIN, 0};
  const unsigned extraFds = ctx.fd() >= 0 ? 1 : 0;
  for (;;) {
    // Data already received is taken in before a cancellation is looked
    // at, so headers that arrived first count as arrived.
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return HopOutcome{HopEnd::finished, CURLE_OK, curl_multi_strerror(mc)};
    }
    int queued = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return HopOutcome{HopEnd::finished, msg->data.result, {}};
    }
    if (exchange.headersComplete && !exchange.redirect && exchange.bodyHandling == BodyHandling::discard) {
      return HopOutcome{HopEnd::headersIn, CURLE_OK, {}};
    }
    if (ctx.cancelled()) return HopOutcome{HopEnd::cancelled, CURLE_OK, {}};
    const auto now = Clock::now();
    if (now >= deadline) return HopOutcome{HopEnd::timedOut, CURLE_OK, {}};
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int timeoutMs = static_cast<int>(std::min<long long>(waitMs, INT_MAX));
    if (const CURLMcode mc = curl_multi_poll(multi, extraFds > 0 ? &cancelFd : nullptr, extraFds, timeoutMs, nullptr);
        mc != CURLM_OK) {
      return HopOutcome{HopEnd::finished, CURLE_OK, curl_multi_strerror(mc)};
    }
  }
}

// Keeps an easy handle in the thread's multi handle for one hop.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy), ok_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  ~Attached() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_;
};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// libcurl's words for a failed transfer. Some of its texts quote the proxy
// setting whole, credentials included; those are shown redacted.
Error transferError(const Exchange& exchange, CURLcode code, const std::string& proxy) {
  if (exchange.outOfMemory) return Error("out of memory");
  std::string text = exchange.errorText[0] != '\0' ? exchange.errorText : curl_easy_strerror(code);
  replaceAll(text, proxy, redactURL(proxy));
  return Error(causePhrase(text));
}

Result<std::string> resolveLocation(const std::string& base, std::string_view location) {
  const URLParts parts = ZQ_TRY("failed to parse Location header " + quote(redactURL(location)), parseURL(location));
  if (!parts.scheme.empty()) return std::string(location);
  // libcurl resolves a bare fragment against the directory; it means the
  // same document.
  if (location.starts_with("#")) return base.substr(0, base.find('#')) + std::string(location);
  std::unique_ptr<CURLU, URLCleanup> url(curl_url());
  if (!url) return fail("out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, escapeForWire(base).c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url.get(), CURLUPART_URL, escapeForWire(location).c_str(), 0);
  char* resolved = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url.get(), CURLUPART_URL, &resolved, 0);
  std::unique_ptr<char, CurlFree> owned(resolved);
  if (rc != CURLUE_OK) {
    return fail("failed to parse Location header " + quote(redactURL(location)) + ": " +
                causePhrase(curl_url_strerror(rc)));
  }
  return std::string(resolved);
}

Response finalResponse(Exchange& exchange) {
  Response response;
  response.status = exchange.status;
  response.headers = std::move(exchange.headers);
  // A gzip body is handed over decompressed; headers describing the
  // compressed form would no longer be true of it.
  if (const auto encoding = findHeader(response.headers, "Content-Encoding"); encoding && equalsIgnoringAsciiCase(*encoding, "gzip")) {
    std::erase_if(response.headers, [](const Header& h) {
      return equalsIgnoringAsciiCase(h.name, "Content-Encoding") || equalsIgnoringAsciiCase(h.name, "Content-Length");
    });
  }
  return response;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const { return findHeader(headers, name); }

Result<Request> newRequest(std::string method, std::string url, const Context& ctx) {
  if (method.empty()) method = "GET";
  if (!isToken(method)) return fail("invalid method " + quote(method));
  if (const auto parts = parseURL(url); !parts) return failWrapped("parse " + quote(redactURL(url)), parts.error());
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.ctx = &ctx;
  return request;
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
  if (threadMulti.handle == nullptr) return;
  curl_multi_cleanup(threadMulti.handle);
  threadMulti.handle = nullptr;
}

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Client::~Client() = default;

Result<Response> Client::send(const Request& request) const {
  const Clock::time_point deadline = Clock::now() + timeout_;
  const Context& ctx = request.ctx != nullptr ? *request.ctx : Context::background();
  Hop hop{request.method.empty() ? "GET" : request.method, request.url, request.headers,
          request.body ? &*request.body : nullptr};
  const auto failure = [&hop](const Error& cause) {
    return failWrapped(methodWord(hop.method) + " " + quote(redactURL(hop.url)), cause);
  };
  if (ctx.cancelled()) return failure(ctx.err());
  if (Status s = checkHeaders(request.headers); !s) return failure(s.error());
  if (!threadMulti.handle) threadMulti.handle = curl_multi_init();
  if (!threadMulti.handle) return failure(Error("out of memory"));

  const std::string limit = durationText(timeout_);
  const ProxyEnv proxyEnv = proxyEnvFromEnvironment();
  const TrustStore trustStore = trustStoreFromEnvironment();
  std::string firstHost;
  bool bodyDropped = false;

  for (int sent = 1;; ++sent) {
    if (ctx.cancelled()) return failure(ctx.err());
    const auto target = checkTarget(hop.url);
    if (!target) return failure(target.error());
    if (sent == 1) firstHost = target->host;
    const std::string proxy = chooseProxy(proxyEnv, target->scheme, target->host, target->port);
    const std::string wireURL = escapeForWire(hop.url);

    auto headerList = buildHeaderList(hop);
    if (!headerList) return failure(headerList.error());
    EasyHandle easy(curl_easy_init());
    if (!easy) return failure(Error("out of memory"));
    Exchange exchange;
    exchange.bodyHandling = request.bodyHandling;
    exchange.maxBodyBytes = request.maxBodyBytes;
    configure(easy.get(), hop, wireURL, proxy, trustStore, headerList->get(), exchange, deadline - Clock::now());

    HopOutcome outcome;
    {
      Attached attached(threadMulti.handle, easy.get());
      if (!attached.ok()) return failure(Error("out of memory"));
      outcome = drive(threadMulti.handle, easy.get(), exchange, ctx, deadline);
    }
    if (!outcome.multiFailure.empty()) return failure(Error(causePhrase(outcome.multiFailure)));

    if (!exchange.headersComplete || exchange.redirect) {
      switch (outcome.end) {
        case HopEnd::cancelled: return failure(ctx.err());
        case HopEnd::timedOut: return failure(Error("timeout after " + limit + " awaiting response headers"));
        case HopEnd::headersIn:
        case HopEnd::finished: break;
      }
    }
    if (!exchange.headersComplete) {
      if (outcome.code == CURLE_OK) return failure(Error("malformed HTTP response"));
      return failure(transferError(exchange, outcome.code, proxy));
    }

    if (exchange.redirect) {
      // A failure while the redirect's body was drained only costs the
      // connection; the next hop goes ahead.
      const RedirectStep step = *redirectStep(exchange.status, hop.method);
      auto next = resolveLocation(hop.url, *findHeader(exchange.headers, "Location"));
      if (!next) return failure(next.error());
      bodyDropped = bodyDropped || !step.keepBody;
      const auto nextTarget = checkTarget(*next);
      const std::string nextHost = nextTarget ? nextTarget->host : std::string();
      Hop following{step.method, std::move(*next), {}, bodyDropped ? nullptr : hop.body};
      for (const Header& h : request.headers) {
        if (equalsIgnoringAsciiCase(h.name, "Authorization") && !authorizationForwarded(firstHost, nextHost)) continue;
        if (bodyDropped && (equalsIgnoringAsciiCase(h.name, "Content-Type") || equalsIgnoringAsciiCase(h.name, "Content-Length"))) {
          continue;
        }
        following.headers.push_back(h);
      }
      hop = std::move(following);
      if (sent == kMaxRequests) return failure(Error("stopped after " + std::to_string(kMaxRequests) + " redirects"));
      continue;
    }

    Response response = finalResponse(exchange);
    switch (outcome.end) {
      case HopEnd::headersIn: break;
      case HopEnd::cancelled: response.body = std::unexpected(ctx.err()); break;
      case HopEnd::timedOut:
        response.body = std::unexpected(Error("timeout after " + limit + " reading body"));
        break;
      case HopEnd::finished:
        if (outcome.code == CURLE_OK) {
          response.body = std::move(exchange.body);
        } else if (exchange.bodyTooLarge) {
          response.body = std::unexpected(Error("response body exceeds " + std::to_string(request.maxBodyBytes) + " bytes"));
        } else {
          response.body = std::unexpected(transferError(exchange, outcome.code, proxy));
        }
        break;
    }
    // A discarded body has no outcome of its own.
    if (request.bodyHandling == BodyHandling::discard) response.body = std::string();
    return response;
  }
}

}  // namespace zarquel::http
