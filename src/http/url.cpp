#include "http/url.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/escape.h"
#include "base/strings.h"

namespace zarquel::http {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The URL being read, and where its bytes came from, so that a message
// quoting a piece of it keeps the peer's bytes apart.
struct Source {
  std::string_view text;
  const Text* origin = nullptr;  // null: all of it the caller's own

  // `piece`, a view into `text`, in double quotes.
  [[nodiscard]] Text quoted(std::string_view piece) const {
    if (origin == nullptr) return Text(quote(piece));
    const auto at = static_cast<std::size_t>(piece.data() - text.data());
    return quote(origin->slice(at, at + piece.size()));
  }
};

// Checks the percent escapes of one part of the URL.
Status checkEscapes(const Source& url, std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 >= part.size() || !isAsciiHexDigit(part[i + 1]) || !isAsciiHexDigit(part[i + 2])) {
      return fail(Text("invalid URL escape ").append(url.quoted(part.substr(i, 3))));
    }
    i += 2;
  }
  return {};
}

// ASCII characters that may stand in a host name besides letters and
// digits (sub-delimiters, and what IPv6 literals and zones need).
bool allowedInHost(char c) {
  return isAlpha(c) || isAsciiDigit(c) || std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

std::unexpected<Error> invalidPort(const Source& url, std::string_view colonPort) {
  return fail(Text("invalid port ").append(url.quoted(colonPort)).own(" after host"));
}

Status checkPort(const Source& url, std::string_view colonPort) {
  // colonPort is ":" followed by the port; an empty port means the default.
  // Only digits are checked here: a port out of range is a URL that fails
  // when it is used (endpointOf).
  const std::string_view digits = colonPort.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), isAsciiDigit)) return invalidPort(url, colonPort);
  return {};
}

Status splitAuthority(const Source& url, std::string_view authority, URLParts& parts) {
  std::string_view hostport = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    if (Status s = checkEscapes(url, parts.userinfo); !s) return s;
  }
  std::size_t portStart = std::string_view::npos;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return invalidPort(url, hostport.substr(close + 1));
      portStart = close + 1;
    }
  } else {
    portStart = hostport.rfind(':');
  }
  parts.host = hostport.substr(0, portStart);
  if (portStart != std::string_view::npos) {
    if (Status s = checkPort(url, hostport.substr(portStart)); !s) return s;
    parts.port = hostport.substr(portStart + 1);
  }
  for (std::size_t i = 0; i < parts.host.size(); ++i) {
    const char c = parts.host[i];
    if (static_cast<unsigned char>(c) < 0x80 && !allowedInHost(c)) {
      return fail(Text("invalid character ").append(url.quoted(parts.host.substr(i, 1))).own(" in host name"));
    }
  }
  return checkEscapes(url, parts.host);
}

// Where the scheme ends (the position of its ":"), or npos when `url` has
// none. A first character that cannot start a scheme means there is none.
std::size_t schemeEnd(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (isAlpha(c)) continue;
    if (isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view::npos;
      continue;
    }
    return c == ':' ? i : std::string_view::npos;
  }
  return std::string_view::npos;
}

// Where the authority of `url` starts (after "scheme://" or a leading "//"),
// or npos when it has none.
std::size_t authorityStart(std::string_view url) {
  const std::size_t end = schemeEnd(url);
  const std::size_t slashes = end == std::string_view::npos ? 0 : end + 1;
  return url.substr(slashes).starts_with("//") ? slashes + 2 : std::string_view::npos;
}

