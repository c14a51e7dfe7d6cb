// Throw-away certificates for the HTTPS stand-in: a CA and a leaf for
// 127.0.0.1, ::1 and localhost signed by it, written as PEM files.
#pragma once

#include <string>

#include "base/error.h"

namespace velmor::standin {

struct TestPKI {
  std::string CAFile;    // the CA certificate to trust
  std::string CertFile;  // the server's certificate
  std::string KeyFile;   // the server's private key
};

// Writes ca.pem, cert.pem and key.pem into dir (which must exist).
base::Result<TestPKI> MakeTestPKI(const std::string& dir);

}  // namespace velmor::standin
