#include "http/trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "certificates.h"

namespace zarquel::http {
namespace {

using namespace fixtures;

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

bool sameCert(X509* a, X509* b) { return X509_cmp(a, b) == 0; }

// `cert` with one field damaged inside a sound frame: the type of its
// first validity time changed, its length and every length around it kept.
std::string pemWithBadValidity(X509* cert) {
  std::vector<unsigned char> bytes = derOf(cert);
  // The tag of a UTCTime followed by its length: 0x0d is 13, the characters of YYMMDDHHMMSSZ. Only
  // the tag is overwritten afterwards.
  const unsigned char utcTime[] = {0x17, 0x0d};
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin(utcTime), std::end(utcTime));
  EXPECT_NE(at, bytes.end());
  if (at != bytes.end()) *at = 0x04;
  return pemBlock("CERTIFICATE", bytes);
}

// Owns a temporary directory with one bundle path in it. Other files that tests place beside the
// bundle go away with the directory, and copying is ruled out because two owners would both remove
// it.
class BundleFile {
 public:
  BundleFile() {
    // A writable array, since mkdtemp replaces the X characters in place.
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
    // The stream is a temporary, closed and flushed at the end of this statement. The rename after
    // it therefore puts a complete file in place in one step.
    std::ofstream(next, std::ios::binary) << text;
    std::filesystem::rename(next, path_);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

  // The descriptor is closed before the index is returned, so later look-ups must bring their own.
  [[nodiscard]] Result<BundleIndex> index() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    auto built = BundleIndex::build(fd);
    ::close(fd);
    return built;
  }

  // Opens the path anew, so the index is used with whatever file is there now; a test that
  // rewrites the bundle needs a new index first.
  [[nodiscard]] std::vector<X509Ptr> lookUp(const BundleIndex& index, const X509_NAME* name) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    auto found = index.certificatesFor(fd, name);
    ::close(fd);
    return found;
  }

  // The store OpenSSL's own loader makes of the whole file, as libcurl does.
  [[nodiscard]] StorePtr loadedWhole() const {
    StorePtr store(X509_STORE_new());
    // Null means that OpenSSL refused the file, which tests compare with the verdict of the index.
    if (X509_STORE_load_file(store.get(), path_.c_str()) != 1) return nullptr;
    return store;
  }

  // A store as a connection gets it: the bundle's lookup, or the file
  // loaded whole where it is not indexed; empty when neither works.
  [[nodiscard]] StorePtr lookedUp() const {
    // The outcome of adding the lookup is ignored on purpose: an unusable bundle leaves a store
    // without certificates, and the verification that follows shows it.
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
  // The stack borrows the certificates. sk_X509_free later releases the stack alone, so the
  // caller's certificates stay valid.
  for (X509* c : chain) sk_X509_push(untrusted, c);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  // Flags are set after the init call, which sets up the context's verification parameters.
  if (flags != 0) X509_STORE_CTX_set_flags(ctx, flags);
  const int ok = X509_verify_cert(ctx);
  // The error is read before the context is freed. Anything but 1 from X509_verify_cert counts as
  // a failure.
  const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  return error;
}

// Every test gets newly made authorities and its own file. The order of members matters: the
// intermediate is signed by root, so root must be declared first. Nothing is written to the file
// until a test does so.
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
  // The four are both named Root A, Root B and the intermediate in its trusted block. The
  // stranger's key is in the file but is no certificate and does not count.
  EXPECT_EQ(index->size(), 4U);

