/*
 * Builds a throwaway certificate authority and a server certificate signed by it, all in memory,
 * and returns them as PEM text. The authority comes first, because the server certificate takes
 * its issuer name, its authority key identifier and its signature from it. OpenSSL objects are
 * held by owning pointers, and failures come back as results with OpenSSL's own error text. The
 * authority's private key is not returned, so nothing more can be signed with it once the call
 * ends.
 */
#include "fakes/test_ca.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fenlo::fakes {
namespace {

// One deleter for the OpenSSL types used here; the overload picks the matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

std::string openssl_error(const char* what) {
  // Takes the oldest entry off the thread's error queue; with an empty queue the text after the
  // colon stays empty.
  unsigned long code = ERR_get_error();
  char text[256] = {0};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so the extension made here is still freed by its owner; -1 appends
  // it.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Whether the certificate's ECDSA signature carries r and s at P-256's full 32 bytes each. Wine's
// chain check refuses a signature whose r or s is shorter (about one in 128 signatures, so one
// test cloud in 64 started under Wine), failing with "CertGetCertificateChain error mask 0x8".
bool full_length_signature(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  // Points into the certificate's own data, so it is not freed; the parsed signature below is a
  // separate object and is.
  const unsigned char* der = ASN1_STRING_get0_data(signature);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
  if (sig == nullptr) return false;
  // BN_num_bytes leaves out leading zero bytes, so an r whose top byte is zero counts 31 and fails
  // the test.
  const bool full = BN_num_bytes(ECDSA_SIG_get0_r(sig)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == 32;
  ECDSA_SIG_free(sig);
  return full;
}

Result<Owned<X509>> make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                              EVP_PKEY* issuer_key, bool is_ca) {
  Owned<X509> cert(X509_new());
  if (!cert) return fail(openssl_error("X509_new"));
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a client clock slightly behind, until seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate names itself and is signed with its own key, which makes it
  // a root.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    // The "hash" identifier is computed from the public key, so the key has to be set before this
    // point. The "keyid" of a server certificate is then copied from the issuer's identifier.
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
         add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (!ok) return fail(openssl_error("certificate extension"));
  // Each signing draws a new nonce, so a short r or s goes with the next try.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // The signature covers everything set above, so signing comes last; a repeated call replaces
    // the previous signature. If all 64 tries came out short, the last one would be kept.
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
      return fail(openssl_error("X509_sign"));
    }
    if (full_length_signature(cert.get())) break;
  }
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminating NUL, so it is copied by length while the
  // BIO still exists.
  return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_pem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

}  // namespace

Result<TestCertificates> make_test_certificates() {
  Owned<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Owned<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return fail(openssl_error("EVP_EC_gen"));
  auto ca = make_cert(ca_key.get(), "fenlo test CA", 1, nullptr, nullptr, true);
  if (!ca) return fail(ca.error());
  // The serial differs from the authority's 1, since an issuer name and serial together identify a
  // certificate and both carry the same issuer.
  auto server = make_cert(server_key.get(), "127.0.0.1", 2, ca->get(), ca_key.get(), false);
  if (!server) return fail(server.error());

  TestCertificates out;
  out.ca_pem = cert_pem(ca->get());
  out.server_cert_pem = cert_pem(server->get());
  Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
  // prompt.
  if (PEM_write_bio_PrivateKey(key_bio.get(), server_key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return fail(openssl_error("PEM_write_bio_PrivateKey"));
  }
  out.server_key_pem = bio_text(key_bio.get());
  return out;
}

}  // namespace fenlo::fakes
