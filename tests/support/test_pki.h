// Throwaway certificates for the TLS module's tests, made by the openssl
// command in a temporary folder: a CA, and certificates it signs with the
// subject and extensions a test names.
#pragma once

#include <openssl/pem.h>

#include <string>

#include "internal/tls/openssl_handles.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace riskd::tls {

class TestPki {
 public:
  TestPki() { Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-subj '/CN=test CA' -days 30 -keyout ca.key -out ca.cer"); }

  // <name>.key and <name>.cer, signed by the CA; `extensions` as in an
  // openssl extension file ("subjectAltName=DNS:a"), may be empty.
  void Issue(const std::string& name, const std::string& subject,
             const std::string& extensions = "") {
    testing::WriteFile(Path(name + ".ext"), extensions + "\n");
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '" + subject +
        "' -keyout " + name + ".key -out " + name + ".csr && openssl x509 -req -in " + name +
        ".csr -CA ca.cer -CAkey ca.key -CAcreateserial -days 30 -extfile " + name +
        ".ext -out " + name + ".cer");
  }

  // <name>.enc.key: <name>.key encrypted with `password`.
  void Encrypt(const std::string& name, const std::string& password) {
    Run("openssl pkey -in " + name + ".key -aes-256-cbc -passout pass:" + password + " -out " +
        name + ".enc.key");
  }

  UniqueX509 Certificate(const std::string& name) const {
    const std::string pem = testing::ReadFile(Path(name + ".cer"));
    UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return UniqueX509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }

  std::string Path(const std::string& file) const { return dir_ / file; }

 private:
  void Run(const std::string& script) {
    testing::ProcessOptions options;
    options.argv = {"sh", "-c", script};
    options.cwd = dir_.path();
    std::string output;
    ASSERT_EQ(testing::RunToEnd(options, std::chrono::seconds(60), &output), 0) << output;
  }

  testing::TempDir dir_;
};

}  // namespace riskd::tls
