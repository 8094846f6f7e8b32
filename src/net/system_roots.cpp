/*
 * Fills a TLS context with the machine's trusted roots, copying them one by one into OpenSSL's
 * store on Windows and using OpenSSL's default paths elsewhere.
 */
#include "net/system_roots.hpp"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>
#endif

namespace fenlo::net {

void use_system_roots(boost::asio::ssl::context& context, boost::system::error_code& ec) {
#ifdef _WIN32
  ec.clear();
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) {
    ec = boost::system::error_code(static_cast<int>(::GetLastError()), boost::system::system_category());
    return;
  }
  X509_STORE* trusted = SSL_CTX_get_cert_store(context.native_handle());
  int added = 0;
  // Each call frees the certificate passed in, so the loop releases none itself.
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert;
       cert = ::CertEnumCertificatesInStore(store, cert)) {
    // d2i_X509 advances the pointer it is given, hence a local copy.
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x509) continue;
    // A root already present (the store may list one twice) is not an error.
    if (X509_STORE_add_cert(trusted, x509) == 1) ++added;
    // The store holds its own reference.
    X509_free(x509);
  }
  ::CertCloseStore(store, 0);
  // Unreadable certificates are skipped; only ending with none added is an error.
  if (added == 0) ec = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
#else
  context.set_default_verify_paths(ec);
#endif
}

}  // namespace fenlo::net
