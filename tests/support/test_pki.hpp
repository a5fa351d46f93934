// A throw-away certificate authority and server certificate made with the
// openssl tool, for TLS tests that trust the CA through SSL_CERT_FILE.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace vemra::test {

// Runs the openssl tool in `dir`.
inline void openssl(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p{argv, {}, dir};
  ASSERT_EQ(p.wait(std::chrono::seconds{20}), 0) << p.err();
}

// A test CA (ca.pem) and a server certificate signed by it (server.pem,
// server.key) in `dir`, for the subject alternative name `san`
// ("DNS:localhost", "IP:127.0.0.1").
inline void make_test_pki(const std::filesystem::path& dir, const std::string& san = "DNS:localhost") {
  write_file(dir / "server.ext",
             "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
           "-out", "ca.pem", "-days", "2", "-subj", "/CN=Vemra Test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          dir);
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out",
           "server.csr", "-subj", "/CN=localhost"},
          dir);
  openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
           "server.pem", "-days", "2", "-extfile", "server.ext"},
          dir);
}

}  // namespace vemra::test