  const auto a = file.lookUp(*index, X509_get_subject_name(root.cert.get()));
  // Certificates with the same subject come back in the order of the file, root before the
  // re-keyed one. The size is asserted because the next lines index into the result.
  ASSERT_EQ(a.size(), 2U);
  EXPECT_TRUE(sameCert(a[0].get(), root.cert.get()));
  EXPECT_TRUE(sameCert(a[1].get(), rekeyed.cert.get()));
  const auto b = file.lookUp(*index, X509_get_subject_name(otherRoot.cert.get()));
  ASSERT_EQ(b.size(), 1U);
  EXPECT_TRUE(sameCert(b[0].get(), otherRoot.cert.get()));
  const auto i = file.lookUp(*index, X509_get_subject_name(intermediate.cert.get()));
  ASSERT_EQ(i.size(), 1U);
  EXPECT_TRUE(sameCert(i[0].get(), intermediate.cert.get()));
  // The bundle holds this authority's key but not its certificate, so there is nothing to find.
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
  // First makes sure that OpenSSL itself calls the two names equal; otherwise the look-up below
  // would prove nothing.
  ASSERT_EQ(X509_NAME_cmp(query, X509_get_subject_name(printable.cert.get())), 0);
  EXPECT_EQ(file.lookUp(*index, query).size(), 1U);
  X509_NAME_free(query);
}

TEST_F(TrustTest, TrustedCertificateBlocksKeepTheirTrustSettings) {
  // The setting goes on a copy, so the fixture's root stays as it was made.
  X509Ptr rejected(X509_dup(root.cert.get()));
  X509_add1_reject_object(rejected.get(), OBJ_nid2obj(NID_server_auth));
  file.write(pem(rejected.get(), true));
  const auto index = file.index();
  ASSERT_TRUE(index.has_value());
  const auto found = file.lookUp(*index, X509_get_subject_name(root.cert.get()));
  ASSERT_EQ(found.size(), 1U);
  // The rejection is not part of the signed certificate, so it is seen here only if the look-up
  // decoded the extra data of the trusted block too.
  EXPECT_EQ(X509_check_trust(found[0].get(), NID_server_auth, 0), X509_TRUST_REJECTED);
}

TEST_F(TrustTest, AFileTheLoaderRefusesIsNotIndexed) {
  const std::string good = pem(root.cert.get());
  // Its first bytes no longer begin a DER sequence.
  std::string corrupt = pem(otherRoot.cert.get());
  // Swaps the first four base64 characters after the BEGIN line. AAAA stands for three zero bytes,
  // so the rest of the block keeps its length and alignment.
  corrupt.replace(corrupt.find('\n') + 1, 4, "AAAA");
  std::string truncated = pem(otherRoot.cert.get());
  // The END line with its line feed takes 26 characters, so cutting 30 also takes the line feed
  // before it and the last three characters of base64.
  truncated.resize(truncated.size() - 30);
  // Sound PEM, but the DER's outer length runs past the end of the block.
  std::vector<unsigned char> der = derOf(otherRoot.cert.get());
  der.resize(der.size() - 40);
  const std::string shortened = pemBlock("CERTIFICATE", der);
  // Framed as a key, but no key.
  const std::string badKey = pemBlock(PEM_STRING_ECPRIVATEKEY, {0x30, 0x03, 0x02, 0x01, 0x05});
  // Made from the other root, so the check at the end of the loop can show that its name finds
  // nothing.
  const std::string badCert = pemWithBadValidity(otherRoot.cert.get());
  // Two verdicts per text, because the index and OpenSSL's loader are allowed to differ.
  struct Case {
    const char* what;
    std::string text;
    bool indexed;
    bool loaderTakes;
  };
  // Broken framing, or a file without certificates, is refused by both. Damage inside a sound
  // frame is refused by the loader alone. The NUL byte is the reverse case: the loader takes the
  // file and the index does not.
  const std::vector<Case> cases = {
      {"empty", "", false, false},
      {"text only", "no certificates here\n", false, false},
      {"a key only", pemKey(root.key.get()), false, false},
      {"a damaged certificate after a good one", good + corrupt, false, false},
      {"a certificate cut short", good + truncated, false, false},
      {"a certificate's DER cut short", good + shortened, false, false},
      {"a NUL byte", good + std::string(1, '\0') + "\n", false, true},
      {"one good certificate", good, true, true},
      {"a good certificate and a good key", good + pemKey(stranger.key.get()), true, true},
      // Damage inside a sound frame: the block is skipped, the others kept,
      // where OpenSSL's loader refuses the whole file.
      {"a key damaged inside its frame", good + badKey, true, false},
      {"a PKCS #8 key damaged inside its frame", good + pemBlock("PRIVATE KEY", {0x30, 0x03, 0x02, 0x01, 0x05}), true,
       false},
      {"a key whose DER is cut short", good + pemBlock("PRIVATE KEY", {0x30, 0x10, 0x02, 0x01, 0x00}), false, false},
      {"a block of another kind, whatever it holds", good + pemBlock("PUBLIC KEY", {0x30, 0x10}), true, true},
      {"a certificate damaged inside its frame", badCert + good, true, false},
  };
  for (const Case& c : cases) {
    file.write(c.text);
    const auto index = file.index();
    EXPECT_EQ(index.has_value(), c.indexed) << c.what;
    EXPECT_EQ(file.loadedWhole() != nullptr, c.loaderTakes) << c.what;
    // A refused file has no index to ask, so the look-ups below apply to the indexed cases only.
    if (!index) continue;
    // Only certificates that decode whole are ever handed out.
    const auto found = file.lookUp(*index, X509_get_subject_name(root.cert.get()));
    ASSERT_EQ(found.size(), 1U) << c.what;
    EXPECT_TRUE(sameCert(found[0].get(), root.cert.get())) << c.what;
    // Where the other root is in the text, it is damaged; looking up its name must then give
    // nothing, not a half-decoded certificate.
    EXPECT_TRUE(file.lookUp(*index, X509_get_subject_name(otherRoot.cert.get())).empty()) << c.what;
  }
}

