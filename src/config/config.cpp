#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/text.h"

namespace zarquel {
namespace {

// --- Reading the file ---------------------------------------------------------

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(fileError("read", path, code));
    }
  }
  ::close(fd);
  return text;
}

// --- Reading scalars ------------------------------------------------------------

// yaml-cpp marks a plain (unquoted, untagged) scalar with the tag "?"; quoted
// and block scalars carry "!". Only plain scalars may be numbers or true/false.
bool isPlain(const YAML::Node& node) { return node.Tag() == "?"; }

bool isDigit(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Takes the run of digits of `base` at the front of `text`, where underscores
// may stand between two digits, and returns the digits alone. An underscore
// that does not lead to a further digit ends the run and stays in `text`.
std::string takeDigits(std::string_view& text, int base) {
  std::string digits;
  std::size_t at = 0;
  while (at < text.size()) {
    if (isDigit(text[at], base)) {
      digits += text[at++];
      continue;
    }
    if (text[at] != '_' || digits.empty()) break;
    std::size_t next = at;
    while (next < text.size() && text[next] == '_') ++next;
    if (next == text.size() || !isDigit(text[next], base)) break;
    at = next;
  }
  text.remove_prefix(at);
  return digits;
}

// Empty when the value does not fit in 64 unsigned bits.
std::optional<std::uint64_t> accumulate(std::string_view digits, int base) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto radix = static_cast<std::uint64_t>(base);
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(digitValue(c));
    if (value > (kMax - digit) / radix) return std::nullopt;
    value = value * radix + digit;
  }
  return value;
}

std::optional<std::int64_t> withSign(std::optional<std::uint64_t> magnitude, bool negative) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!magnitude) return std::nullopt;
  if (!negative) {
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax + 1) return std::nullopt;
  if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

// The integer part of the decimal number digits[0..point).digits[point..],
// worked out on the digits themselves so that no rounding creeps in.
std::optional<std::uint64_t> integerPart(std::string_view digits, std::int64_t point) {
  while (!digits.empty() && digits.front() == '0') {
    digits.remove_prefix(1);
    --point;
  }
  if (digits.empty() || point <= 0) return 0;
  if (point > std::numeric_limits<std::uint64_t>::digits10 + 1) return std::nullopt;
  const auto length = static_cast<std::size_t>(point);
  std::string whole(digits.substr(0, length));
  whole.append(length - whole.size(), '0');
  return accumulate(whole, 10);
}

// How a plain scalar reads as a number.
struct PlainNumber {
  enum class Form { kNone, kInteger, kFraction };  // kFraction: has a fraction or an exponent
  Form form = Form::kNone;
  std::optional<std::int64_t> value;  // empty when outside the signed 64-bit range
};

PlainNumber readNumber(std::string_view text) {
  using Form = PlainNumber::Form;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }

  static constexpr std::pair<std::string_view, int> kPrefixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};
  for (const auto& [prefix, base] : kPrefixes) {
    if (!text.starts_with(prefix)) continue;
    text.remove_prefix(prefix.size());
    const std::string digits = takeDigits(text, base);
    if (digits.empty() || !text.empty()) return {};
    return {Form::kInteger, withSign(accumulate(digits, base), negative)};
  }

  const std::string whole = takeDigits(text, 10);
  if (text.empty()) {
    if (whole.empty()) return {};
    if (whole.size() > 1 && whole.front() == '0') {  // a leading zero means octal
      if (whole.find_first_of("89") != std::string::npos) return {};
      return {Form::kInteger, withSign(accumulate(whole, 8), negative)};
    }
    return {Form::kInteger, withSign(accumulate(whole, 10), negative)};
  }

  std::string fraction;
  if (text.front() == '.') {
    text.remove_prefix(1);
    fraction = takeDigits(text, 10);
  }
  if (whole.empty() && fraction.empty()) return {};
  // Capped far beyond any exponent that could still matter, so it cannot overflow.
  constexpr std::int64_t kExponentCap = 1'000'000;
  std::int64_t exponent = 0;
  if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
    text.remove_prefix(1);
    bool negativeExponent = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negativeExponent = text.front() == '-';
      text.remove_prefix(1);
    }
    if (text.empty()) return {};
    for (const char c : text) {
      if (c < '0' || c > '9') return {};
      exponent = std::min(exponent * 10 + (c - '0'), kExponentCap);
    }
    text = {};
    if (negativeExponent) exponent = -exponent;
  }
  if (!text.empty()) return {};
  const auto point = static_cast<std::int64_t>(whole.size()) + exponent;
  return {Form::kFraction, withSign(integerPart(whole + fraction, point), negative)};
}

