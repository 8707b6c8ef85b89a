#include "config/config.h"

#include <algorithm>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/escape.h"
#include "base/file.h"
#include "base/strings.h"
#include "config/yaml_document.h"
#include "config/yaml_scalar.h"

namespace zarquel {
namespace {

using yaml::Kind;
using yaml::Number;
using yaml::ScalarKind;
using yaml::NodeId;
using yaml::Tag;
using yaml::readBoolean;
using yaml::readNumber;
using yaml::scalarKindOf;

// --- What a node holds, for messages --------------------------------------------

bool isNull(const yaml::Document& doc, NodeId id) {
  return doc.node(id).kind == Kind::scalar && scalarKindOf(doc, id) == ScalarKind::null;
}

// A collection whose tag, if any, agrees with its shape.
bool isPlainCollection(const yaml::Document& doc, NodeId id, Kind kind) {
  const yaml::Node& node = doc.node(id);
  const Tag own = kind == Kind::mapping ? Tag::map : Tag::seq;
  return node.kind == kind && (node.tag == Tag::none || node.tag == Tag::nonSpecific || node.tag == own);
}

std::string tagText(const yaml::Document& doc, NodeId id) {
  switch (doc.node(id).tag) {
    case Tag::str: return "!!str";
    case Tag::integer: return "!!int";
    case Tag::floating: return "!!float";
    case Tag::boolean: return "!!bool";
    case Tag::null: return "!!null";
    case Tag::seq: return "!!seq";
    case Tag::map: return "!!map";
    case Tag::merge: return "!!merge";
    case Tag::other: return std::string(doc.otherTag(id));
    default: return "!";
  }
}

// A scalar's value, shortened when long.
std::string shownValue(std::string_view value) { return escapedForOneLine(value, 40); }

// What a node holds, for messages: "list", "mapping", or the scalar's kind
// followed by its value unless the value is a secret.
std::string describe(const yaml::Document& doc, NodeId id, bool showValue) {
  const yaml::Node& node = doc.node(id);
  if (node.kind != Kind::scalar) {
    std::string kind = node.kind == Kind::sequence ? "list" : "mapping";
    if (!isPlainCollection(doc, id, node.kind)) kind += " tagged " + tagText(doc, id);
    return kind;
  }
  std::string kind;
  switch (scalarKindOf(doc, id)) {
    case ScalarKind::null: kind = "null"; break;
    case ScalarKind::boolean: kind = "boolean"; break;
    case ScalarKind::integer: kind = "integer"; break;
    case ScalarKind::number: kind = "number"; break;
    case ScalarKind::text: kind = "text"; break;
    case ScalarKind::foreign: kind = "value tagged " + tagText(doc, id); break;
  }
  if (!showValue) return kind;
  return kind + " `" + shownValue(doc.text(id)) + "`";
}

// --- Decoding -------------------------------------------------------------------

enum class Key : std::uint8_t {
  checkInterval, cloudflare, apiToken, zoneId, subdomains, name, proxied, logging, file, level, retry,
  maxAttempts, delaySeconds, webhook, enabled, url, ipv6, services, aaaa,
};

constexpr std::string_view kKeyNames[] = {
    "check_interval", "cloudflare", "api_token", "zone_id",       "subdomains", "name",    "proxied", "logging",
    "file",           "level",      "retry",     "max_attempts",  "delay_seconds", "webhook", "enabled", "url",
    "ipv6",           "services",   "aaaa",
};

// The field whose value no message shows.
constexpr std::string_view kTokenPath = "cloudflare.api_token";

// The work the decoder may do per unit of Document::extent(), and beyond
// it. A file without aliases needs less than a fifth of it; one whose
// aliases and merges reach the same values over and over is refused.
constexpr std::size_t kWorkPerExtent = 32;
constexpr std::size_t kWorkAllowance = std::size_t{1} << 20;

// More than this many problems are summed up in one last line rather than
// listed: a generated file can hold millions, and each would cost memory
// and a line on the terminal or in the journal.
constexpr std::size_t kMaxListedProblems = 1000;

// One problem, kept small; its text is only written for the listed ones.
struct Problem {
  enum class What : std::uint8_t { wrongKind, outOfRange, repeatedKey, recursiveAlias, tooMuchWork };
  What what;
  std::uint32_t line;
  NodeId node;
  std::string_view where;     // a field's dotted path
  std::string_view expected;  // the type the field wants
  std::uint32_t firstLine;    // of a repeated key
  std::uint64_t order;        // keeps problems of one line in the order found

