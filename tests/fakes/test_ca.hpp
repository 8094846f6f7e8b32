// A throwaway certificate authority for tests: a CA and one server certificate for 127.0.0.1 and
// localhost, made in memory with OpenSSL at test time, valid for a few days.
#pragma once

#include <string>

#include "base/result.hpp"

namespace fenlo::fakes {

struct TestCertificates {
  std::string ca_pem;           // what clients trust
  std::string server_cert_pem;  // leaf certificate, issued by the CA
  std::string server_key_pem;   // its private key (PKCS#8 PEM)
};

Result<TestCertificates> make_test_certificates();

}  // namespace fenlo::fakes
