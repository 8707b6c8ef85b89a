#include "http/url.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "http/client.h"

namespace zarquel::http {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Length of the valid UTF-8 sequence at text[pos], or 0 when the byte there
// does not start one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    cp = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    cp = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    cp = lead & 0x07u;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0u) != 0x80u) return 0;
    cp = (cp << 6) | (byte(pos + i) & 0x3fu);
  }
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
  if (overlong || surrogate || cp > 0x10ffff) return 0;
  return length;
}

void appendHexByte(std::string& out, std::string_view prefix, unsigned char c, const char* digits) {
  out.append(prefix);
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0x0f]);
}

// Checks the percent escapes of one part of the URL.
Status checkEscapes(std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) {
      return fail("invalid URL escape " + quote(part.substr(i, 3)));
    }
    i += 2;
  }
  return {};
}

// ASCII characters that may stand in a host name besides letters and
// digits (sub-delimiters, and what IPv6 literals and zones need).
bool allowedInHost(char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

Status checkPort(std::string_view colonPort) {
  // colonPort is ":" followed by the port; an empty port means the default.
  // Only digits are checked here: a port out of range is a URL that fails
  // when it is used (endpointOf).
  const std::string_view digits = colonPort.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), isDigit)) {
    return fail("invalid port " + quote(colonPort) + " after host");
  }
  return {};
}

Status splitAuthority(std::string_view authority, URLParts& parts) {
  std::string_view hostport = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    if (Status s = checkEscapes(parts.userinfo); !s) return s;
  }
  std::size_t portStart = std::string_view::npos;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return fail("invalid port " + quote(hostport.substr(close + 1)) + " after host");
      portStart = close + 1;
    }
  } else {
    portStart = hostport.rfind(':');
  }
  parts.host = hostport.substr(0, portStart);
  if (portStart != std::string_view::npos) {
    if (Status s = checkPort(hostport.substr(portStart)); !s) return s;
    parts.port = hostport.substr(portStart + 1);
  }
  for (const char c : parts.host) {
    if (static_cast<unsigned char>(c) < 0x80 && !allowedInHost(c)) {
      return fail("invalid character " + quote(std::string_view(&c, 1)) + " in host name");
    }
  }
  return checkEscapes(parts.host);
}

// Where the scheme ends (the position of its ":"), or npos when `url` has
// none. A first character that cannot start a scheme means there is none.
std::size_t schemeEnd(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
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

}  // namespace

Result<URLParts> parseURL(std::string_view url) {
  for (const char c : url) {
    if (isControl(static_cast<unsigned char>(c))) return fail("invalid control character in URL");
  }
  URLParts parts;
  std::string_view rest = url;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (Status s = checkEscapes(parts.fragment); !s) return std::unexpected(s.error());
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
    if (Status s = splitAuthority(rest.substr(0, slash), parts); !s) return std::unexpected(s.error());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (parts.scheme.empty()) {
    // Without a scheme, a colon in the first segment would be read as one.
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  parts.path = rest;
  if (Status s = checkEscapes(parts.path); !s) return std::unexpected(s.error());
  return parts;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const std::size_t n = utf8SequenceLength(text, i); n > 0) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        appendHexByte(out, "\\x", c, "0123456789abcdef");
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isControl(c)) {
          appendHexByte(out, "\\x", c, "0123456789abcdef");
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

Result<Endpoint> endpointOf(std::string_view url) {
  const URLParts parts = ZQ_TRY_UNWRAPPED(parseURL(url));
  Endpoint e;
  e.scheme = asciiLowered(parts.scheme);
  if (e.scheme != "http" && e.scheme != "https") return fail("unsupported protocol scheme " + quote(e.scheme));
  if (parts.host.empty()) return fail("no host in request URL");
  e.host = std::string(parts.host);
  if (parts.port.empty()) {
    e.port = e.scheme == "https" ? 443 : 80;
    return e;
  }
  unsigned long port = 0;
  const auto [end, ec] = std::from_chars(parts.port.data(), parts.port.data() + parts.port.size(), port);
  if (ec != std::errc() || end != parts.port.data() + parts.port.size() || port == 0 || port > 65535) {
    return fail("invalid port " + std::string(parts.port));
  }
  e.port = static_cast<std::uint16_t>(port);
  return e;
}

std::string escapeForWire(std::string_view url) {
  // Path, query and fragment start at the first "/", "?" or "#" after the
  // authority (or after the scheme when there is none).
  const std::size_t authority = authorityStart(url);
  const std::size_t tail =
      std::min(url.find_first_of("/?#", authority == std::string_view::npos ? 0 : authority), url.size());
  std::string out(url.substr(0, tail));
  for (const char ch : url.substr(tail)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      appendHexByte(out, "%", c, "0123456789ABCDEF");
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string redactURL(std::string_view url) {
  // The password sits between the first ":" and the last "@" of the
  // authority, which ends at the first "/", "?" or "#".
  const std::size_t start = authorityStart(url);
  if (start == std::string_view::npos) return std::string(url);
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out.append(url.substr(start + at));
  return out;
}

}  // namespace zarquel::http
