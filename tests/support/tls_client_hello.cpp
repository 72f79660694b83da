#include "tests/support/tls_client_hello.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>

#include "internal/tls/openssl_handles.h"

namespace riskd::testing {

std::string TlsClientHello() {
  const tls::UniqueSslContext context(SSL_CTX_new(TLS_client_method()));
  if (!context) return "";
  const tls::UniqueSsl ssl(SSL_new(context.get()));
  if (!ssl) return "";
  // Memory in both directions: the ClientHello is written to `out` and the
  // handshake stops, waiting for an answer that never comes.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the SSL owns both from here
  SSL_set_connect_state(ssl.get());
  SSL_do_handshake(ssl.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : "";
}

}  // namespace riskd::testing