  bool operator<(const Problem& other) const {
    return std::tie(line, order) < std::tie(other.line, other.order);
  }
};

// Walks the document into a Config, collecting every problem on the way
// rather than stopping at the first, so one run shows the user all of them.
// Each value comes from the mapping that holds it or, when that mapping does
// not write its key, from the mappings merged into it with "<<": the first
// of them that holds the key, looking through their own merges in turn.
class ConfigDecoder {
 public:
  explicit ConfigDecoder(const yaml::Document& doc)
      : doc_(doc), budget_(kWorkPerExtent * doc.extent() + kWorkAllowance) {}

  void config(Config& out) {
    findTokenNodes();
    for (const yaml::RepeatedKey& repeated : doc_.repeatedKeys()) {
      add({Problem::What::repeatedKey, repeated.line, repeated.key, {}, {}, repeated.firstLine, 0});
    }
    if (doc_.empty()) return;
    const NodeId root = doc_.root();
    if (!isRecord(root, "the document")) return;
    each(root, Key::checkInterval, [&](NodeId v) { integer(v, "check_interval", out.CheckInterval); });
    each(root, Key::cloudflare, [&](NodeId v) { cloudflare(v, out.Cloudflare); });
    each(root, Key::logging, [&](NodeId v) { logging(v, out.Logging); });
    each(root, Key::retry, [&](NodeId v) { retry(v, out.Retry); });
    each(root, Key::webhook, [&](NodeId v) { webhook(v, out.Webhook); });
    each(root, Key::ipv6, [&](NodeId v) { ipv6(v, out.IPv6); });
  }

  // Empty when nothing was wrong.
  [[nodiscard]] std::string report() {
    if (kept_.empty()) return {};
    std::vector<Problem> listed;
    while (!kept_.empty()) {
      listed.push_back(kept_.top());
      kept_.pop();
    }
    std::ranges::reverse(listed);
    std::string text = "decoding failed:";
    for (const Problem& problem : listed) {
      text += "\n  line " + std::to_string(problem.line) + ": " + textOf(problem);
    }
    if (found_ > listed.size()) text += "\n  and " + std::to_string(found_ - listed.size()) + " more problems";
    return text;
  }

 private:
  void cloudflare(NodeId node, CloudflareConfig& out) {
    if (!isRecord(node, "cloudflare")) return;
    each(node, Key::apiToken, [&](NodeId v) { text(v, kTokenPath, out.APIToken); });
    each(node, Key::zoneId, [&](NodeId v) { text(v, "cloudflare.zone_id", out.ZoneID); });
    each(node, Key::subdomains, [&](NodeId v) { subdomains(v, out.Subdomains); });
  }

  void subdomains(NodeId node, std::vector<SubdomainConfig>& out) {
    if (isNull(doc_, node)) return;
    if (!isPlainCollection(doc_, node, Kind::sequence)) return wrongKind(node, "cloudflare.subdomains", "list");
    out.reserve(out.size() + doc_.children(node).size());
    for (const NodeId entry : doc_.children(node)) {
      if (!chargeWork(entry, 1)) return;
      // An entry left empty (null) names no record at all.
      if (!isRecord(entry, "a cloudflare.subdomains entry")) continue;
      SubdomainConfig& subdomain = out.emplace_back();
      each(entry, Key::name, [&](NodeId v) { text(v, "cloudflare.subdomains.name", subdomain.Name); });
      each(entry, Key::proxied, [&](NodeId v) { boolean(v, "cloudflare.subdomains.proxied", subdomain.Proxied); });
      each(entry, Key::aaaa, [&](NodeId v) { boolean(v, "cloudflare.subdomains.aaaa", subdomain.AAAA); });
    }
  }

