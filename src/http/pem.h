// The framing of a PEM bundle, read without OpenSSL: the blocks of a text
// in the plain form that tools write, the base64 of their lines, what
// OpenSSL's loader makes of a block by its name, and the walk through a
// certificate's DER to its subject. Nothing here decodes a certificate's
// content; the trust store hands that to OpenSSL.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zarquel::http {

// What OpenSSL's loader makes of a block, by its name: it decodes
// certificates, revocation lists and private keys ("PRIVATE KEY" alone or
// after a word, as in "EC PRIVATE KEY"), and skips others.
enum class PemBlockKind { certificate, revocationList, key, other };

[[nodiscard]] PemBlockKind pemBlockKind(std::string_view name) noexcept;

// One DER element: its tag, and where its content and the whole element
// lie.
struct DerElement {
  unsigned char tag = 0;
  std::span<const unsigned char> whole;
  std::span<const unsigned char> content;
};

// The element at the start of `der`, whose length must fit in it; removed
// from `der`. None when the lengths do not frame an element (a high tag
// number, an indefinite or overlong length).
[[nodiscard]] std::optional<DerElement> nextDerElement(std::span<const unsigned char>& der) noexcept;

// What walking a certificate's DER to its subject found.
struct SubjectWalk {
  bool framed = false;                     // the lengths frame the elements walked
  std::span<const unsigned char> subject;  // empty when a tag is not a certificate's
};

// Walks the certificate's outer elements to its subject (after the
// version, the serial number, the signature algorithm, the issuer and the
// validity) without decoding anything else.
[[nodiscard]] SubjectWalk walkToSubject(std::span<const unsigned char> der) noexcept;

// Appends the bytes of one line of base64 in whole groups of four, "="
// only to pad the last group; `padded` says a group was padded, after which
// no group may follow. False for anything else.
[[nodiscard]] bool decodeBase64Line(std::string_view line, std::vector<unsigned char>& out, bool& padded);

// One PEM block of a bundle: its name, whether it has headers, its DER, and
// the range of the text from the end of the previous block through its END
// line. Decoding that range later gives what OpenSSL's loader gives for it.
struct RawBlock {
  std::string_view name;
  bool headers = false;
  std::span<const unsigned char> der;
  std::size_t start = 0;
  std::size_t end = 0;
};

// How reading the blocks of a text went; a visitor of blocks answers the
// same way for each block (done: go on).
enum class Walk {
  done,
  broken,  // the framing does not decode where OpenSSL's loader reads it
  // The text is not in the plain form plainBlocks reads: OpenSSL's own
  // reader must read it.
  notPlainForm,
  // A block the bundle index does not take (one with headers): the file is
  // left to OpenSSL's loader, which reads it whole.
  notIndexable,
};

using BlockVisitor = std::function<Walk(const RawBlock&)>;

// Reads the blocks of a text in the plain form that tools write, where
// OpenSSL's reader is known to read the same blocks and bytes: lines ending
// in a line feed; a BEGIN line, lines of base64 of one length (the last may
// be shorter) with no headers, and the END line of the same name; between
// blocks, short lines that hold no "-----". Anything else is `notPlainForm`,
// and the text is then read by OpenSSL's reader itself. A visitor's answer
// other than done ends the walk with that answer.
[[nodiscard]] Walk plainBlocks(std::string_view text, const BlockVisitor& onBlock);

}  // namespace zarquel::http
