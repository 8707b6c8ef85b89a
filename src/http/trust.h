// The trust store of the HTTP client: which certificate authorities a server's
// certificate must chain to, and how they reach OpenSSL without the whole
// bundle being parsed for every pass.
#pragma once

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zarquel::http {

// SSL_CERT_FILE and SSL_CERT_DIR name the store when set (an empty value is
// unset); otherwise it is the operating system's, `systemBundle` (the one
// the HTTP library was built to trust, "" for none).
struct TrustStore {
  std::string file;
  std::string dir;
  // The bundle whose certificates are looked up one by one: `file`, or the
  // system's bundle when neither variable is set.
  std::string bundle;
};

[[nodiscard]] TrustStore trustStoreFromEnvironment(const std::string& systemBundle);

// What a transfer's TLS options say about trust. Each engaged location is
// set, an empty one to none; a disengaged one keeps the library's own.
struct TrustOptions {
  std::optional<std::string> caFile;
  std::optional<std::string> caDir;
  std::optional<std::string> proxyCaFile;
  std::optional<std::string> proxyCaDir;
  // How long a store the library loads whole itself is kept for later
  // connections; 0 keeps none. A kept store is dropped sooner when the
  // trust changes (TrustVersion).
  long storeCacheSeconds = 0;
  // The bundle is served by lookup (bundleLookup), or a directory is named
  // (directoryLookup): every TLS context of the transfer must then be handed
  // to prepareTrustContext before its handshake.
  bool bundleLookup = false;
  bool directoryLookup = false;
  [[nodiscard]] bool lookup() const noexcept { return bundleLookup || directoryLookup; }
};

// The options for a transfer that uses TLS. Certificates of a bundle file are
// read from the file only when a handshake asks for their subject; the same
// ones are trusted as if the whole file were loaded. Fails when the bundle
// cannot be used at all (not a regular file). Once the bundle is indexed this
// touches no file: the file is checked again when a connection is made
// (prepareTrustContext).
[[nodiscard]] Result<TrustOptions> trustOptionsFor(const TrustStore& store);

// Readies a TLS context that libcurl prepared for a handshake of a transfer
// whose options say `lookup()`: the bundle's lookup (its index checked
// against the file as it is now), and the lookup of a directory named beside
// it.
[[nodiscard]] Status prepareTrustContext(SSL_CTX* sslCtx, const TrustStore& store, const TrustOptions& options);

// Why the last lookup of the calling thread in a trust directory found an
// entry it could not use (one that is not a regular file: a FIFO, a device),
// if it did; cleared by the call. A handshake whose chain needed that entry
// fails for this reason.
[[nodiscard]] std::optional<Error> takeTrustDirectoryFailure();

// Adds to `store` a lookup that takes the certificates of the PEM bundle at
// `bundle` from the file when a chain needs their subject. The index of the
// file is shared by every thread of the process and built again once
// whenever the file changes.
[[nodiscard]] Status addBundleLookup(X509_STORE* store, const std::string& bundle);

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

// Which version of the trust store the process finds now: the bundle's
// version (a new one each time its file changes) and the directory's own
// identity (entries added, removed or renamed). Whatever was made under one
// version (a kept connection, a TLS session, a store the library loaded
// whole) must not serve a request under another. Finding it costs a stat of
// each; the bundle is read again (once, for every thread) when it changed.
struct TrustVersion {
  std::uint64_t bundle = 0;
  std::optional<FileIdentity> directory;
  friend bool operator==(const TrustVersion& a, const TrustVersion& b);
};
[[nodiscard]] TrustVersion trustVersionOf(const TrustStore& store);

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Where each certificate of a PEM bundle lies in the file, by the hash of its
// subject. Building it reads the file's framing and each certificate's
// subject, nothing more; afterwards only a few bytes per entry are kept, and a
// certificate is decoded whole from the file when it is asked for.
class BundleIndex {
 public:
  // Fails where the file's framing does not decode (PEM, base64, the DER
  // lengths of a certificate, revocation list or key), where it holds no
  // certificate or revocation list at all, and for what the index does not
  // cover (a block with headers, a NUL byte): such a file is loaded whole
  // instead, and refused the way it always was. A block whose framing
  // decodes but whose content does not (a bad key, a certificate with a bad
  // field) is skipped: it is never trusted, and the rest of the file is.
  [[nodiscard]] static Result<BundleIndex> build(int fd);

  [[nodiscard]] const FileIdentity& identity() const noexcept { return identity_; }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

  // Every certificate of the file whose subject is `name` and which decodes
  // whole, in file order, read from `fd`, which must be the indexed version
  // of the file.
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
