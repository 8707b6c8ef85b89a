/*
 * Splits a PEM text into blocks, decodes their base64 and steps through DER by its lengths.
 * plainBlocks goes line by line, gathers a block's bytes with decodeBase64Line and passes them to
 * the visitor at the END line; it gives up with notPlainForm as soon as a line strays from the
 * form it accepts. pemBlockKind and walkToSubject are separate steps on a block: one sorts it by
 * name, the other finds the subject in its DER.
 */
#include "http/pem.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/ascii.h"

namespace zarquel::http {

namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kVersionTag = 0xa0;

// The value of each base64 character, kPad for "=", kNotBase64 otherwise.
constexpr signed char kNotBase64 = -1;
// Both markers are negative, so a test for `< 0` catches padding and foreign characters at once.
constexpr signed char kPad = -2;
constexpr auto kBase64 = [] {
  std::array<signed char, 256> table{};
  table.fill(kNotBase64);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  table['='] = kPad;
  return table;
}();

bool isBlockName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == ' ';
  });
}

}  // namespace

// The names are OpenSSL's (PEM_STRING_X509, PEM_STRING_X509_OLD,
// PEM_STRING_X509_TRUSTED, PEM_STRING_X509_CRL, PEM_STRING_PKCS8INF).
PemBlockKind pemBlockKind(std::string_view name) noexcept {
  for (const std::string_view n : {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"}) {
    if (name == n) return PemBlockKind::certificate;
  }
  if (name == "X509 CRL") return PemBlockKind::revocationList;
  constexpr std::string_view key = "PRIVATE KEY";
  if (name == key || (name.ends_with(key) && name[name.size() - key.size() - 1] == ' ')) return PemBlockKind::key;
  return PemBlockKind::other;
}

std::optional<DerElement> nextDerElement(std::span<const unsigned char>& der) noexcept {
  // Low five bits all set announce a tag number that goes on in further bytes.
  if (der.size() < 2 || (der[0] & 0x1f) == 0x1f) return std::nullopt;
  std::size_t header = 2;
  std::size_t length = der[1];
  // The high bit marks the long form, with the low seven bits counting the length bytes that
  // follow: 82 01 0a has two of them and gives a length of 266, after a header of 4 bytes.
  if ((length & 0x80) != 0) {
    const std::size_t octets = length & 0x7f;
    if (octets == 0 || octets > 4 || der.size() < 2 + octets) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | der[2 + i];
    header += octets;
  }
  // Compared by subtraction, as `header` is known to fit, so that a huge length cannot wrap a sum.
  if (length > der.size() - header) return std::nullopt;
  DerElement e{der[0], der.first(header + length), der.subspan(header, length)};
  der = der.subspan(header + length);
  return e;
}

// Two kinds of failure stay apart: a length that does not frame gives framed = false, while a
// well-framed element with the wrong tag gives framed = true and an empty subject.
SubjectWalk walkToSubject(std::span<const unsigned char> der) noexcept {
  const auto cert = nextDerElement(der);
  if (!cert) return {};
  std::span<const unsigned char> rest = cert->content;
  const auto tbs = nextDerElement(rest);
  if (!tbs) return {};
  if (cert->tag != kSequence || tbs->tag != kSequence) return {true, {}};
  std::span<const unsigned char> fields = tbs->content;
  const unsigned char expected[] = {kInteger, kSequence, kSequence, kSequence};
  bool first = true;
  for (const unsigned char tag : expected) {
    auto field = nextDerElement(fields);
    if (!field) return {};
    // Only the first field may be a version; a certificate without one starts at the serial
    // number.
    if (first && field->tag == kVersionTag) {
      field = nextDerElement(fields);
      if (!field) return {};
    }
    first = false;
    if (field->tag != tag) return {true, {}};
  }
  const auto subject = nextDerElement(fields);
  if (!subject) return {};
  return {true, subject->tag == kSequence ? subject->whole : std::span<const unsigned char>()};
}

// When this returns false, `out` may already hold the groups before the bad one. As an example,
// "TWE=" has the values 19, 22, 4 and kPad, which give the bytes 77 and 97 and set `padded`.
bool decodeBase64Line(std::string_view line, std::vector<unsigned char>& out, bool& padded) {
  if (line.empty() || line.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < line.size(); i += 4) {
    if (padded) return false;
    signed char v[4];
    for (std::size_t j = 0; j < 4; ++j) v[j] = kBase64[static_cast<unsigned char>(line[i + j])];
    if (v[0] < 0 || v[1] < 0 || v[2] == kNotBase64 || v[3] == kNotBase64 || (v[2] == kPad && v[3] != kPad)) {
      return false;
    }
    out.push_back(static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)));
    if (v[2] == kPad) {
      padded = true;
      continue;
    }
    out.push_back(static_cast<unsigned char>(((v[1] & 0x0f) << 4) | (v[2] >> 2)));
    if (v[3] == kPad) {
      padded = true;
      continue;
    }
    out.push_back(static_cast<unsigned char>(((v[2] & 0x03) << 6) | v[3]));
  }
  return true;
}

Walk plainBlocks(std::string_view text, const BlockVisitor& onBlock) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  // Well inside the line length OpenSSL's reader takes whole.
  constexpr std::size_t kMaxOutsideLine = 200;
  constexpr std::size_t kMaxDataLine = 76;
  std::vector<unsigned char> der;
  std::size_t start = 0;
  std::size_t pos = 0;
  std::optional<std::string_view> name;  // inside a block
  std::size_t lineLength = 0;
  bool shortLine = false;
  bool padded = false;
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    const std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(pos, (feed == std::string_view::npos ? text.size() : feed) - pos);
    pos = next;
    if (!name) {
      // A BEGIN line that misses any of this, such as one ending in CR, falls through to the dash
      // test below and is refused.
      if (line.starts_with(kBegin) && line.ends_with(kDashes) && feed != std::string_view::npos &&
          line.size() > kBegin.size() + kDashes.size()) {
        const std::string_view blockName = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
        if (!isBlockName(blockName)) return Walk::notPlainForm;
        name = blockName;
        der.clear();
        lineLength = 0;
        shortLine = false;
        padded = false;
        continue;
      }
      if (line.size() > kMaxOutsideLine || line.find(kDashes) != std::string_view::npos) return Walk::notPlainForm;
      continue;
    }
    if (line.starts_with(kEnd)) {
      if (feed == std::string_view::npos || lineLength == 0 || line.size() != kEnd.size() + name->size() + kDashes.size() ||
          line.substr(kEnd.size(), name->size()) != *name || !line.ends_with(kDashes)) {
        return Walk::notPlainForm;
      }
      // `der` is reused for the next block, so its span holds only during this call, while the
      // name points into `text`.
      const Walk walk = onBlock(RawBlock{*name, false, der, start, next});
      if (walk != Walk::done) return walk;
      start = next;
      name.reset();
      continue;
    }
    if (feed == std::string_view::npos || shortLine || line.size() > kMaxDataLine) return Walk::notPlainForm;
    // The first data line sets the length for the block: 64, 64, 20 passes, but nothing except the
    // END line may follow the 20. A blank line or a header line is refused by decodeBase64Line at
    // the latest.
    if (lineLength == 0) lineLength = line.size();
    if (line.size() > lineLength) return Walk::notPlainForm;
    shortLine = line.size() < lineLength;
    if (!decodeBase64Line(line, der, padded)) return Walk::notPlainForm;
  }
  // A text that ends inside a block is refused; one without blocks is done.
  return name ? Walk::notPlainForm : Walk::done;
}

}  // namespace zarquel::http
