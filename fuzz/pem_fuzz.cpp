// A trust bundle is outside input: whatever a package or an operator put in
// the file. Where the plain reader says it read the text, it read the same
// blocks as OpenSSL's own reader (names, headers, DER and the range of text
// each lies in), and each range read alone gives its block again, as the
// lookups read them later. The DER walk to a certificate's subject never
// reads out of bounds (ASan), whatever the bytes, and where OpenSSL decodes
// a block as a certificate the walk finds its very subject.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/pem.h"
#include "http/pem_reader.h"

namespace {

using namespace zarquel;
using Bytes = std::vector<unsigned char>;

struct Block {
  std::string name;
  bool headers = false;
  Bytes der;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Block&, const Block&) = default;
};

http::Walk collect(std::vector<Block>& blocks, std::string_view text, bool plain) {
  const http::BlockVisitor keep = [&blocks](const http::RawBlock& b) {
    blocks.push_back(Block{std::string(b.name), b.headers, Bytes(b.der.begin(), b.der.end()), b.start, b.end});
    return http::Walk::done;
  };
  return plain ? http::plainBlocks(text, keep) : http::opensslReaderBlocks(text, keep);
}

bool within(std::span<const unsigned char> part, std::span<const unsigned char> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The walk on `der` stays inside it; where OpenSSL decodes the whole of it
// as a certificate, the walk finds the bytes of its subject.
void checkWalk(std::span<const unsigned char> der) {
  const http::SubjectWalk walk = http::walkToSubject(der);
  ZQ_FUZZ_CHECK(within(walk.subject, der));
  if (!walk.subject.empty()) ZQ_FUZZ_CHECK(walk.framed);
  std::span<const unsigned char> rest = der;
  if (const auto element = http::nextDerElement(rest)) {
    ZQ_FUZZ_CHECK(within(element->whole, der) && within(element->content, element->whole));
    ZQ_FUZZ_CHECK(element->whole.size() + rest.size() == der.size());
  }
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert != nullptr && p == der.data() + der.size() && walk.framed && !walk.subject.empty()) {
    const unsigned char* subject = nullptr;
    std::size_t length = 0;
    if (X509_NAME_get0_der(X509_get_subject_name(cert), &subject, &length) == 1) {
      ZQ_FUZZ_CHECK(Bytes(walk.subject.begin(), walk.subject.end()) == Bytes(subject, subject + length));
    }
  }
  X509_free(cert);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkWalk(std::span<const unsigned char>(data, size));

  std::vector<Block> plain;
  const http::Walk walk = collect(plain, text, true);
  ZQ_FUZZ_CHECK(walk == http::Walk::done || walk == http::Walk::notPlainForm);
  for (const Block& block : plain) {
    ZQ_FUZZ_CHECK(!block.headers && block.start < block.end && block.end <= text.size());
    checkWalk(block.der);
  }
  // The index never reads a text with a NUL byte: it is loaded whole.
  if (walk == http::Walk::done && text.find('\0') == std::string_view::npos) {
    std::vector<Block> theirs;
    ZQ_FUZZ_CHECK(collect(theirs, text, false) == http::Walk::done);
    ZQ_FUZZ_CHECK(theirs == plain);
    for (const Block& block : plain) {
      std::vector<Block> alone;
      ZQ_FUZZ_CHECK(collect(alone, text.substr(block.start, block.end - block.start), false) == http::Walk::done);
      ZQ_FUZZ_CHECK(alone.size() == 1 && alone[0].name == block.name && alone[0].der == block.der);
    }
  }
  ERR_clear_error();
  return 0;
}
