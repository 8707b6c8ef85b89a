#include "http/trust.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace zarquel::http {

namespace {

// How long libcurl reuses a trust store it built itself (only where it
// loads a file whole, see setTrustStore) before reading the file again.
constexpr long kTrustStoreCacheSeconds = 24 * 60 * 60;
// A bundle is read whole to be indexed; a larger file is left to libcurl.
constexpr off_t kMaxIndexedBundleBytes = 64 * 1024 * 1024;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
using InfoStack = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;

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

// Where each PEM block of the text starts and ends, in order, read as
// OpenSSL's loader reads them. A range runs from the end of the previous
// block, so that it holds exactly what the reader skips before the block and
// the block itself. None when the reader would fail on the text.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> blockRanges(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t start = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 0) {
      // The loader's own test for the end of the text.
      if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) return ranges;
      return std::nullopt;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    const std::size_t end = text.size() - static_cast<std::size_t>(BIO_pending(bio.get()));
    ranges.emplace_back(start, end);
    start = end;
  }
}

Result<std::string> readWhole(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size > kMaxIndexedBundleBytes) return fail("too large to index");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("short read");
    done += static_cast<std::size_t>(n);
  }
  return text;
}

// The calling thread's index of the bundle it last used, or why that bundle
// could not be indexed. Each thread keeps its own, as it keeps its own
// libcurl state, so no lock is needed; it is a few bytes per certificate.
struct CachedIndex {
  std::string path;
  FileIdentity identity;
  std::optional<BundleIndex> index;  // empty: the file is left to libcurl
};
thread_local std::optional<CachedIndex> threadIndex;

// The index of the file open as `fd` at `path`, built afresh when the file
// is not the version last indexed. Null when it cannot be indexed.
const BundleIndex* indexOf(const std::string& path, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return nullptr;
  const FileIdentity identity = FileIdentity::of(st);
  if (!threadIndex || threadIndex->path != path || !(threadIndex->identity == identity)) {
    threadIndex.reset();
    auto built = BundleIndex::build(fd);
    threadIndex = CachedIndex{path, identity, built ? std::optional<BundleIndex>(std::move(*built)) : std::nullopt};
  }
  return threadIndex->index ? &*threadIndex->index : nullptr;
}

FileDescriptor openBundle(const std::string& path) { return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// The lookup OpenSSL asks when a chain needs a certificate of a subject not
// yet in the store: it adds every certificate of the bundle with that
// subject, as loading the whole file would have. Its data is the bundle's
// path.
int lookUpSubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) noexcept {
  if (type != X509_LU_X509) return 0;
  try {
    const auto* path = static_cast<const std::string*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (path == nullptr || store == nullptr) return 0;
    const ErrorQueueMark mark;
    const FileDescriptor fd = openBundle(*path);
    if (fd.get() < 0) return 0;
    const BundleIndex* index = indexOf(*path, fd.get());
    if (index == nullptr) return 0;
    bool added = false;
    for (const X509Ptr& cert : index->certificatesFor(fd.get(), name)) {
      added = X509_STORE_add_cert(store, cert.get()) == 1 || added;
    }
    if (!added || X509_STORE_lock(store) != 1) return 0;
    X509* found = nullptr;
    if (X509_OBJECT* object = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name)) {
      found = X509_OBJECT_get0_X509(object);
      if (found != nullptr && X509_up_ref(found) != 1) found = nullptr;
    }
    X509_STORE_unlock(store);
    if (found == nullptr) return 0;
    // The caller takes its own reference to what it is handed.
    const int ok = X509_OBJECT_set1_X509(ret, found);
    X509_free(found);
    if (ok == 1) X509_free(found);
    return ok;
  } catch (...) {
    return 0;
  }
}

