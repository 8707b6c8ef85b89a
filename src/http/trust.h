// The trust store of the HTTP client: which certificate authorities a server's
// certificate must chain to, and how they reach OpenSSL without the whole
// bundle being parsed for every pass.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zarquel::http {

// SSL_CERT_FILE and SSL_CERT_DIR name the store when set (an empty value is
// unset); otherwise it is the operating system's.
struct TrustStore {
  std::string file;
  std::string dir;
  // The bundle whose certificates are looked up one by one: `file`, or the
  // system's bundle when neither variable is set.
  std::string bundle;
};

[[nodiscard]] TrustStore trustStoreFromEnvironment();

// Points the transfer's certificate checks at `store`. Returns true when the
// bundle is served by lookup: every TLS context of the transfer must then be
// handed to prepareTrustContext before its handshake, with a `store` that
// outlives the transfer. Certificates of a bundle file are read from the
// file only when a handshake asks for their subject; the same ones are
// trusted as if the whole file were loaded.
[[nodiscard]] bool setTrustStore(CURL* easy, const TrustStore& store);

// Adds the bundle's lookup (and a directory named beside it) to a TLS
// context that libcurl prepared for a handshake of a transfer whose
// setTrustStore returned true.
[[nodiscard]] CURLcode prepareTrustContext(void* sslCtx, const TrustStore& store) noexcept;

// Adds to `store` a lookup that takes the certificates of the PEM bundle at
// `bundle` from the file when a chain needs their subject. The calling
// thread keeps an index of the file, read again whenever the file changes.
[[nodiscard]] bool addBundleLookup(X509_STORE* store, const std::string& bundle);

// What identifies one version of a file: a change of any of these means it
// must be read again.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity of(const struct stat& st);
  friend bool operator==(const FileIdentity& a, const FileIdentity& b);
};

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Where each certificate of a PEM bundle lies in the file, by the hash of its
// subject. Building it reads and checks the whole file; afterwards only a
// few bytes per entry are kept, and a certificate is decoded again from the
// file when it is asked for.
class BundleIndex {
 public:
  // Fails where loading the whole file into OpenSSL would fail or find
  // nothing (unreadable, a block that does not decode, no certificate or
  // revocation list at all), and for what the index does not cover (a NUL
  // byte in the file).
  [[nodiscard]] static Result<BundleIndex> build(int fd);

  [[nodiscard]] const FileIdentity& identity() const noexcept { return identity_; }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

  // Every certificate of the file whose subject is `name`, in file order,
  // decoded from `fd`, which must be the indexed version of the file.
  [[nodiscard]] std::vector<X509Ptr> certificatesFor(int fd, const X509_NAME* name) const;

 private:
  struct Entry {
    std::uint32_t subjectHash;
    std::uint32_t length;
    off_t offset;
  };
  FileIdentity identity_;
  std::vector<Entry> entries_;  // sorted by subject hash, then offset
};

}  // namespace zarquel::http
