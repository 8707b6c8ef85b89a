#include "http/client.h"

#include <algorithm>

#include "base/strings.h"
#include "http/proxy.h"
#include "http/redirect.h"
#include "http/rules.h"
#include "http/transfer.h"
#include "http/url.h"

namespace zarquel::http {

namespace {

constexpr int kMaxRequests = 10;

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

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

// The credentials of the caller's Authorization headers: what follows a
// scheme word such as "Bearer", or the whole value when there is none.
std::vector<std::string> credentialsOf(const std::vector<Header>& headers) {
  std::vector<std::string> out;
  for (const Header& h : headers) {
    if (!equalsIgnoringAsciiCase(h.name, "Authorization") || h.value.empty()) continue;
    const std::size_t space = h.value.find(' ');
    if (space == std::string::npos) {
      out.push_back(h.value);
    } else if (space + 1 < h.value.size()) {
      out.push_back(h.value.substr(space + 1));
    }
  }
  return out;
}

// A failure of the call: the first request's method word, the URL of the
// request that failed in the form the transport sent it, and the cause.
// A server may have put the caller's credential into what it decided of the
// URL (a Location, a record id) or into the cause; it is shown as "***"
// there, and nowhere else.
Error callFailure(const Request& request, const Text& url, const Error& cause) {
  Text prefix(methodWord(request.method.empty() ? "GET" : request.method) + " ");
  Error failure = Error::wrap(prefix.append(quote(redactURL(escapeForWire(url)))), cause);
  for (const std::string& secret : credentialsOf(request.headers)) failure = failure.hiding(secret);
  return failure;
}

Response finalResponse(HopResult& answer) {
  Response response;
  response.status = answer.status;
  response.headers = std::move(answer.headers);
  // A gzip body is handed over decoded; headers describing the encoded
  // form would no longer be true of it.
  if (answer.decoded) {
    std::erase_if(response.headers, [](const Header& h) {
      return equalsIgnoringAsciiCase(h.name, "Content-Encoding") || equalsIgnoringAsciiCase(h.name, "Content-Length");
    });
  }
  return response;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const { return findHeader(headers, name); }

Result<Request> newRequest(std::string method, Text url, const Context& ctx) {
  if (method.empty()) method = "GET";
  if (!isToken(method)) return fail("invalid method " + quote(method));
  if (const auto parts = parseURL(url); !parts) {
    return failWrapped(Text("parse ").append(quote(redactURL(url))), parts.error());
  }
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.ctx = &ctx;
  return request;
}

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Client::~Client() = default;

Result<Response> Client::send(const Request& request) const {
  const Clock::time_point deadline = Clock::now() + timeout_;
  const Context& ctx = request.ctx != nullptr ? *request.ctx : Context::background();
  Hop hop{request.method.empty() ? "GET" : request.method, request.url, request.headers,
          request.body ? &*request.body : nullptr, request.addresses};
  const auto failure = [&request, &hop](const Error& cause) {
    return std::unexpected(callFailure(request, hop.url, cause));
  };
  if (ctx.cancelled()) return failure(ctx.err());
  if (Status s = checkHeaders(request.headers); !s) return failure(s.error());

  const auto timeoutWhile = [limit = durationText(timeout_)](std::string_view phase) {
    return Error("timeout after " + limit + " " + std::string(phase));
  };
  const ProxyEnv proxyEnv = proxyEnvFromEnvironment();
  Endpoint first;
  bool bodyDropped = false;

  for (int sent = 1;; ++sent) {
    if (ctx.cancelled()) return failure(ctx.err());
    const auto target = endpointOf(hop.url);
    if (!target) return failure(target.error());
    if (sent == 1) first = *target;
    const std::string proxy = chooseProxy(proxyEnv, target->scheme, target->host, target->port);

    HopResult answer = runHop(hop, proxy, request.bodyHandling, request.maxBodyBytes, ctx, deadline);
    // The call's deadline, passed while the headers were awaited or while a
    // redirect's body was drained, ends the call: no hop is left to go on
    // with. The cause names what was happening.
    if (!answer.headersComplete || answer.redirect) {
      switch (answer.end) {
        case HopEnd::cancelled: return failure(ctx.err());
        case HopEnd::timedOut:
          return failure(timeoutWhile(answer.headersComplete ? "reading body" : "awaiting response headers"));
        case HopEnd::headersIn:
        case HopEnd::finished: break;
      }
    }
    if (!answer.headersComplete) return failure(answer.failure ? *answer.failure : Error("malformed HTTP response"));

    if (answer.redirect) {
      // A transfer failure while the redirect's body was drained only costs
      // the connection; the next hop goes ahead.
      auto next = followRedirect(hop, answer, request.headers, first, bodyDropped);
      if (!next) return failure(next.error());
      hop = std::move(*next);
      if (sent == kMaxRequests) return failure(Error("stopped after " + std::to_string(kMaxRequests) + " redirects"));
      continue;
    }

    Response response = finalResponse(answer);
    switch (answer.end) {
      case HopEnd::headersIn: break;
      case HopEnd::cancelled: response.body = std::unexpected(ctx.err()); break;
      case HopEnd::timedOut: response.body = std::unexpected(timeoutWhile("reading body")); break;
      case HopEnd::finished:
        if (answer.failure) {
          response.body = std::unexpected(*answer.failure);
        } else {
          response.body = std::move(answer.body);
        }
        break;
    }
    // A discarded body has no outcome of its own.
    if (request.bodyHandling == BodyHandling::discard) response.body = std::string();
    return response;
  }
}

}  // namespace zarquel::http
