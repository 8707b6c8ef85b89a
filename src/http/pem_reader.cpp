/*
 * Walks a PEM text with PEM_read_bio over a memory BIO and gives the visitor each block with its
 * range in the text. PEM_read_bio allocates a block's parts and PemBlock frees them at the end of
 * the round, so what the visitor gets lives only for its call. The range comes from how much of
 * the BIO is still unread.
 */
#include "http/pem_reader.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <utility>

namespace zarquel::http {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// One PEM block as OpenSSL's reader hands it out.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

}  // namespace

Walk opensslReaderBlocks(std::string_view text, const BlockVisitor& onBlock) {
  // BIO_new_mem_buf takes the length as an int.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Walk::broken;
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Walk::broken;
  std::size_t start = 0;
  for (;;) {
    PemBlock block;
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) == 0) {
      // The loader's own test for the end of the text.
      return ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE ? Walk::done : Walk::broken;
    }
    // With 3000 bytes of text and 1800 unread, the block ends at 1200, and std::exchange makes
    // that the next block's start.
    const std::size_t end = text.size() - static_cast<std::size_t>(BIO_pending(bio.get()));
    const Walk walk = onBlock(RawBlock{block.name, block.header != nullptr && block.header[0] != '\0',
                                       std::span<const unsigned char>(block.data, static_cast<std::size_t>(block.length)),
                                       std::exchange(start, end), end});
    if (walk != Walk::done) return walk;
  }
}

}  // namespace zarquel::http