Result<URLParts> parse(const Source& source) {
  const std::string_view url = source.text;
  for (const char c : url) {
    if (isControl(static_cast<unsigned char>(c))) return fail("invalid control character in URL");
  }
  URLParts parts;
  std::string_view rest = url;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (Status s = checkEscapes(source, parts.fragment); !s) return std::unexpected(s.error());
  }
  if (!rest.empty() && rest.front() == ':') return fail("missing protocol scheme");
  if (const std::size_t end = schemeEnd(rest); end != std::string_view::npos) {
    parts.scheme = rest.substr(0, end);
    rest = rest.substr(end + 1);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    parts.hasAuthority = true;
    if (Status s = splitAuthority(source, rest.substr(0, slash), parts); !s) return std::unexpected(s.error());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (parts.scheme.empty()) {
    // Without a scheme, a colon in the first segment would be read as one.
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  parts.path = rest;
  if (Status s = checkEscapes(source, parts.path); !s) return std::unexpected(s.error());
  return parts;
}

// Where the path, query and fragment of `url` begin: at the first "/", "?"
// or "#" after the authority (or after the scheme when there is none).
std::size_t tailStart(std::string_view url) {
  const std::size_t authority = authorityStart(url);
  return std::min(url.find_first_of("/?#", authority == std::string_view::npos ? 0 : authority), url.size());
}

// Whether a byte may stand raw in a request target.
bool rawOnWire(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > ' ' && b < 0x7f && std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

// The form of a URL's path, query and fragment in a request target.
void wireForm(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    if (rawOnWire(c)) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(hexDigit(static_cast<unsigned>(b >> 4), HexCase::upper));
    out.push_back(hexDigit(b, HexCase::upper));
  }
}

// Where the password of `url` lies ([begin, end)), when it has one: between
// the first ":" and the last "@" of the authority, which ends at the first
// "/", "?" or "#".
std::optional<std::pair<std::size_t, std::size_t>> passwordOf(std::string_view url) {
  const std::size_t start = authorityStart(url);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{start + colon + 1, start + at};
}

Result<Endpoint> endpoint(const Source& source) {
  const URLParts parts = ZQ_TRY_NO_PREFIX(parse(source));
  Endpoint e;
  e.scheme = asciiLowered(parts.scheme);
  if (e.scheme != "http" && e.scheme != "https") {
    return fail(Text("unsupported protocol scheme ").append(source.quoted(parts.scheme)));
  }
  if (parts.host.empty()) return fail("no host in request URL");
  e.host = std::string(parts.host);
  if (parts.port.empty()) {
    e.port = e.scheme == "https" ? 443 : 80;
    return e;
  }
  unsigned long port = 0;
  const auto [end, ec] = std::from_chars(parts.port.data(), parts.port.data() + parts.port.size(), port);
  if (ec != std::errc() || end != parts.port.data() + parts.port.size() || port == 0 || port > 65535) {
    const auto at = static_cast<std::size_t>(parts.port.data() - source.text.data());
    Text message("invalid port ");
    return fail(source.origin == nullptr ? message.own(parts.port)
                                         : message.append(source.origin->slice(at, at + parts.port.size())));
  }
  e.port = static_cast<std::uint16_t>(port);
  return e;
}

}  // namespace

Result<URLParts> parseURL(std::string_view url) { return parse(Source{url}); }

Result<URLParts> parseURL(const Text& url) { return parse(Source{url.raw(), &url}); }

std::string quote(std::string_view text) {
  std::string out = "\"";
  appendDoubleQuotedForm(text, out);
  out.push_back('"');
  return out;
}

Text quote(const Text& text) {
  Text out("\"");
  out.append(Text(text).writtenAs(appendDoubleQuotedForm));
  return out.own("\"");
}

Result<Endpoint> endpointOf(std::string_view url) { return endpoint(Source{url}); }

Result<Endpoint> endpointOf(const Text& url) { return endpoint(Source{url.raw(), &url}); }

std::string escapeForWire(std::string_view url) {
  const std::size_t tail = tailStart(url);
  std::string out(url.substr(0, tail));
  wireForm(url.substr(tail), out);
  return out;
}

Text escapeForWire(const Text& url) { return Text(url).writtenAs(wireForm, tailStart(url.raw())); }

std::string redactURL(std::string_view url) {
  const auto password = passwordOf(url);
  if (!password) return std::string(url);
  std::string out(url.substr(0, password->first));
  out += "***";
  out.append(url.substr(password->second));
  return out;
}

Text redactURL(const Text& url) {
  const auto password = passwordOf(url.raw());
  if (!password) return url;
  return url.slice(0, password->first).own("***").append(url.slice(password->second));
}

Text namingURL(std::string_view words, const Text& url) {
  const auto parts = parseURL(url.raw());
  if (!parts) return Text(std::string(words));
  const std::string_view raw = url.raw();
  const auto chosenByPeer = [&](std::string_view piece) {
    const auto begin = static_cast<std::size_t>(piece.data() - raw.data());
    for (std::size_t i = begin; i < begin + piece.size(); ++i) {
      if (url.peerAt(i)) return true;
    }
    return false;
  };
  std::vector<std::string_view> names;
  if (!parts->host.empty() && chosenByPeer(parts->host)) {
    names.push_back(parts->host);
    // An IPv6 literal is named without its brackets too.
    if (parts->host.front() == '[' && parts->host.size() > 2) {
      names.push_back(parts->host.substr(1, parts->host.size() - 2));
    }
  }
  if (!parts->port.empty() && chosenByPeer(parts->port)) names.push_back(parts->port);

  // A name counts where it stands apart, not inside a longer word.
  const auto joins = [&words](std::size_t at) {
    if (at >= words.size()) return false;
    const char c = words[at];
    return isAlpha(c) || isAsciiDigit(c) || c == '-' || c == '_';
  };
  std::vector<bool> named(words.size(), false);
  for (const std::string_view name : names) {
    for (std::size_t at = words.find(name); at != std::string_view::npos; at = words.find(name, at + 1)) {
      if ((at > 0 && joins(at - 1)) || joins(at + name.size())) continue;
      std::fill_n(named.begin() + static_cast<std::ptrdiff_t>(at), name.size(), true);
    }
  }
  Text out;
  for (std::size_t begin = 0; begin < words.size();) {
    std::size_t end = begin + 1;
    while (end < words.size() && named[end] == named[begin]) ++end;
    if (named[begin]) {
      out.peer(words.substr(begin, end - begin));
    } else {
      out.own(words.substr(begin, end - begin));
    }
    begin = end;
  }
  return out;
}

}  // namespace zarquel::http
