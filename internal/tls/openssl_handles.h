// Move-only owners of OpenSSL objects. (The server's context and its
// connections' SSL objects belong to Boost.Asio; the SSL_CTX and SSL owners
// are for the clients of tests and benchmarks.)
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace riskd::tls {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

using UniqueBio = std::unique_ptr<BIO, BioFree>;
using UniqueX509 = std::unique_ptr<X509, X509Free>;
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using UniqueMdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;
using UniqueGeneralNames = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;
using UniqueSslContext = std::unique_ptr<SSL_CTX, SslContextFree>;
using UniqueSsl = std::unique_ptr<SSL, SslFree>;

}  // namespace riskd::tls
