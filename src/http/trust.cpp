#include "http/trust.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>
#include <utility>

#include "base/file.h"
#include "http/pem.h"
#include "http/pem_reader.h"
#include "http/url.h"

namespace zarquel::http {

namespace {

// How long libcurl reuses a trust store it loaded whole itself (see
// trustOptionsFor) before reading the file again; a new version of the file
// drops it at once (TrustVersion).
constexpr long kTrustStoreCacheSeconds = 24 * 60 * 60;
// A bundle is read whole to be indexed; a larger file is left to libcurl.
constexpr std::size_t kMaxIndexedBundleBytes = 64 * 1024 * 1024;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
using InfoStack = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;

struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

// OpenSSL's error queue is libcurl's too: it reads it to word a failed
// handshake, so nothing this file does may leave an entry in it.
class ErrorQueueMark {
 public:
  ErrorQueueMark() { ERR_set_mark(); }
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Decodes PEM text the way OpenSSL's file loader does (the same reader, the
// same empty pass phrase), so that a bundle means the same here as there.
InfoStack readInfos(const char* data, std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
  if (!bio) return nullptr;
  return InfoStack(PEM_X509_INFO_read_bio_ex(bio.get(), nullptr, nullptr, const_cast<char*>(""), nullptr, nullptr));
}

std::optional<std::uint32_t> subjectHash(const X509_NAME* name) {
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (ok == 0) return std::nullopt;
  return static_cast<std::uint32_t>(hash);
}

// The hash of a certificate's subject, decoding the subject alone. None
// when the subject does not decode.
std::optional<std::uint32_t> hashOfSubject(std::span<const unsigned char> subject) {
  if (subject.empty() || subject.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return std::nullopt;
  }
  const unsigned char* p = subject.data();
  const std::unique_ptr<X509_NAME, NameFree> name(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.size())));
  if (!name) return std::nullopt;
  return subjectHash(name.get());
}

// One version of a bundle file, as the process last found it. It keeps the
// file open, so that lookups read the very version that was indexed.
struct BundleVersion {
  std::string path;
  std::uint64_t serial = 0;              // one for each version the process read
  std::optional<FileIdentity> identity;  // none: the file could not be opened
  std::unique_ptr<FileDescriptor> file;  // open while indexed
  std::optional<BundleIndex> index;      // none: the file is loaded whole
  std::optional<Error> unusable;         // why no request can use the file
};
using BundleSnapshot = std::shared_ptr<const BundleVersion>;

std::optional<FileIdentity> identityAt(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity::of(st);
}

// Opens without blocking: a FIFO or a device named as the bundle must not
// hold up a pass before any of its time limits runs.
std::shared_ptr<BundleVersion> readVersion(const std::string& path) {
  const ErrorQueueMark mark;
  auto version = std::make_shared<BundleVersion>();
  version->path = path;
  version->file = std::make_unique<FileDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st{};
  if (version->file->get() < 0 || ::fstat(version->file->get(), &st) != 0) return version;
  version->identity = FileIdentity::of(st);
  if (!S_ISREG(st.st_mode)) {
    version->unusable = Error("trust bundle " + quote(path) + " is not a regular file");
  } else if (auto built = BundleIndex::build(version->file->get())) {
    version->index = std::move(*built);
  }
  // Only an indexed version is read again.
  if (!version->index) version->file.reset();
  return version;
}

// The bundle as the process last read it, shared by every thread. A thread
// that finds the file changed reads it again, once: the others wait for that
// reading rather than making their own. Only the swap of the pointer and the
// reading are under a lock, never a handshake.
class BundleVersions {
 public:
  // The version last read of `path`, without looking at the file.
  [[nodiscard]] BundleSnapshot last(const std::string& path) const {
    const std::lock_guard lock(pointerMutex_);
    return current_ && current_->path == path ? current_ : nullptr;
  }

  // The version of `path` as the file is now.
  [[nodiscard]] BundleSnapshot now(const std::string& path) {
    const std::optional<FileIdentity> identity = identityAt(path);
    if (BundleSnapshot known = last(path); known && known->identity == identity) return known;
    const std::lock_guard reading(readMutex_);
    if (BundleSnapshot known = last(path); known && known->identity == identity) return known;
    auto fresh = readVersion(path);
    fresh->serial = ++serials_;
    const std::lock_guard lock(pointerMutex_);
    current_ = fresh;
    return fresh;
  }

