// A throw-away certificate authority for tests: a CA and one server
// certificate signed by it, made with the openssl tool in a temporary
// folder that goes away with the object. Clients trust `ca_file` (e.g.
// through DIVI_CA_FILE); servers load `cert_file` and `key_file`.
//
//   TestPki pki({"IP:127.0.0.1", "IP:10.9.0.1", "DNS:localhost"});
//   ASSERT_TRUE(pki.ok());
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace divi::testing {

class TestPki {
 public:
  // `names`: the server certificate's subject alternative names in openssl's
  // form ("IP:127.0.0.1", "DNS:provider.test").
  explicit TestPki(const std::vector<std::string>& names = {"IP:127.0.0.1", "DNS:localhost"}) {
    char tmpl[] = "/tmp/divi-pki-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    ca_file = dir_ + "/ca.pem";
    cert_file = dir_ + "/cert.pem";
    key_file = dir_ + "/key.pem";
    std::string ca_key = dir_ + "/ca.key", csr = dir_ + "/server.csr", ext = dir_ + "/server.ext";
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
    {
      std::ofstream f(ext);
      f << "basicConstraints=critical,CA:FALSE\n"
        << "keyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n"
        << "subjectAltName=" << san << "\n";
    }
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), ec.begin(), ec.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    ok_ = RunCommand(with({"openssl", "req", "-x509"},
                          {"-keyout", ca_key, "-out", ca_file, "-days", "2", "-subj", "/CN=divi test CA",
                           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"})) == 0 &&
          RunCommand(with({"openssl", "req"},
                          {"-keyout", key_file, "-out", csr, "-subj", "/CN=divi test server"})) == 0 &&
          RunCommand({"openssl", "x509", "-req", "-in", csr, "-CA", ca_file, "-CAkey", ca_key,
                      "-CAcreateserial", "-out", cert_file, "-days", "2", "-extfile", ext}) == 0;
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  ~TestPki() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

  std::string ca_file, cert_file, key_file;

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace divi::testing