TEST_F(TrustTest, EveryFormOfABundleIndexesAlike) {
  // Two plain certificates and one trusted block, so each form is tried on both kinds of frame.
  const std::string plain = pem(otherRoot.cert.get()) + pem(root.cert.get()) + pem(intermediate.cert.get(), true);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"as tools write it", plain},
      {"lines ending in CR LF", replacedAll(plain, "\n", "\r\n")},
      {"base64 in lines of 76", rewrapped(plain, 76)},
      {"base64 in lines of 20", rewrapped(plain, 20)},
      {"no line feed at the end", plain.substr(0, plain.size() - 1)},
      {"dashes between blocks", replacedAll(plain, "-----\n-----BEGIN", "-----\n----- not a block -----\n-----BEGIN")},
      {"a long line between blocks", std::string(300, 'x') + "\n" + plain},
  };
  for (const auto& c : cases) {
    file.write(c.text);
    // Confirms that OpenSSL reads this form as well; the index is held to what the loader accepts.
    ASSERT_NE(file.loadedWhole(), nullptr) << c.what;
    const auto index = file.index();
    ASSERT_TRUE(index.has_value()) << c.what;
    // Counting alone would not notice wrong offsets, so each certificate is also looked up and
    // compared below.
    EXPECT_EQ(index->size(), 3U) << c.what;
    for (const Authority* a : {&root, &otherRoot, &intermediate}) {
      const auto found = file.lookUp(*index, X509_get_subject_name(a->cert.get()));
      ASSERT_EQ(found.size(), 1U) << c.what;
      EXPECT_TRUE(sameCert(found[0].get(), a->cert.get())) << c.what;
    }
  }
}