// The boolean words of YAML 1.1, each also Capitalised or in CAPITALS.
std::optional<bool> readBoolean(std::string_view text, bool plain) {
  struct Word {
    std::string_view lower;
    bool value;
    bool plainOnly;
  };
  static constexpr Word kWords[] = {
      {"y", true, false},  {"yes", true, false}, {"on", true, false},   {"true", true, true},
      {"n", false, false}, {"no", false, false}, {"off", false, false}, {"false", false, true},
  };
  const auto upper = [](char c) { return static_cast<char>(c - 'a' + 'A'); };
  for (const Word& word : kWords) {
    if (text.size() != word.lower.size() || (word.plainOnly && !plain)) continue;
    bool capital = text.front() == upper(word.lower.front());
    bool capitals = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      capitals = capitals && text[i] == upper(word.lower[i]);
      if (i > 0) capital = capital && text[i] == word.lower[i];
    }
    if (text == word.lower || capital || capitals) return word.value;
  }
  return std::nullopt;
}

// Text as it may appear inside one line of a message: control characters
// escaped and, past `limit` characters, cut.
std::string oneLine(std::string_view value, std::size_t limit) {
  std::string shown;
  std::size_t characters = 0;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool startsCharacter = (byte & 0xC0) != 0x80;
    if (startsCharacter && characters++ == limit) {
      shown += "...";
      break;
    }
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      std::array<char, 5> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
      shown += escaped.data();
    } else {
      shown += c;
    }
  }
  return shown;
}

// A scalar's value, shortened when long.
std::string shownValue(std::string_view value) { return oneLine(value, 40); }

// What a node holds, for messages: "list", "mapping", or the scalar's kind
// followed by its value.
std::string describe(const YAML::Node& node) {
  if (node.IsSequence()) return "list";
  if (node.IsMap()) return "mapping";
  const std::string& value = node.Scalar();
  std::string kind = "text";
  if (isPlain(node)) {
    if (readBoolean(value, true)) {
      kind = "boolean";
    } else if (const PlainNumber number = readNumber(value); number.form == PlainNumber::Form::kInteger) {
      kind = "integer";
    } else if (number.form == PlainNumber::Form::kFraction) {
      kind = "number";
    }
  }
  return kind + " `" + shownValue(value) + "`";
}

// --- Decoding -------------------------------------------------------------------

struct Problem {
  int line;  // as yaml-cpp counts, from 0
  std::string text;
};

// Walks the document into a Config, collecting every problem on the way
// rather than stopping at the first, so one run shows the user all of them.
class Decoder {
 public:
  void config(const YAML::Node& node, Config& out) {
    mapping(node, "the document", [&](std::string_view key, const YAML::Node& value) {
      if (key == "check_interval") integer(value, "check_interval", out.CheckInterval);
      if (key == "cloudflare") cloudflare(value, out.Cloudflare);
      if (key == "logging") logging(value, out.Logging);
      if (key == "retry") retry(value, out.Retry);
      if (key == "webhook") webhook(value, out.Webhook);
    });
  }

  // Empty when nothing was wrong.
  [[nodiscard]] std::string report() {
    if (problems_.empty()) return {};
    // The walk follows the file, so the problems are already in its order.
    std::string text = "decoding failed:";
    for (const Problem& problem : problems_) {
      text += "\n  line " + std::to_string(problem.line + 1) + ": " + problem.text;
    }
    return text;
  }

 private:
  void cloudflare(const YAML::Node& node, CloudflareConfig& out) {
    mapping(node, "cloudflare", [&](std::string_view key, const YAML::Node& value) {
      if (key == "api_token") text(value, "cloudflare.api_token", out.APIToken);
      if (key == "zone_id") text(value, "cloudflare.zone_id", out.ZoneID);
      if (key == "subdomains") subdomains(value, out.Subdomains);
    });
  }

  void subdomains(const YAML::Node& node, std::vector<SubdomainConfig>& out) {
    if (node.IsNull()) return;
    if (!node.IsSequence()) return wrongKind(node, "cloudflare.subdomains", "list");
    for (const YAML::Node& entry : node) {
      SubdomainConfig& subdomain = out.emplace_back();
      mapping(entry, "a cloudflare.subdomains entry", [&](std::string_view key, const YAML::Node& value) {
        if (key == "name") text(value, "cloudflare.subdomains.name", subdomain.Name);
        if (key == "proxied") boolean(value, "cloudflare.subdomains.proxied", subdomain.Proxied);
      });
    }
  }

  void logging(const YAML::Node& node, LoggingConfig& out) {
    mapping(node, "logging", [&](std::string_view key, const YAML::Node& value) {
      if (key == "file") text(value, "logging.file", out.File);
      if (key == "level") text(value, "logging.level", out.Level);
    });
  }

