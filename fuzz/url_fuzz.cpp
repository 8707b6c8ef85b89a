// URLs come from the configuration (the webhook) and from servers (the
// Location of a redirect). Parsing never crashes and splits the URL into
// pieces of itself in order; a password is always replaced by "***" in the
// text messages show, which is otherwise the URL unchanged; quoting leaves no
// raw byte that would break a message, the wire form none that would break a
// request line. Text marked as a peer's reads the same in every form, and a
// secret in it is hidden before any form is applied.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/client.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarquel;
  const std::string_view url = fuzz::asText(data, size);
  const std::string quoted = http::quote(url);
  ZQ_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    ZQ_FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    if (c == '"') ZQ_FUZZ_CHECK(quoted[i - 1] == '\\');
  }
  ZQ_FUZZ_CHECK(fuzz::withInvalidBytesReplaced(quoted) == quoted);

  const auto plain = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c > ' ' && c < 0x7f && std::string_view("\"<>\\^`{|}").find(ch) == std::string_view::npos;
    });
  };
  const std::string wire = http::escapeForWire(url);
  if (plain(url)) ZQ_FUZZ_CHECK(wire == url);

  // A URL that keeps its peer's bytes apart reads the same in every form.
  Text marked(std::string(url.substr(0, url.size() / 2)));
  marked.peer(url.substr(url.size() / 2));
  ZQ_FUZZ_CHECK(http::quote(marked).str() == quoted);
  ZQ_FUZZ_CHECK(http::escapeForWire(marked).str() == wire);
  ZQ_FUZZ_CHECK(http::redactURL(marked).str() == http::redactURL(url));
  // A secret is found in the peer's bytes as they came: one that is the whole
  // of a peer's URL is hidden whole in every form.
  if (!url.empty()) {
    const std::vector<std::string> secret = {std::string(url)};
    ZQ_FUZZ_CHECK(http::quote(http::escapeForWire(Text::fromPeer(url))).shown(secret) == "\"***\"");
  }

  const auto parts = http::parseURL(url);
  if (!parts) return 0;
  // Only URLs with a host are sent. Their authority goes to the transport as
  // written (a host may be an international name); what follows it reaches
  // the request line escaped.
  if (parts->hasAuthority && plain(parts->userinfo) && plain(parts->host)) ZQ_FUZZ_CHECK(plain(wire));

  // Each part lies in the URL, after the one before it.
  std::size_t at = 0;
  for (const std::string_view part : {parts->scheme, parts->userinfo, parts->host, parts->port, parts->path,
                                      parts->query, parts->fragment}) {
    if (part.empty()) continue;
    const auto begin = static_cast<std::size_t>(part.data() - url.data());
    ZQ_FUZZ_CHECK(part.data() >= url.data() && begin >= at && begin + part.size() <= url.size());
    at = begin + part.size();
  }

  const std::string shown = http::redactURL(url);
  const std::size_t colon = parts->userinfo.find(':');
  if (colon == std::string_view::npos) {
    ZQ_FUZZ_CHECK(shown == url);
    return 0;
  }
  const auto user = static_cast<std::size_t>(parts->userinfo.data() - url.data());
  const std::string expected = std::string(url.substr(0, user + colon + 1)) + "***" +
                               std::string(url.substr(user + parts->userinfo.size()));
  ZQ_FUZZ_CHECK(shown == expected);
  return 0;
}