TEST_F(TrustTest, OptionsByStore) {
  file.write(pem(root.cert.get()));
  const std::string dir = std::filesystem::path(file.path()).parent_path();
  const std::string broken = dir + "/broken.pem";
  std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\nAAAA\n";
  struct Case {
    const char* what;
    TrustStore store;
    TrustOptions expected;
  };
  using S = std::optional<std::string>;
  const long cache = 24 * 60 * 60;
  const std::vector<Case> cases = {
      {"an indexed bundle: looked up, nothing loaded whole",
       {file.path(), "", file.path()}, {S(""), S(""), file.path(), S(""), 0, true, false}},
      // A directory is never handed to the library, which would open a
      // FIFO in it in a way that blocks: it is looked up by the context.
      {"an indexed bundle and a directory",
       {file.path(), dir, file.path()}, {S(""), S(""), file.path(), S(""), 0, true, true}},
      {"a bundle that is not indexed: loaded whole",
       {broken, "", broken}, {broken, S(""), broken, S(""), cache, false, false}},
      {"a bundle that is not indexed and a directory",
       {broken, dir, broken}, {broken, S(""), broken, S(""), 0, false, true}},
      {"a directory alone", {"", dir, ""}, {S(""), S(""), S(""), S(""), 0, false, true}},
      {"the system's bundle, indexed", {"", "", file.path()}, {S(""), S(""), {}, S(""), 0, true, false}},
      {"no store at all", {"", "", ""}, {{}, {}, {}, {}, cache, false, false}},
  };
  for (const Case& c : cases) {
    const auto options = trustOptionsFor(c.store);
    ASSERT_TRUE(options.has_value()) << c.what;
    EXPECT_EQ(options->caFile, c.expected.caFile) << c.what;
    EXPECT_EQ(options->caDir, c.expected.caDir) << c.what;
    EXPECT_EQ(options->proxyCaFile, c.expected.proxyCaFile) << c.what;
    EXPECT_EQ(options->proxyCaDir, c.expected.proxyCaDir) << c.what;
    EXPECT_EQ(options->storeCacheSeconds, c.expected.storeCacheSeconds) << c.what;
    EXPECT_EQ(options->bundleLookup, c.expected.bundleLookup) << c.what;
    EXPECT_EQ(options->directoryLookup, c.expected.directoryLookup) << c.what;
  }
}

TEST_F(TrustTest, ABundleThatIsNotARegularFileFailsAtOnce) {
  // Nobody ever writes to it: an open that waited for a writer would never
  // return.
  const std::string fifo = std::filesystem::path(file.path()).parent_path() / "fifo.pem";
  // A named pipe with no writer: a plain blocking open for reading would wait here. It lies in the
  // temporary directory and is removed with it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = std::filesystem::path(file.path()).parent_path();
  // The pipe and the directory must give the same error, naming the path, when options are chosen;
  // adding the lookup to a connection's store must fail as well.
  for (const std::string& path : {fifo, dir}) {
    const auto options = trustOptionsFor(TrustStore{path, "", path});
    ASSERT_FALSE(options.has_value()) << path;
    EXPECT_EQ(options.error().message(), "trust bundle \"" + path + "\" is not a regular file");
    const StorePtr store(X509_STORE_new());
    EXPECT_FALSE(addBundleLookup(store.get(), path).has_value()) << path;
  }
}