 private:
  mutable std::mutex pointerMutex_;
  std::mutex readMutex_;
  BundleSnapshot current_;
  std::uint64_t serials_ = 0;  // under readMutex_
};

// Lives for the whole process and is never destroyed: a notification
// thread may still be in a handshake while the process exits.
BundleVersions& bundleVersions() {
  static BundleVersions* const versions = new BundleVersions();
  return *versions;
}

// The object of `type` and subject `name` the store holds, handed to `ret`.
int retrieve(X509_STORE* store, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (X509_STORE_lock(store) != 1) return 0;
  X509* cert = nullptr;
  X509_CRL* crl = nullptr;
  if (X509_OBJECT* object = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name)) {
    cert = type == X509_LU_X509 ? X509_OBJECT_get0_X509(object) : nullptr;
    crl = type == X509_LU_CRL ? X509_OBJECT_get0_X509_CRL(object) : nullptr;
    if (cert != nullptr && X509_up_ref(cert) != 1) cert = nullptr;
    if (crl != nullptr && X509_CRL_up_ref(crl) != 1) crl = nullptr;
  }
  X509_STORE_unlock(store);
  // The caller takes its own reference to what it is handed: `ret` keeps
  // none, the store's own keeps the object alive.
  int ok = 0;
  if (cert != nullptr) {
    ok = X509_OBJECT_set1_X509(ret, cert);
    X509_free(cert);
    if (ok == 1) X509_free(cert);
  } else if (crl != nullptr) {
    ok = X509_OBJECT_set1_X509_CRL(ret, crl);
    X509_CRL_free(crl);
    if (ok == 1) X509_CRL_free(crl);
  }
  return ok;
}

// The lookup OpenSSL asks when a chain needs a certificate of a subject not
// yet in the store: it adds every certificate of the bundle with that
// subject, as loading the whole file would have. Its data is the version of
// the bundle it serves.
int lookUpSubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) noexcept {
  if (type != X509_LU_X509) return 0;
  try {
    const auto* version = static_cast<const BundleSnapshot*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (version == nullptr || !*version || !(*version)->index || store == nullptr) return 0;
    const ErrorQueueMark mark;
    bool added = false;
    for (const X509Ptr& cert : (*version)->index->certificatesFor((*version)->file->get(), name)) {
      added = X509_STORE_add_cert(store, cert.get()) == 1 || added;
    }
    return added ? retrieve(store, X509_LU_X509, name, ret) : 0;
  } catch (...) {
    return 0;
  }
}

void freeLookupData(X509_LOOKUP* lookup) noexcept {
  delete static_cast<BundleSnapshot*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

const X509_LOOKUP_METHOD* bundleLookupMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("zarquel bundle index");
    if (m == nullptr) return m;
    if (X509_LOOKUP_meth_set_get_by_subject(m, lookUpSubject) != 1 || X509_LOOKUP_meth_set_free(m, freeLookupData) != 1) {
      X509_LOOKUP_meth_free(m);
      return static_cast<X509_LOOKUP_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

Status addLookup(X509_STORE* store, const BundleSnapshot& version) {
  const X509_LOOKUP_METHOD* method = bundleLookupMethod();
  if (store == nullptr || method == nullptr) return fail("out of memory");
  auto data = std::make_unique<BundleSnapshot>(version);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(method));
  if (lookup == nullptr) return fail("out of memory");
  // A store holds one lookup per method: a second call names the bundle anew.
  auto* previous = static_cast<BundleSnapshot*>(X509_LOOKUP_get_method_data(lookup));
  if (X509_LOOKUP_set_method_data(lookup, data.get()) != 1) return fail("out of memory");
  (void)data.release();
  delete previous;
  return {};
}

// Why this thread's last directory lookup could not use an entry; see
// takeTrustDirectoryFailure. Destroyed when its thread ends, as each thread's
// ThreadNet is (thread_net.cpp): only its own thread ever uses it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
thread_local std::optional<Error> directoryFailure;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// The certificates and revocation lists of the trust directory's entry at
// `path` added to `store`. False when there is no such entry or it holds
// none, which ends the entries of a hash as for OpenSSL's own directory
// lookup. An entry that is not a regular file is never opened, and a file is
// opened without blocking: the entry may become a FIFO between the two.
bool addDirectoryEntry(X509_STORE* store, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto unusable = [&path] {
    directoryFailure = Error("trust directory entry " + quote(path) + " is not a regular file");
    return false;
  };
  if (!S_ISREG(st.st_mode)) return unusable();
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return unusable();
  const auto text = readWholeFile(file.get(), st, kMaxIndexedBundleBytes);
  if (!text) return false;
  const InfoStack infos = readInfos(text->data(), text->size());
  if (!infos) return false;
  bool added = false;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 != nullptr) added = X509_STORE_add_cert(store, info->x509) == 1 || added;
    if (info->crl != nullptr) added = X509_STORE_add_crl(store, info->crl) == 1 || added;
  }
  return added;
}