  void logging(NodeId node, LoggingConfig& out) {
    if (!isRecord(node, "logging")) return;
    each(node, Key::file, [&](NodeId v) { text(v, "logging.file", out.File); });
    each(node, Key::level, [&](NodeId v) { text(v, "logging.level", out.Level); });
  }

  void retry(NodeId node, RetryConfig& out) {
    if (!isRecord(node, "retry")) return;
    each(node, Key::maxAttempts, [&](NodeId v) { integer(v, "retry.max_attempts", out.MaxAttempts); });
    each(node, Key::delaySeconds, [&](NodeId v) { integer(v, "retry.delay_seconds", out.DelaySeconds); });
  }

  void webhook(NodeId node, WebhookConfig& out) {
    if (!isRecord(node, "webhook")) return;
    each(node, Key::enabled, [&](NodeId v) { boolean(v, "webhook.enabled", out.Enabled); });
    each(node, Key::url, [&](NodeId v) { text(v, "webhook.url", out.URL); });
  }

  // The value of every api_token key in the file, wherever it stands and
  // whatever its shape (under a tagged or listed cloudflare, inside a merge),
  // and every node inside such a value: an anchor there can carry the token
  // into any other field. No message shows what these hold. Each node is
  // looked at once, aliases or not.
  void findTokenNodes() {
    std::vector<NodeId> pending;
    for (NodeId id = 0; id < doc_.size(); ++id) {
      if (doc_.node(id).kind != Kind::mapping) continue;
      const std::span<const NodeId> children = doc_.children(id);
      for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
        if (isKey(children[i], Key::apiToken)) pending.push_back(children[i + 1]);
      }
    }
    while (!pending.empty()) {
      const NodeId next = pending.back();
      pending.pop_back();
      if (!tokens_.insert(next).second) continue;
      const Kind kind = doc_.node(next).kind;
      if (kind == Kind::sequence || kind == Kind::mapping) {
        for (const NodeId child : doc_.children(next)) pending.push_back(child);
      }
    }
  }

  void ipv6(NodeId node, IPv6Config& out) {
    if (!isRecord(node, "ipv6")) return;
    each(node, Key::services, [&](NodeId v) { textList(v, "ipv6.services", out.Services); });
  }

  // A list of texts; a null leaves it absent, an empty list is a list.
  void textList(NodeId node, std::string_view where, std::optional<std::vector<std::string>>& out) {
    if (isNull(doc_, node)) return;
    if (!isPlainCollection(doc_, node, Kind::sequence)) return wrongKind(node, where, "list");
    std::vector<std::string> items;
    items.reserve(doc_.children(node).size());
    for (const NodeId item : doc_.children(node)) {
      if (!chargeWork(item, 1)) return;
      text(item, where, items.emplace_back());
    }
    out = std::move(items);
  }

  // Whether `node` is a mapping to decode; a null is quietly none, anything
  // else a problem. Every merge it draws on is checked here, once.
  bool isRecord(NodeId node, std::string_view where) {
    if (isNull(doc_, node)) return false;
    if (!isPlainCollection(doc_, node, Kind::mapping)) {
      wrongKind(node, where, "mapping");
      return false;
    }
    std::vector<NodeId> pending{node};
    while (!pending.empty() && chargeWork(node, 1)) {
      const NodeId next = pending.back();
      pending.pop_back();
      if (merges_.contains(next)) continue;
      const std::vector<NodeId>& values = merges(next);
      SourceCursor cursor;
      while (const std::optional<NodeId> source = nextSource(values, cursor)) pending.push_back(*source);
    }
    return true;
  }

  bool isMergeKey(NodeId key) const {
    const yaml::Node& node = doc_.node(key);
    if (node.kind != Kind::scalar) return false;
    return node.tag == Tag::merge || (node.tag == Tag::none && node.plain && doc_.text(key) == "<<");
  }

