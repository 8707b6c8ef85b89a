#include "http/trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace zarquel::http {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256")); }

X509_NAME* nameOf(const std::string& commonName, int type = MBSTRING_UTF8) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", type, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return name;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject` with `key`, signed by `issuerKey` in the name
// of `issuer` (itself when null).
X509Ptr makeCert(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                 int nameType = MBSTRING_UTF8) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_NAME* name = nameOf(subject, nameType);
  X509_set_subject_name(cert.get(), name);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_NAME_free(name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ca) addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert.get(), issuerKey, EVP_sha256());
  return cert;
}

struct Authority {
  KeyPtr key;
  X509Ptr cert;
};

Authority makeRoot(const std::string& subject, int nameType = MBSTRING_UTF8) {
  Authority a{newKey(), nullptr};
  a.cert = makeCert(subject, a.key.get(), nullptr, a.key.get(), true, nameType);
  return a;
}

Authority makeIntermediate(const std::string& subject, const Authority& parent) {
  Authority a{newKey(), nullptr};
  a.cert = makeCert(subject, a.key.get(), parent.cert.get(), parent.key.get(), true);
  return a;
}

X509Ptr makeLeaf(const std::string& subject, const Authority& issuer) {
  const KeyPtr key = newKey();
  return makeCert(subject, key.get(), issuer.cert.get(), issuer.key.get(), false);
}

