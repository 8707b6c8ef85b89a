// Certificates, keys and PEM text made for the tests of the trust store
// and of the PEM framing: real ones, made by OpenSSL, so that what the
// program reads is what tools write.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "http/trust.h"

namespace zarquel::http::fixtures {

// Lets unique_ptr release a key through OpenSSL, which must free what it allocated.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
inline KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// The caller owns the result and must free it. The type sets how the text is encoded, so two names
// with the same characters can differ in their bytes. The length of -1 makes OpenSSL measure the
// string itself.
inline X509_NAME* nameOf(const std::string& commonName, int type = MBSTRING_UTF8) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", type, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return name;
}

// The context names both certificates because some values are computed from them: "hash" uses the
// subject's public key, and "keyid" copies the issuer's key identifier.
inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `subject` with `key`, signed by `issuerKey` in the name
// of `issuer` (itself when null).
inline X509Ptr makeCert(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                        int nameType = MBSTRING_UTF8) {
  X509Ptr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Shared by all calls in the process, so each certificate gets its own serial number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago until a day from now, so a slightly different clock does not matter.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_NAME* name = nameOf(subject, nameType);
  X509_set_subject_name(cert.get(), name);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  // Both setters above copied the name.
  X509_NAME_free(name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ca) addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must come before the next extension: a self-signed certificate is its own issuer, and the
  // authority identifier is read from this one.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert.get(), issuerKey, EVP_sha256());
  return cert;
}

// A certificate with its private key, which is what it takes to sign others below it.
struct Authority {
  KeyPtr key;
  X509Ptr cert;
};

inline Authority makeRoot(const std::string& subject, int nameType = MBSTRING_UTF8) {
  Authority a{newKey(), nullptr};
  a.cert = makeCert(subject, a.key.get(), nullptr, a.key.get(), true, nameType);
  return a;
}

inline Authority makeIntermediate(const std::string& subject, const Authority& parent) {
  Authority a{newKey(), nullptr};
  a.cert = makeCert(subject, a.key.get(), parent.cert.get(), parent.key.get(), true);
  return a;
}

// The private key is freed on return, so the leaf cannot sign anything; the certificate keeps the
// public half.
inline X509Ptr makeLeaf(const std::string& subject, const Authority& issuer) {
  const KeyPtr key = newKey();
  return makeCert(subject, key.get(), issuer.cert.get(), issuer.key.get(), false);
}

inline std::string pem(X509* cert, bool trusted = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (trusted) {
    // Writes a TRUSTED CERTIFICATE block, whose label differs from the usual CERTIFICATE.
    PEM_write_bio_X509_AUX(bio, cert);
  } else {
    PEM_write_bio_X509(bio, cert);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, as data points into memory that the BIO owns.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

inline std::string pemKey(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// The label and the bytes are taken as given, so a block may hold data that does not match its
// name.
inline std::string pemBlock(const char* name, const std::vector<unsigned char>& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, name, "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

inline std::vector<unsigned char> derOf(X509* cert) {
  // Starting from null makes i2d_X509 allocate the buffer, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::vector<unsigned char> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// `text` with the base64 of every block wrapped at `width` characters.
inline std::string rewrapped(const std::string& text, std::size_t width) {
  std::string out;
  std::string data;
  std::size_t pos = 0;
  // The text must end with a line feed, since each round moves to just past the next one.
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    const std::string line = text.substr(pos, feed - pos);
    pos = feed + 1;
    if (line.starts_with("-----BEGIN ")) {
      out += line + "\n";
      // Drops whatever stood before this block, so text between blocks is not taken for base64.
      data.clear();
    } else if (line.starts_with("-----END ")) {
      // Ten characters at width 4 become lines of 4, 4 and 2.
      for (std::size_t i = 0; i < data.size(); i += width) out += data.substr(i, width) + "\n";
      out += line + "\n";
    } else {
      data += line;
    }
  }
  return out;
}

// The search goes on after the inserted text, so to may contain from: "a" to "aa" turns "aba" into
// "aabaa". from must not be empty.
inline std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace zarquel::http::fixtures