  bool isKey(NodeId key, Key name) const {
    return doc_.node(key).kind == Kind::scalar && !isMergeKey(key) &&
           doc_.text(key) == kKeyNames[static_cast<std::size_t>(name)];
  }

  // The values of the "<<" keys of `mapping` that can be merged: mappings,
  // and lists whose items that are not mappings were reported.
  const std::vector<NodeId>& merges(NodeId mapping) {
    if (const auto found = merges_.find(mapping); found != merges_.end()) return found->second;
    std::vector<NodeId> values;
    const std::span<const NodeId> children = doc_.children(mapping);
    for (std::size_t i = 0; i + 1 < children.size() && chargeWork(mapping, 1); i += 2) {
      if (!isMergeKey(children[i])) continue;
      const NodeId value = children[i + 1];
      if (isPlainCollection(doc_, value, Kind::sequence)) {
        if (!chargeWork(value, doc_.children(value).size())) break;
        for (const NodeId item : doc_.children(value)) {
          if (!isPlainCollection(doc_, item, Kind::mapping)) wrongKind(item, "a << merge", "mapping");
        }
        values.push_back(value);
      } else if (isPlainCollection(doc_, value, Kind::mapping)) {
        values.push_back(value);
      } else {
        wrongKind(value, "a << merge", "mapping");
      }
    }
    return merges_.emplace(mapping, std::move(values)).first->second;
  }

  // A place in the merged mappings of one mapping, in the order they take
  // precedence: the "<<" values in turn, a list's items in turn.
  struct SourceCursor {
    std::size_t value = 0;
    std::size_t item = 0;
  };

  std::optional<NodeId> nextSource(const std::vector<NodeId>& values, SourceCursor& at) {
    for (; at.value < values.size(); ++at.value, at.item = 0) {
      const NodeId value = values[at.value];
      if (doc_.node(value).kind == Kind::mapping) {
        if (at.item++ == 0) return value;
        continue;
      }
      const std::span<const NodeId> items = doc_.children(value);
      while (at.item < items.size()) {
        const NodeId item = items[at.item++];
        if (isPlainCollection(doc_, item, Kind::mapping)) return item;
      }
    }
    return std::nullopt;
  }

  std::optional<NodeId> ownValue(NodeId mapping, Key key) {
    const std::span<const NodeId> children = doc_.children(mapping);
    if (!chargeWork(mapping, children.size())) return std::nullopt;
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      if (isKey(children[i], key)) return children[i + 1];
    }
    return std::nullopt;
  }

  // The value `mapping` gives `key`, its own or merged in. Merges can chain
  // as long as the file is, so the search keeps its own stack, and every
  // answer is remembered: an alias bomb of merges costs each mapping once.
  std::optional<NodeId> lookup(NodeId start, Key key) {
    const auto memoKey = [key](NodeId mapping) { return (std::uint64_t{mapping} << 8) | static_cast<std::uint8_t>(key); };
    struct Frame {
      NodeId mapping;
      SourceCursor cursor;
    };
    std::vector<Frame> stack;
    // The answer of the mapping looked at last; a frame just pushed has none.
    std::optional<NodeId> found;
    const auto begin = [&](NodeId mapping) {
      if (const auto hit = answers_.find(memoKey(mapping)); hit != answers_.end()) {
        found = hit->second;
        return;
      }
      if ((found = ownValue(mapping, key))) {
        answers_.emplace(memoKey(mapping), found);
        return;
      }
      stack.push_back({mapping, {}});
    };
    begin(start);
    while (!stack.empty() && chargeWork(start, 1)) {
      Frame& top = stack.back();
      std::optional<NodeId> source;
      if (!found) source = nextSource(merges(top.mapping), top.cursor);
      // Done when the source looked at last answered, or when none is left.
      if (!source) {
        answers_.emplace(memoKey(top.mapping), found);
        stack.pop_back();
        continue;
      }
      begin(*source);  // may grow the stack: `top` is not used after it
    }
    return found;
  }