void freeLookupData(X509_LOOKUP* lookup) noexcept {
  delete static_cast<std::string*>(X509_LOOKUP_get_method_data(lookup));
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

// Adds the bundle's lookup to a connection's store before its handshake.
// Into a server's store libcurl has loaded nothing, having set only its
// verification flags; a directory, when one is named as well, is consulted
// after the bundle, as when libcurl loads both. Into a proxy's store it has
// loaded the files whole, and the lookup finds nothing they lack.
CURLcode prepareContextStore(void* sslCtx, const TrustStore& trust) noexcept {
  try {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    if (!addBundleLookup(store, trust.bundle)) return CURLE_OUT_OF_MEMORY;
    if (!trust.dir.empty()) {
      const ErrorQueueMark mark;
      if (X509_STORE_load_path(store, trust.dir.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

// The bundle libcurl was built to trust when told nothing else, if any.
const std::string& systemBundle() {
  static const std::string bundle = [] {
    std::string path;
    if (CURL* easy = curl_easy_init()) {
      char* info = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &info) == CURLE_OK && info != nullptr) path = info;
      curl_easy_cleanup(easy);
    }
    return path;
  }();
  return bundle;
}

// True when the bundle at `path` is served through the lookup; otherwise
// libcurl is to load it whole, and says itself why that fails.
bool servedByLookup(const std::string& path) {
  const ErrorQueueMark mark;
  const FileDescriptor fd = openBundle(path);
  return fd.get() >= 0 && indexOf(path, fd.get()) != nullptr;
}

}  // namespace

bool addBundleLookup(X509_STORE* store, const std::string& bundle) {
  const X509_LOOKUP_METHOD* method = bundleLookupMethod();
  if (store == nullptr || method == nullptr) return false;
  auto path = std::make_unique<std::string>(bundle);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(method));
  if (lookup == nullptr) return false;
  // A store holds one lookup per method: a second call names the bundle anew.
  auto* previous = static_cast<std::string*>(X509_LOOKUP_get_method_data(lookup));
  if (X509_LOOKUP_set_method_data(lookup, path.get()) != 1) return false;
  (void)path.release();
  delete previous;
  return true;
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
  const std::string text = ZQ_TRY_UNWRAPPED(readWhole(fd, st));
  if (text.find('\0') != std::string::npos) return fail("NUL byte");

  // Each block is decoded alone, and dropped before the next: as the
  // loader decodes the file block by block, the file decodes whole exactly
  // when every block does. Holding all of them at once, as the loader does,
  // would leave the heap grown and scattered for good.
  const auto ranges = blockRanges(text);
  if (!ranges) return fail("does not decode");
  BundleIndex index;
  index.identity_ = FileIdentity::of(st);
  bool anything = false;
  for (const auto& [start, end] : *ranges) {
    if (end - start > std::numeric_limits<std::uint32_t>::max()) return fail("block too large");
    const InfoStack infos = readInfos(text.data() + start, end - start);
    if (!infos) return fail("does not decode");
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
      const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
      anything = anything || info->x509 != nullptr || info->crl != nullptr;
      if (info->x509 == nullptr) continue;
      const auto hash = subjectHash(X509_get_subject_name(info->x509));
      if (!hash) return fail("no subject hash");
      index.entries_.push_back(Entry{*hash, static_cast<std::uint32_t>(end - start), static_cast<off_t>(start)});
    }
  }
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

TrustStore trustStoreFromEnvironment() {
  const auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
  };
  TrustStore store{value("SSL_CERT_FILE"), value("SSL_CERT_DIR"), {}};
  store.bundle = !store.file.empty() ? store.file : store.dir.empty() ? systemBundle() : std::string();
  return store;
}

bool setTrustStore(CURL* easy, const TrustStore& store) {
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, kTrustStoreCacheSeconds);
  const char* file = store.file.empty() ? nullptr : store.file.c_str();
  const char* dir = store.dir.empty() ? nullptr : store.dir.c_str();
  // A proxy's own certificate is checked against the store loaded whole:
  // the lookup is added to every TLS context of the transfer, and added to
  // a full store it finds nothing the store lacks.
  if (file != nullptr || dir != nullptr) {
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, dir);
  } else if (!store.bundle.empty()) {
    // The system's bundle holds the same certificates as the system
    // directory; the directory is left out, so that the store libcurl
    // builds from the bundle alone is cached for the proxy's handshakes.
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  }
  if (!store.bundle.empty() && servedByLookup(store.bundle)) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    return true;
  }
  // Left to libcurl, which loads the file whole and words its own failure.
  if (file != nullptr || dir != nullptr) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  } else if (!store.bundle.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  return false;
}

CURLcode prepareTrustContext(void* sslCtx, const TrustStore& store) noexcept {
  return prepareContextStore(sslCtx, store);
}

}  // namespace zarquel::http
