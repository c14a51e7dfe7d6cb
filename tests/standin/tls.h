// Throw-away certificates for the HTTPS stand-in: a CA and a leaf for
// 127.0.0.1, ::1 and localhost signed by it, written as PEM files.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmor::standin {

struct TestPKI {
  std::string CAFile;    // the CA certificate to trust
  std::string CertFile;  // the server's certificate
  std::string KeyFile;   // the server's private key
};

// Writes ca.pem, cert.pem and key.pem into dir (which must exist). The
// server's certificate also names extraDNSNames (hosts a test resolves to
// loopback).
base::Result<TestPKI> MakeTestPKI(const std::string& dir, const std::vector<std::string>& extraDNSNames = {});

}  // namespace velmor::standin