  // Hands `field` every value the mapping writes for `key` (a repeated key
  // is reported, and so is each of its wrong values), else the merged one.
  template <typename Field>
  void each(NodeId mapping, Key key, Field&& field) {
    bool own = false;
    const std::span<const NodeId> children = doc_.children(mapping);
    if (!chargeWork(mapping, children.size())) return;
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      if (!isKey(children[i], key)) continue;
      own = true;
      field(children[i + 1]);
    }
    if (own) return;
    const std::vector<NodeId>& values = merges(mapping);
    SourceCursor cursor;
    while (chargeWork(mapping, 1)) {
      const std::optional<NodeId> source = nextSource(values, cursor);
      if (!source) return;
      if (const std::optional<NodeId> value = lookup(*source, key)) return field(*value);
    }
  }

  void text(NodeId node, std::string_view where, std::string& out) {
    if (doc_.node(node).kind != Kind::scalar) return wrongKind(node, where, "text");
    switch (scalarKindOf(doc_, node)) {
      case ScalarKind::null:
        return;
      case ScalarKind::foreign:
        return wrongKind(node, where, "text");
      default:
        if (chargeWork(node, doc_.text(node).size())) out = doc_.text(node);
    }
  }

  void integer(NodeId node, std::string_view where, std::int64_t& out) {
    if (doc_.node(node).kind != Kind::scalar) return wrongKind(node, where, "integer");
    const ScalarKind kind = scalarKindOf(doc_, node);
    if (kind == ScalarKind::null) return;
    if (kind != ScalarKind::integer && kind != ScalarKind::number) return wrongKind(node, where, "integer");
    const Number number = readNumber(doc_.text(node));
    if (!number.value) return wrongKind(node, where, "integer", Problem::What::outOfRange);
    out = *number.value;
  }

  void boolean(NodeId node, std::string_view where, bool& out) {
    if (doc_.node(node).kind != Kind::scalar) return wrongKind(node, where, "boolean");
    const ScalarKind kind = scalarKindOf(doc_, node);
    if (kind == ScalarKind::null) return;
    std::optional<bool> value;
    if (kind == ScalarKind::boolean || kind == ScalarKind::text) {
      value = readBoolean(doc_.text(node), kind == ScalarKind::boolean);
    }
    if (!value) return wrongKind(node, where, "boolean");
    out = *value;
  }

  void wrongKind(NodeId node, std::string_view where, std::string_view expected,
                 Problem::What what = Problem::What::wrongKind) {
    // An alias inside the node it names has no value for any field to take.
    if (doc_.node(node).kind == Kind::recursiveAlias) {
      return add({Problem::What::recursiveAlias, doc_.node(node).line, node, {}, {}, 0, 0});
    }
    add({what, doc_.node(node).line, node, where, expected, 0, 0});
  }

  // Counts `units` of work against the budget; once it is spent, says so
  // (once, at `at`) and answers false from then on.
  bool chargeWork(NodeId at, std::size_t units) {
    if (units <= budget_ - std::min(work_, budget_)) {
      work_ += units;
      return true;
    }
    if (!exhausted_) {
      exhausted_ = true;
      add({Problem::What::tooMuchWork, doc_.node(at).line, at, {}, {}, 0, 0});
    }
    return false;
  }

  // Keeps the problems of the lowest lines, no more than are listed. A
  // value reached again through an alias or a merge is the same problem
  // again; it comes after the first, so it is known while that is kept.
  // Each repeated key is a problem of its own, even where the key is one
  // node reached through aliases.
  void add(Problem problem) {
    const auto identified = [](const Problem& p) { return p.what != Problem::What::repeatedKey; };
    if (identified(problem) && !keptIdentities_.insert(identity(problem)).second) return;
    problem.order = found_++;
    kept_.push(problem);
    if (kept_.size() > kMaxListedProblems) {
      if (identified(kept_.top())) keptIdentities_.erase(identity(kept_.top()));
      kept_.pop();
    }
  }

  static std::tuple<NodeId, std::string_view, Problem::What> identity(const Problem& problem) {
    return {problem.node, problem.where, problem.what};
  }

  std::string textOf(const Problem& problem) const {
    // Messages go to standard error and into journals: the token's node,
    // wherever it is met (a wrong token, or an alias of it used elsewhere),
    // is named by its kind alone.
    const bool secret = tokens_.contains(problem.node);
    switch (problem.what) {
      case Problem::What::repeatedKey: {
        const std::string key =
            secret ? "(" + describe(doc_, problem.node, false) + ")" : "\"" + shownValue(doc_.text(problem.node)) + "\"";
        return "key " + key + " already defined at line " + std::to_string(problem.firstLine);
      }
      case Problem::What::recursiveAlias:
        return "alias *" + shownValue(doc_.text(problem.node)) + " is inside the node it names";
      case Problem::What::tooMuchWork:
        return "aliases and merges repeat more than the file can hold";
      default:
        break;
    }
    return "cannot decode " + describe(doc_, problem.node, !secret) + " into " + std::string(problem.where) + " of type " +
           std::string(problem.expected) + (problem.what == Problem::What::outOfRange ? ": out of range" : "");
  }

  const yaml::Document& doc_;
  std::priority_queue<Problem> kept_;  // the last listed one on top
  std::set<std::tuple<NodeId, std::string_view, Problem::What>> keptIdentities_;
  std::uint64_t found_ = 0;
  std::size_t budget_;
  std::size_t work_ = 0;
  bool exhausted_ = false;
  std::unordered_map<NodeId, std::vector<NodeId>> merges_;
  std::unordered_map<std::uint64_t, std::optional<NodeId>> answers_;
  std::unordered_set<NodeId> tokens_;  // see findTokenNodes
};