// The lookup of a trust directory named by its data: for a subject of hash
// H, the entries H.0, H.1, ... (H.r0, ... for revocation lists) up to the
// first that is missing or holds nothing, as OpenSSL's own directory lookup
// reads them (which opens an entry in a way that waits for ever on a FIFO).
int lookUpInDirectory(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) noexcept {
  if (type != X509_LU_X509 && type != X509_LU_CRL) return 0;
  try {
    const auto* dir = static_cast<const std::string*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    const auto hash = subjectHash(name);
    if (dir == nullptr || store == nullptr || !hash) return 0;
    const ErrorQueueMark mark;
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "%08x", static_cast<unsigned>(*hash));
    const std::string stem = *dir + "/" + hex.data() + (type == X509_LU_CRL ? ".r" : ".");
    bool added = false;
    for (int k = 0; addDirectoryEntry(store, stem + std::to_string(k)); ++k) added = true;
    return added ? retrieve(store, type, name, ret) : 0;
  } catch (...) {
    return 0;
  }
}

void freeDirectoryData(X509_LOOKUP* lookup) noexcept {
  delete static_cast<std::string*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

const X509_LOOKUP_METHOD* directoryLookupMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("zarquel trust directory");
    if (m == nullptr) return m;
    if (X509_LOOKUP_meth_set_get_by_subject(m, lookUpInDirectory) != 1 ||
        X509_LOOKUP_meth_set_free(m, freeDirectoryData) != 1) {
      X509_LOOKUP_meth_free(m);
      return static_cast<X509_LOOKUP_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// Consults `dir` after what the store already holds and looks up.
Status addDirectory(X509_STORE* store, const std::string& dir) {
  const X509_LOOKUP_METHOD* method = directoryLookupMethod();
  if (store == nullptr || method == nullptr) return fail("out of memory");
  auto data = std::make_unique<std::string>(dir);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(method));
  if (lookup == nullptr) return fail("out of memory");
  auto* previous = static_cast<std::string*>(X509_LOOKUP_get_method_data(lookup));
  if (X509_LOOKUP_set_method_data(lookup, data.get()) != 1) return fail("out of memory");
  (void)data.release();
  delete previous;
  return {};
}

// Puts the bundle `version` into a store: through the lookup when it is
// indexed, else loaded whole, as libcurl would have loaded it.
Status addBundle(X509_STORE* store, const BundleSnapshot& version) {
  if (version->unusable) return std::unexpected(*version->unusable);
  if (version->index) return addLookup(store, version);
  const ErrorQueueMark mark;
  if (X509_STORE_load_file(store, version->path.c_str()) != 1) {
    return fail("cannot load trust bundle " + quote(version->path));
  }
  return {};
}

}  // namespace

Status addBundleLookup(X509_STORE* store, const std::string& bundle) {
  return addBundle(store, bundleVersions().now(bundle));
}

FileIdentity FileIdentity::of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
         a.changed.tv_nsec == b.changed.tv_nsec;
}

Result<BundleIndex> BundleIndex::build(int fd) {
  const ErrorQueueMark mark;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail("cannot stat");
  if (S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(kMaxIndexedBundleBytes)) return fail("too large to index");
  const std::string text = ZQ_TRY_NO_PREFIX(readWholeFile(fd, st, kMaxIndexedBundleBytes));
  if (text.find('\0') != std::string::npos) return fail("NUL byte");
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail("too large to index");

  // Of each certificate only the subject is decoded.
  BundleIndex index;
  index.identity_ = FileIdentity::of(st);
  bool anything = false;
  const BlockVisitor onBlock = [&](const RawBlock& block) {
    const PemBlockKind kind = pemBlockKind(block.name);
    if (kind == PemBlockKind::other) return Walk::done;
    if (block.headers) return Walk::notIndexable;
    std::span<const unsigned char> der = block.der;
    if (kind != PemBlockKind::certificate) {
      if (!nextDerElement(der)) return Walk::broken;
      anything = anything || kind == PemBlockKind::revocationList;
      return Walk::done;
    }
    const SubjectWalk walk = walkToSubject(der);
    if (!walk.framed) return Walk::broken;
    anything = true;
    const auto hash = hashOfSubject(walk.subject);
    if (!hash) return Walk::done;  // never decodes whole: never trusted
    index.entries_.push_back(
        Entry{*hash, static_cast<std::uint32_t>(block.end - block.start), static_cast<off_t>(block.start)});
    return Walk::done;
  };
  Walk walk = plainBlocks(text, onBlock);
  if (walk == Walk::notPlainForm) {
    index.entries_.clear();
    anything = false;
    walk = opensslReaderBlocks(text, onBlock);
  }
  if (walk == Walk::broken) return fail("does not decode");
  if (walk == Walk::notIndexable) return fail("a block with headers");
  if (!anything) return fail("no certificate or revocation list");
  index.entries_.shrink_to_fit();
  std::sort(index.entries_.begin(), index.entries_.end(), [](const Entry& a, const Entry& b) {
    return a.subjectHash != b.subjectHash ? a.subjectHash < b.subjectHash : a.offset < b.offset;
  });
  return index;
}