std::string pem(X509* cert, bool trusted = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (trusted) {
    PEM_write_bio_X509_AUX(bio, cert);
  } else {
    PEM_write_bio_X509(bio, cert);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string pemKey(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

bool sameCert(X509* a, X509* b) { return X509_cmp(a, b) == 0; }

class BundleFile {
 public:
  BundleFile() {
    char pattern[] = "/tmp/zarquel-trust-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/bundle.pem";
  }
  ~BundleFile() { std::filesystem::remove_all(dir_); }
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;

  // Replaces the file as package tools do: a new file renamed over it.
  void write(const std::string& text) const {
    const std::string next = path_ + ".new";
    std::ofstream(next, std::ios::binary) << text;
    std::filesystem::rename(next, path_);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

  [[nodiscard]] Result<BundleIndex> index() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    auto built = BundleIndex::build(fd);
    ::close(fd);
    return built;
  }

  [[nodiscard]] std::vector<X509Ptr> lookUp(const BundleIndex& index, const X509_NAME* name) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    auto found = index.certificatesFor(fd, name);
    ::close(fd);
    return found;
  }

  // The store OpenSSL's own loader makes of the whole file, as libcurl does.
  [[nodiscard]] StorePtr loadedWhole() const {
    StorePtr store(X509_STORE_new());
    if (X509_STORE_load_file(store.get(), path_.c_str()) != 1) return nullptr;
    return store;
  }

  // A store as a connection gets it: the bundle's lookup, or the file
  // loaded whole where it is not indexed; empty when neither works.
  [[nodiscard]] StorePtr lookedUp() const {
    StorePtr store(X509_STORE_new());
    (void)addBundleLookup(store.get(), path_);
    return store;
  }

 private:
  std::string dir_;
  std::string path_;
};

// X509_V_OK, or why `leaf` (with the untrusted `chain` the server would
// send) does not verify against `store`.
int verify(X509_STORE* store, X509* leaf, const std::vector<X509*>& chain = {}, unsigned long flags = 0) {
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* c : chain) sk_X509_push(untrusted, c);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  if (flags != 0) X509_STORE_CTX_set_flags(ctx, flags);
  const int ok = X509_verify_cert(ctx);
  const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  return error;
}

class TrustTest : public ::testing::Test {
 protected:
  Authority root = makeRoot("Zarquel Root A");
  Authority otherRoot = makeRoot("Zarquel Root B");
  Authority intermediate = makeIntermediate("Zarquel Intermediate A1", root);
  Authority stranger = makeRoot("Zarquel Stranger");
  BundleFile file;
};

TEST_F(TrustTest, IndexFindsEveryCertificateOfASubjectAndNothingElse) {
  // Two roots share a subject (a re-keyed authority); blocks of other kinds
  // and text between blocks are skipped as OpenSSL's loader skips them.
  const Authority rekeyed = makeRoot("Zarquel Root A");
  file.write("# system bundle\n" + pem(otherRoot.cert.get()) + pem(root.cert.get()) + "comment line\n" +
             pemKey(stranger.key.get()) + pem(intermediate.cert.get(), true) + pem(rekeyed.cert.get()));
  const auto index = file.index();
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(index->size(), 4U);

  const auto a = file.lookUp(*index, X509_get_subject_name(root.cert.get()));
  ASSERT_EQ(a.size(), 2U);
  EXPECT_TRUE(sameCert(a[0].get(), root.cert.get()));
  EXPECT_TRUE(sameCert(a[1].get(), rekeyed.cert.get()));
  const auto b = file.lookUp(*index, X509_get_subject_name(otherRoot.cert.get()));
  ASSERT_EQ(b.size(), 1U);
  EXPECT_TRUE(sameCert(b[0].get(), otherRoot.cert.get()));
  const auto i = file.lookUp(*index, X509_get_subject_name(intermediate.cert.get()));
  ASSERT_EQ(i.size(), 1U);
  EXPECT_TRUE(sameCert(i[0].get(), intermediate.cert.get()));
  EXPECT_TRUE(file.lookUp(*index, X509_get_subject_name(stranger.cert.get())).empty());
}

TEST_F(TrustTest, NamesAreMatchedAsOpenSSLComparesThem) {
  // Case and runs of blanks do not tell names apart, nor does the string
  // type: an issuer written one way finds the authority written the other.
  const Authority printable = makeRoot("Zarquel Printable Root", MBSTRING_ASC);
  file.write(pem(printable.cert.get()));
  const auto index = file.index();
  ASSERT_TRUE(index.has_value());
  X509_NAME* query = nameOf("zarquel   PRINTABLE root");
  ASSERT_EQ(X509_NAME_cmp(query, X509_get_subject_name(printable.cert.get())), 0);
  EXPECT_EQ(file.lookUp(*index, query).size(), 1U);
  X509_NAME_free(query);
}

TEST_F(TrustTest, TrustedCertificateBlocksKeepTheirTrustSettings) {
  X509Ptr rejected(X509_dup(root.cert.get()));
  X509_add1_reject_object(rejected.get(), OBJ_nid2obj(NID_server_auth));
  file.write(pem(rejected.get(), true));
  const auto index = file.index();
  ASSERT_TRUE(index.has_value());
  const auto found = file.lookUp(*index, X509_get_subject_name(root.cert.get()));
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(X509_check_trust(found[0].get(), NID_server_auth, 0), X509_TRUST_REJECTED);
}

TEST_F(TrustTest, AFileTheLoaderRefusesIsNotIndexed) {
  const std::string good = pem(root.cert.get());
  // Its first bytes no longer begin a DER sequence.
  std::string corrupt = pem(otherRoot.cert.get());
  corrupt.replace(corrupt.find('\n') + 1, 4, "AAAA");
  std::string truncated = pem(otherRoot.cert.get());
  truncated.resize(truncated.size() - 30);
  struct Case {
    const char* what;
    std::string text;
    bool indexed;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"text only", "no certificates here\n", false},
      {"a key only", pemKey(root.key.get()), false},
      {"a damaged certificate after a good one", good + corrupt, false},
      {"a certificate cut short", good + truncated, false},
      {"a NUL byte", good + std::string(1, '\0') + "\n", false},
      {"one good certificate", good, true},
  };
  for (const Case& c : cases) {
    file.write(c.text);
    EXPECT_EQ(file.index().has_value(), c.indexed) << c.what;
    // Whatever is indexed, the whole-file loader would have taken too.
    if (c.indexed) {
      EXPECT_NE(file.loadedWhole(), nullptr) << c.what;
    } else if (c.text.find('\0') == std::string::npos) {
      EXPECT_EQ(file.loadedWhole(), nullptr) << c.what;
    }
  }
}

