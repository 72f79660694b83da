#include "internal/tls/server_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config_file.h"
#include "internal/tls/openssl_error.h"
#include "internal/tls/openssl_handles.h"

namespace riskd::tls {
namespace {

namespace ssl = boost::asio::ssl;

// PEM files of a few certificates are a few kilobytes.
constexpr size_t kMaxPemBytes = size_t{1} << 20;

// TLS 1.2 suites: forward secrecy (ECDHE) and AEAD only, strongest first.
constexpr char kTls12Ciphers[] = "ECDHE+AESGCM:ECDHE+CHACHA20";
constexpr unsigned char kSessionContext[] = "riskd";
// ALPN's wire form of the one protocol spoken.
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int SelectHttp11(SSL*, const unsigned char** out, unsigned char* out_length,
                 const unsigned char* offered, unsigned int offered_length, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, kHttp11, sizeof kHttp11, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Status Fault(const std::string& key, std::string_view path, std::string_view reason) {
  return Status::Error(key + ": " + std::string(path) + ": " + std::string(reason));
}

Result<std::string> ReadPem(const std::string& key, const std::string& path) {
  Result<std::string> content = config::ReadWholeFile(path, kMaxPemBytes);
  if (!content.ok()) return Status::Error(key + ": " + content.status().text());
  return content;
}

UniqueBio MemoryBio(const std::string& content) {
  return UniqueBio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// Every certificate of a PEM file, in order; empty when it holds none.
std::vector<UniqueX509> ReadCertificates(const std::string& content) {
  std::vector<UniqueX509> certificates;
  UniqueBio bio = MemoryBio(content);
  while (bio) {
    UniqueX509 certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    certificates.push_back(std::move(certificate));
  }
  ERR_clear_error();  // the end of the file reads as an error
  return certificates;
}

void ConfigureProtocol(SSL_CTX* context) {
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(context, kTls12Ciphers);
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(context, SelectHttp11, nullptr);
  // OpenSSL resumes no session of a context that asks for client
  // certificates without one. Sessions never outlive their context (each
  // has its own cache and ticket keys), so a session made before a reload
  // is not resumed after it, and a new CA file is never bypassed.
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
}

Result<CertificateSummary> UseCertificateChain(SSL_CTX* context, const TlsSettings& settings,
                                               X509*& leaf) {
  const std::string key = settings.Key("tls_cert_file");
  Result<std::string> content = ReadPem(key, settings.cert_file);
  if (!content.ok()) return content.status();
  std::vector<UniqueX509> chain = ReadCertificates(content.value());
  if (chain.empty()) return Fault(key, settings.cert_file, "no PEM certificate in the file");
  if (SSL_CTX_use_certificate(context, chain.front().get()) != 1) {
    return Fault(key, settings.cert_file, TakeOpenSslError("certificate refused"));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(context, chain[i].get()) != 1) {
      return Fault(key, settings.cert_file, TakeOpenSslError("chain certificate refused"));
    }
  }
  leaf = SSL_CTX_get0_certificate(context);
  return Summarize(leaf);
}

struct PasswordSource {
  const std::string* password;
  bool asked = false;
};

int GivePassword(char* buffer, int size, int, void* user_data) {
  auto* source = static_cast<PasswordSource*>(user_data);
  source->asked = true;
  if (source->password->empty()) return -1;
  const int length = std::min(size, static_cast<int>(source->password->size()));
  std::memcpy(buffer, source->password->data(), static_cast<size_t>(length));
  return length;
}

Status UsePrivateKey(SSL_CTX* context, const TlsSettings& settings, X509* leaf) {
  const std::string key = settings.Key("tls_key_file");
  Result<std::string> content = ReadPem(key, settings.key_file);
  if (!content.ok()) return content.status();
  PasswordSource source{&settings.key_password};
  UniqueBio bio = MemoryBio(content.value());
  UniquePkey private_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, GivePassword, &source));
  // Whatever OpenSSL says of a key that did not open is dropped: its
  // reasons are about decryption and parsing, ours say what to fix.
  ERR_clear_error();
  if (!private_key) {
    if (source.asked && settings.key_password.empty()) {
      return Fault(key, settings.key_file,
                   "the key is encrypted and " + settings.Key("tls_key_password") + " is not set");
    }
    if (source.asked) {
      return Status::Error(settings.Key("tls_key_password") + ": does not open the key in " +
                           settings.key_file);
    }
    return Fault(key, settings.key_file, "no PEM private key in the file");
  }
  if (X509_check_private_key(leaf, private_key.get()) != 1) {
    ERR_clear_error();
    return Fault(key, settings.key_file,
                 "the key does not match the certificate in " + settings.cert_file);
  }
  if (SSL_CTX_use_PrivateKey(context, private_key.get()) != 1) {
    return Fault(key, settings.key_file, TakeOpenSslError("key refused"));
  }
  return Status();
}

Status UseClientCa(SSL_CTX* context, const TlsSettings& settings) {
  const std::string key = settings.Key("client_ca_file");
  Result<std::string> content = ReadPem(key, settings.client_ca_file);
  if (!content.ok()) return content.status();
  std::vector<UniqueX509> authorities = ReadCertificates(content.value());
  if (authorities.empty()) {
    return Fault(key, settings.client_ca_file, "no PEM certificate in the file");
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const UniqueX509& authority : authorities) {
    // The names tell clients which certificate to present.
    if (X509_STORE_add_cert(store, authority.get()) != 1 ||
        SSL_CTX_add_client_CA(context, authority.get()) != 1) {
      return Fault(key, settings.client_ca_file, TakeOpenSslError("CA certificate refused"));
    }
  }
  // Each certificate of the file is a trust anchor, an intermediate CA as
  // much as a root: a client chains to "one of them" when its chain reaches
  // any, and the operator who names an intermediate trusts what it signed,
  // not everything its root signed.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return Status();
}

}  // namespace

Result<ServerContext> MakeServerContext(const TlsSettings& settings) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* handle = context->native_handle();
  ConfigureProtocol(handle);
  X509* leaf = nullptr;
  Result<CertificateSummary> certificate = UseCertificateChain(handle, settings, leaf);
  if (!certificate.ok()) return certificate.status();
  if (Status key = UsePrivateKey(handle, settings, leaf); !key.ok()) return key;
  if (!settings.client_ca_file.empty()) {
    if (Status ca = UseClientCa(handle, settings); !ca.ok()) return ca;
  }
  return ServerContext{std::move(context), std::move(certificate.value())};
}

}  // namespace riskd::tls