std::vector<X509Ptr> BundleIndex::certificatesFor(int fd, const X509_NAME* name) const {
  const ErrorQueueMark mark;
  std::vector<X509Ptr> found;
  const auto hash = subjectHash(name);
  if (!hash) return found;
  const auto first = std::lower_bound(entries_.begin(), entries_.end(), *hash,
                                      [](const Entry& e, std::uint32_t h) { return e.subjectHash < h; });
  std::string block;
  for (auto entry = first; entry != entries_.end() && entry->subjectHash == *hash; ++entry) {
    block.resize(entry->length);
    if (::pread(fd, block.data(), block.size(), entry->offset) != static_cast<ssize_t>(block.size())) continue;
    const InfoStack infos = readInfos(block.data(), block.size());
    if (!infos) continue;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
      // Equal hashes of different names are possible; OpenSSL compares the
      // names themselves.
      if (info->x509 == nullptr || X509_NAME_cmp(X509_get_subject_name(info->x509), name) != 0) continue;
      found.emplace_back(info->x509);
      info->x509 = nullptr;
    }
  }
  return found;
}

TrustStore trustStoreFromEnvironment(const std::string& systemBundle) {
  const auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
  };
  TrustStore store{value("SSL_CERT_FILE"), value("SSL_CERT_DIR"), {}};
  store.bundle = !store.file.empty() ? store.file : store.dir.empty() ? systemBundle : std::string();
  return store;
}

Result<TrustOptions> trustOptionsFor(const TrustStore& store) {
  TrustOptions options;
  options.storeCacheSeconds = kTrustStoreCacheSeconds;
  const bool named = !store.file.empty() || !store.dir.empty();
  // A proxy's own certificate is checked against the store loaded whole:
  // the lookup is added to every TLS context of the transfer, and added to
  // a full store it finds nothing the store lacks.
  if (named) {
    options.proxyCaFile = store.file;
    options.proxyCaDir = "";
  } else if (!store.bundle.empty()) {
    // The system's bundle holds the same certificates as the system
    // directory; the directory is left out, so that the store libcurl
    // builds from the bundle alone is cached for the proxy's handshakes.
    options.proxyCaDir = "";
  }
  if (!store.bundle.empty()) {
    // An indexed bundle is not looked at again here: a request on a kept
    // connection touches no file, and a new connection checks the file
    // before its handshake.
    BundleSnapshot version = bundleVersions().last(store.bundle);
    if (!version || !version->index) version = bundleVersions().now(store.bundle);
    if (version->unusable) return std::unexpected(*version->unusable);
    if (version->index) {
      options.caFile = "";
      options.caDir = "";
      // Each connection's store is its own, so that a certificate taken
      // from the file is trusted no longer than the connection it was
      // taken for: a later connection asks the file as it is then.
      options.storeCacheSeconds = 0;
      options.bundleLookup = true;
    }
  }
  // Left to libcurl, which loads the file whole and words its own failure.
  if (!options.bundleLookup) {
    if (named) options.caFile = store.file;
    if (named || !store.bundle.empty()) options.caDir = "";
  }
  // A directory is never handed to libcurl: OpenSSL's own lookup in it
  // opens an entry in a way that waits for ever on a FIFO. Its entries are
  // read anew for each connection, as libcurl does with a directory.
  if (!store.dir.empty()) {
    options.directoryLookup = true;
    options.storeCacheSeconds = 0;
  }
  return options;
}

// Into a server's store libcurl has loaded nothing, having set only its
// verification flags; a directory, when one is named as well, is consulted
// after the bundle, as when libcurl loads both. Into a proxy's store it has
// loaded the files whole, and the lookup finds nothing they lack.
Status prepareTrustContext(SSL_CTX* sslCtx, const TrustStore& store, const TrustOptions& options) {
  X509_STORE* x509Store = SSL_CTX_get_cert_store(sslCtx);
  if (options.bundleLookup) ZQ_TRY_NO_PREFIX(addBundle(x509Store, bundleVersions().now(store.bundle)));
  if (options.directoryLookup) ZQ_TRY_NO_PREFIX(addDirectory(x509Store, store.dir));
  return {};
}

std::optional<Error> takeTrustDirectoryFailure() { return std::exchange(directoryFailure, std::nullopt); }

bool operator==(const TrustVersion& a, const TrustVersion& b) {
  return a.bundle == b.bundle && a.directory == b.directory;
}

TrustVersion trustVersionOf(const TrustStore& store) {
  TrustVersion version;
  if (!store.bundle.empty()) version.bundle = bundleVersions().now(store.bundle)->serial;
  if (!store.dir.empty()) version.directory = identityAt(store.dir);
  return version;
}

}  // namespace zarquel::http