TEST_F(TrustTest, ChainsVerifyAsAgainstTheWholeFile) {
  const Authority foreignIntermediate = makeIntermediate("Zarquel Intermediate S1", stranger);
  file.write(pem(otherRoot.cert.get()) + pem(root.cert.get()) + pem(stranger.cert.get()));
  const StorePtr whole = file.loadedWhole();
  ASSERT_NE(whole, nullptr);

  const X509Ptr direct = makeLeaf("direct.test", root);
  const X509Ptr chained = makeLeaf("chained.test", intermediate);
  const X509Ptr foreign = makeLeaf("foreign.test", foreignIntermediate);
  const Authority unknown = makeRoot("Zarquel Unknown");
  const X509Ptr untrusted = makeLeaf("untrusted.test", unknown);
  const X509Ptr selfSigned = makeRoot("selfsigned.test").cert;
  struct Case {
    const char* what;
    X509* leaf;
    std::vector<X509*> chain;
    unsigned long flags;
    int expected;
  };
  const std::vector<Case> cases = {
      {"leaf of a bundled root", direct.get(), {}, 0, X509_V_OK},
      {"leaf of an intermediate the server sends", chained.get(), {intermediate.cert.get()}, 0, X509_V_OK},
      {"intermediate not sent", chained.get(), {}, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"another bundled root's chain", foreign.get(), {foreignIntermediate.cert.get()}, 0, X509_V_OK},
      {"root not in the bundle", untrusted.get(), {}, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"self-signed, not in the bundle", selfSigned.get(), {}, 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"partial chain, intermediate not bundled", chained.get(), {intermediate.cert.get()},
       X509_V_FLAG_PARTIAL_CHAIN, X509_V_OK},
  };
  for (const Case& c : cases) {
    const StorePtr lazy = file.lookedUp();
    EXPECT_EQ(verify(whole.get(), c.leaf, c.chain, c.flags), c.expected) << c.what;
    EXPECT_EQ(verify(lazy.get(), c.leaf, c.chain, c.flags), c.expected) << c.what;
  }

  // A bundled intermediate is a trust anchor under a partial chain, as the
  // HTTP client verifies.
  file.write(pem(intermediate.cert.get()));
  const StorePtr lazy = file.lookedUp();
  EXPECT_EQ(verify(lazy.get(), chained.get(), {}, X509_V_FLAG_PARTIAL_CHAIN), X509_V_OK);
  EXPECT_EQ(verify(lazy.get(), direct.get(), {}, X509_V_FLAG_PARTIAL_CHAIN),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST_F(TrustTest, TheLookupFollowsTheFileWhenItChanges) {
  const X509Ptr leafA = makeLeaf("a.test", root);
  const X509Ptr leafB = makeLeaf("b.test", otherRoot);
  file.write(pem(root.cert.get()));
  EXPECT_EQ(verify(file.lookedUp().get(), leafA.get()), X509_V_OK);
  EXPECT_EQ(verify(file.lookedUp().get(), leafB.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  file.write(pem(otherRoot.cert.get()));
  EXPECT_EQ(verify(file.lookedUp().get(), leafA.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verify(file.lookedUp().get(), leafB.get()), X509_V_OK);

  // Gone or broken: nothing is trusted.
  file.write(pem(root.cert.get()).substr(0, 100));
  EXPECT_EQ(verify(file.lookedUp().get(), leafA.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  std::filesystem::remove(file.path());
  EXPECT_EQ(verify(file.lookedUp().get(), leafA.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

}  // namespace
}  // namespace zarquel::http