  void retry(const YAML::Node& node, RetryConfig& out) {
    mapping(node, "retry", [&](std::string_view key, const YAML::Node& value) {
      if (key == "max_attempts") integer(value, "retry.max_attempts", out.MaxAttempts);
      if (key == "delay_seconds") integer(value, "retry.delay_seconds", out.DelaySeconds);
    });
  }

  void webhook(const YAML::Node& node, WebhookConfig& out) {
    mapping(node, "webhook", [&](std::string_view key, const YAML::Node& value) {
      if (key == "enabled") boolean(value, "webhook.enabled", out.Enabled);
      if (key == "url") text(value, "webhook.url", out.URL);
    });
  }

  // Hands each key and value of a mapping to `field` in file order; keys that
  // `field` does not know are simply passed over by it.
  template <typename Field>
  void mapping(const YAML::Node& node, std::string_view where, Field&& field) {
    if (node.IsNull()) return;
    if (!node.IsMap()) return wrongKind(node, where, "mapping");
    std::unordered_map<std::string, int> firstLines;
    for (const auto& item : node) {
      const YAML::Node& key = item.first;
      if (!key.IsScalar()) continue;  // no key of ours is a list or a mapping
      const auto [first, inserted] = firstLines.try_emplace(key.Scalar(), key.Mark().line);
      if (!inserted) {
        add(key, "key \"" + shownValue(key.Scalar()) + "\" already defined at line " +
                     std::to_string(first->second + 1));
      }
      field(std::string_view(key.Scalar()), item.second);
    }
  }

  void text(const YAML::Node& node, std::string_view where, std::string& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) return wrongKind(node, where, "text");
    out = node.Scalar();
  }

  void integer(const YAML::Node& node, std::string_view where, std::int64_t& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar() || !isPlain(node)) return wrongKind(node, where, "integer");
    const PlainNumber number = readNumber(node.Scalar());
    if (number.form == PlainNumber::Form::kNone) return wrongKind(node, where, "integer");
    if (!number.value) return wrongKind(node, where, "integer", ": out of range");
    out = *number.value;
  }

  void boolean(const YAML::Node& node, std::string_view where, bool& out) {
    if (node.IsNull()) return;
    const std::optional<bool> value = node.IsScalar() ? readBoolean(node.Scalar(), isPlain(node)) : std::nullopt;
    if (!value) return wrongKind(node, where, "boolean");
    out = *value;
  }

  void wrongKind(const YAML::Node& node, std::string_view where, std::string_view expected,
                 std::string_view detail = {}) {
    add(node, "cannot decode " + describe(node) + " into " + std::string(where) + " of type " +
                  std::string(expected) + std::string(detail));
  }

  void add(const YAML::Node& at, std::string text) {
    problems_.push_back({at.Mark().line, std::move(text)});
  }

  std::vector<Problem> problems_;
};

Status validate(const Config& config) {
  if (config.Cloudflare.APIToken.empty()) return fail("cloudflare.api_token is required");
  if (config.Cloudflare.ZoneID.empty()) return fail("cloudflare.zone_id is required");
  if (config.CheckInterval <= 0) return fail("check_interval must be positive");
  // Beyond these the loop's period or the retry pause would overflow its
  // nanosecond count, so they are refused rather than left to wrap.
  if (config.CheckInterval > kMaxCheckIntervalMinutes) {
    return fail("check_interval must be at most " + std::to_string(kMaxCheckIntervalMinutes));
  }
  if (config.Retry.DelaySeconds > kMaxDelaySeconds) {
    return fail("retry.delay_seconds must be at most " + std::to_string(kMaxDelaySeconds));
  }
  return {};
}

}  // namespace

Result<Config> decodeConfig(std::string_view text) {
  Config config;
  Decoder decoder;
  try {
    // Load reads the first document only; what follows it is never looked at.
    decoder.config(YAML::Load(std::string(text)), config);
  } catch (const YAML::Exception& e) {
    // Some of the reader's messages quote the offending character as it is.
    const std::string problem = oneLine(e.msg, std::string::npos);
    if (e.mark.is_null()) return fail(problem);
    return fail("line " + std::to_string(e.mark.line + 1) + ": " + problem);
  }
  if (std::string problems = decoder.report(); !problems.empty()) return fail(std::move(problems));
  return config;
}

Result<Config> loadConfig(const std::string& path) {
  const std::string text = ZQ_TRY("reading config file", readWholeFile(path));
  Config config = ZQ_TRY("parsing config", decodeConfig(text));
  if (Status valid = validate(config); !valid) return std::unexpected(valid.error());
  return config;
}

}  // namespace zarquel