// An https:// URL with a host, and nothing in it that a request line could
// not carry as it stands.
bool isHTTPSServiceURL(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size() || !equalsIgnoringAsciiCase(url.substr(0, scheme.size()), scheme)) return false;
  if (std::string_view("/?#").find(url[scheme.size()]) != std::string_view::npos) return false;
  return std::ranges::none_of(url, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// Each entry is named by its place in the list, from 1, and not quoted: a
// URL may carry a password.
Status validateIPv6Services(const IPv6Config& ipv6) {
  if (!ipv6.Services) return {};
  if (ipv6.Services->empty()) return fail("ipv6.services must name at least one service");
  for (std::size_t i = 0; i < ipv6.Services->size(); ++i) {
    if (!isHTTPSServiceURL((*ipv6.Services)[i])) {
      return fail("ipv6.services entry " + std::to_string(i + 1) + " must be an https:// URL");
    }
  }
  return {};
}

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
  if (Status services = validateIPv6Services(config.IPv6); !services) return services;
  return {};
}

}  // namespace

Result<Config> decodeConfig(std::string_view text) {
  const yaml::Document doc = ZQ_TRY_NO_PREFIX(yaml::readFirstDocument(text));
  Config config;
  ConfigDecoder decoder(doc);
  decoder.config(config);
  if (std::string problems = decoder.report(); !problems.empty()) return fail(std::move(problems));
  return config;
}

Result<Config> loadConfig(const std::string& path) {
  const std::string text = ZQ_TRY("reading config file", readWholeFile(path, kMaxConfigFileBytes));
  Config config = ZQ_TRY("parsing config", decodeConfig(text));
  if (Status valid = validate(config); !valid) return std::unexpected(valid.error());
  return config;
}

std::string_view shownSetting(const Config& config, std::string_view value) {
  return !value.empty() && value == config.Cloudflare.APIToken ? std::string_view("(text)") : value;
}

std::vector<std::string> ipv6Services(const Config& config) {
  if (config.IPv6.Services) return *config.IPv6.Services;
  return {std::begin(kDefaultIPv6Services), std::end(kDefaultIPv6Services)};
}

bool keepsAAAARecords(const Config& config) {
  return std::ranges::any_of(config.Cloudflare.Subdomains, [](const SubdomainConfig& s) { return s.AAAA; });
}

std::string configFailureLine(const Error& error) { return "Failed to load config: " + error.message() + "\n"; }

}  // namespace zarquel