TEST_F(TrustTest, ARequestOnTheIndexedBundleLeavesTheFileToTheNextConnection) {
  const X509Ptr leafA = makeLeaf("a.test", root);
  const X509Ptr leafB = makeLeaf("b.test", otherRoot);
  file.write(pem(root.cert.get()));
  const TrustStore store{file.path(), "", file.path()};
  ASSERT_TRUE(trustOptionsFor(store).value().bundleLookup);
  // Changed under a kept connection: the options stay as they were, and a
  // new connection trusts the file as it is now.
  file.write(pem(otherRoot.cert.get()));
  EXPECT_TRUE(trustOptionsFor(store).value().bundleLookup);
  const StorePtr connection(X509_STORE_new());
  ASSERT_TRUE(addBundleLookup(connection.get(), file.path()).has_value());
  EXPECT_EQ(verify(connection.get(), leafA.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verify(connection.get(), leafB.get()), X509_V_OK);
  // Changed to a file that is not indexed: that connection loads it whole,
  // and the next request hands it to the library.
  file.write(pem(root.cert.get()) + "-----BEGIN CERTIFICATE-----\nAAAA\n");
  const StorePtr broken(X509_STORE_new());
  EXPECT_FALSE(addBundleLookup(broken.get(), file.path()).has_value());
  EXPECT_FALSE(trustOptionsFor(store).value().bundleLookup);
}

TEST_F(TrustTest, ThreadsShareOneIndex) {
  file.write(pem(otherRoot.cert.get()) + pem(root.cert.get()));
  // Each thread has a server's certificate of its own, as each handshake
  // has; what they share is the index.
  std::vector<X509Ptr> leaves;
  // -1 is not the code of a successful verification, so a slot that no thread filled would fail
  // the comparison at the end.
  std::vector<int> results(8, -1);
  // All leaves are made before the first thread starts, because makeCert's serial counter is not
  // protected.
  for (std::size_t i = 0; i < results.size(); ++i) leaves.push_back(makeLeaf("a.test", root));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index i is copied into each thread, which writes to its own slot and therefore needs no
    // lock. The temporary store lives until verify has returned.
    threads.emplace_back([&, i] { results[i] = verify(file.lookedUp().get(), leaves[i].get()); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results, std::vector<int>(results.size(), X509_V_OK));
}

TEST_F(TrustTest, ChainsVerifyAsAgainstTheWholeFile) {
  // Issued by the stranger, whose root this test puts into the bundle; it gives a second chain
  // that leads to another root.
  const Authority foreignIntermediate = makeIntermediate("Zarquel Intermediate S1", stranger);
  file.write(pem(otherRoot.cert.get()) + pem(root.cert.get()) + pem(stranger.cert.get()));
  // Loaded once and kept in memory, so it does not change when the file is rewritten further down.
  const StorePtr whole = file.loadedWhole();
  ASSERT_NE(whole, nullptr);

  const X509Ptr direct = makeLeaf("direct.test", root);
  const X509Ptr chained = makeLeaf("chained.test", intermediate);
  const X509Ptr foreign = makeLeaf("foreign.test", foreignIntermediate);
  const Authority unknown = makeRoot("Zarquel Unknown");
  const X509Ptr untrusted = makeLeaf("untrusted.test", unknown);
  const X509Ptr selfSigned = makeRoot("selfsigned.test").cert;
  // Holds plain pointers to certificates owned by the locals above and by the fixture, which
  // outlive the loop.
  struct Case {
    const char* what;
    X509* leaf;
    std::vector<X509*> chain;
    unsigned long flags;
    int expected;
  };
  // The chained leaf shows why the server has to send its intermediate: with it the path reaches
  // the bundled root, without it the issuer is missing. A self-signed leaf gets an error of its
  // own, since it names itself as issuer.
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
    // A new store for each case, so nothing found for an earlier chain can help a later one.
    const StorePtr lazy = file.lookedUp();
    // Both stores are held to the same expected code, errors included, not merely to agreeing on
    // success or failure.
    EXPECT_EQ(verify(whole.get(), c.leaf, c.chain, c.flags), c.expected) << c.what;
    EXPECT_EQ(verify(lazy.get(), c.leaf, c.chain, c.flags), c.expected) << c.what;
  }

  // A bundled intermediate is a trust anchor under a partial chain, as the
  // HTTP client verifies.
  file.write(pem(intermediate.cert.get()));
  const StorePtr lazy = file.lookedUp();
  // The intermediate is not self-signed and its root is absent, so this passes only because the
  // partial chain flag lets the path end there.
  EXPECT_EQ(verify(lazy.get(), chained.get(), {}, X509_V_FLAG_PARTIAL_CHAIN), X509_V_OK);
  // This leaf was issued by the root directly, and the file no longer contains that root.
  EXPECT_EQ(verify(lazy.get(), direct.get(), {}, X509_V_FLAG_PARTIAL_CHAIN),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST_F(TrustTest, TheLookupFollowsTheFileWhenItChanges) {
  const X509Ptr leafA = makeLeaf("a.test", root);
  const X509Ptr leafB = makeLeaf("b.test", otherRoot);
  file.write(pem(root.cert.get()));
  // Each call makes a new store, as a new connection would, so the verdict depends on the file at
  // that moment.
  EXPECT_EQ(verify(file.lookedUp().get(), leafA.get()), X509_V_OK);
  EXPECT_EQ(verify(file.lookedUp().get(), leafB.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  file.write(pem(otherRoot.cert.get()));
  // The verdicts swap with the content: the leaf accepted before is now refused, so nothing of the
  // former bundle is still trusted.
  EXPECT_EQ(verify(file.lookedUp().get(), leafA.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verify(file.lookedUp().get(), leafB.get()), X509_V_OK);

  // Gone or broken: nothing is trusted.
  file.write(pem(root.cert.get()).substr(0, 100));
  // The first 100 characters end inside the base64, so neither the index nor the whole-file loader
  // can use the file, and the store stays empty.
  EXPECT_EQ(verify(file.lookedUp().get(), leafA.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  std::filesystem::remove(file.path());
  // A missing file ends in the same error as a broken one: the issuer is not found and
  // verification fails.
  EXPECT_EQ(verify(file.lookedUp().get(), leafA.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST_F(TrustTest, TheVersionChangesWithTheBundleAndTheDirectory) {
  file.write(pem(root.cert.get()));
  const std::string dir = std::filesystem::path(file.path()).parent_path() / "certs";
  std::filesystem::create_directory(dir);
  const TrustStore store{file.path(), dir, file.path()};
  const TrustVersion first = trustVersionOf(store);
  EXPECT_EQ(trustVersionOf(store), first) << "nothing changed";
  // The same text written anew is a new version: a change is told from the
  // file's identity, never by reading it again.
  file.write(pem(root.cert.get()));
  const TrustVersion rewritten = trustVersionOf(store);
  EXPECT_NE(rewritten, first);
  EXPECT_EQ(trustVersionOf(store), rewritten);
  std::ofstream(dir + "/added.pem") << pem(otherRoot.cert.get());
  EXPECT_NE(trustVersionOf(store), rewritten) << "an entry added to the directory";
  std::filesystem::remove(file.path());
  EXPECT_NE(trustVersionOf(store), rewritten) << "the bundle gone";
}

// A TLS context whose store consults `dir` as a transfer's does, and the
// result of verifying `leaf` against it.
int verifyThroughDirectory(const std::string& dir, X509* leaf) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  TrustOptions options;
  options.directoryLookup = true;
  EXPECT_TRUE(prepareTrustContext(ctx.get(), TrustStore{"", dir, ""}, options).has_value());
  return verify(SSL_CTX_get_cert_store(ctx.get()), leaf);
}

TEST_F(TrustTest, ADirectoryEntryThatIsNotARegularFileFailsTheLookupAtOnce) {
  const X509Ptr leaf = makeLeaf("a.test", root);
  const std::string dir = std::filesystem::path(file.path()).parent_path() / "certs";
  std::filesystem::create_directory(dir);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", X509_NAME_hash_ex(X509_get_subject_name(root.cert.get()), nullptr, nullptr,
                                                               nullptr));
  const std::string entry = dir + "/" + hash;
  const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };

  // The entries of a hash are read up to the first that is missing: a
  // second one that is a FIFO is never waited on, and the first still counts.
  std::ofstream(entry + ".0") << pem(root.cert.get());
  fifo(entry + ".1");
  EXPECT_EQ(verifyThroughDirectory(dir, leaf.get()), X509_V_OK);
  EXPECT_EQ(verifyThroughDirectory(dir + "/", leaf.get()), X509_V_OK);
  EXPECT_TRUE(takeTrustDirectoryFailure().has_value()) << "the FIFO was seen, and passed over";
  std::filesystem::remove(entry + ".1");
  std::filesystem::remove(entry + ".0");
  EXPECT_EQ(verifyThroughDirectory(dir, leaf.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(takeTrustDirectoryFailure(), std::nullopt) << "a missing entry is no failure";

  // Nobody ever writes to it: an open that waited for a writer would never
  // return. A directory in its place fails alike.
  for (const auto& make : {std::function<void()>([&] { fifo(entry + ".0"); }),
                           std::function<void()>([&] { std::filesystem::create_directory(entry + ".0"); })}) {
    make();
    EXPECT_EQ(verifyThroughDirectory(dir, leaf.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    const auto failure = takeTrustDirectoryFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message(), "trust directory entry \"" + entry + ".0\" is not a regular file");
    EXPECT_EQ(takeTrustDirectoryFailure(), std::nullopt) << "taken once";
    std::filesystem::remove(entry + ".0");
  }
}

}  // namespace
}  // namespace zarquel::http
