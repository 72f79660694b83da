#!/usr/bin/env bash
# Makes a throwaway CA, a broker certificate for 127.0.0.1 and localhost, and
# a client certificate whose key is encrypted with the test pass phrase, and
# installs the client files where riskd reads them:
#   /certs/client-ca.cer  the CA that signed the broker
#   /certs/client.cer     the client certificate
#   /certs/client.key     its key, PKCS#8, encrypted
# and then has http_certs.sh make the HTTPS listeners' test certificates.
# Idempotent: when the cached files still belong together and match what is
# installed, nothing changes. Otherwise everything is made anew.
set -euo pipefail
source "$(dirname "$0")/common.sh"

sudo_if_needed() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

cached_files_sound() {
  local f
  for f in ca.cer ca.key broker.cer broker.key broker-keystore.pem client.cer client.key; do
    [[ -s $CERT_DIR/$f ]] || return 1
  done
  openssl verify -CAfile "$CERT_DIR/ca.cer" "$CERT_DIR/broker.cer" "$CERT_DIR/client.cer" >/dev/null 2>&1 || return 1
  # Still valid for a day, and the key still opens with the pass phrase the
  # tests use (it may have changed in test_broker.h).
  openssl x509 -checkend 86400 -noout -in "$CERT_DIR/broker.cer" >/dev/null || return 1
  openssl x509 -checkend 86400 -noout -in "$CERT_DIR/client.cer" >/dev/null || return 1
  openssl pkey -in "$CERT_DIR/client.key" -passin "pass:$CLIENT_KEY_PASSPHRASE" -noout 2>/dev/null || return 1
}

installed_files_match() {
  cmp -s "$CERT_DIR/ca.cer" "$INSTALL_DIR/client-ca.cer" &&
    cmp -s "$CERT_DIR/client.cer" "$INSTALL_DIR/client.cer" &&
    cmp -s "$CERT_DIR/client.key" "$INSTALL_DIR/client.key"
}

make_all() {
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  cd "$work"

  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -subj "/CN=riskd test CA" -keyout ca.key -out ca.cer 2>/dev/null

  # The broker reads its key store as PEM: key, certificate, CA.
  issue_server_cert . broker.key broker.cer
  cat broker.key broker.cer ca.cer >broker-keystore.pem

  # The client's key is encrypted (PKCS#8, PBES2): riskd opens it with
  # ssl_key_password.
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
    -aes-256-cbc -pass "pass:$CLIENT_KEY_PASSPHRASE" -out client.key
  openssl req -new -sha256 -subj "/CN=kafka_scanner_client_1" -key client.key \
    -passin "pass:$CLIENT_KEY_PASSPHRASE" -out client.csr
  printf '%s\n' "extendedKeyUsage=clientAuth" >client.ext
  openssl x509 -req -sha256 -days 3650 -in client.csr -CA ca.cer -CAkey ca.key \
    -CAcreateserial -extfile client.ext -out client.cer 2>/dev/null

  mkdir -p "$CERT_DIR"
  chmod 700 "$CERT_DIR"
  cp ca.cer ca.key broker.cer broker.key broker-keystore.pem client.cer client.key "$CERT_DIR/"
  echo "made a new test CA, broker and client certificate in $CERT_DIR" >&2
}

install_client_files() {
  local owner
  owner=$(id -u)
  sudo_if_needed install -d -m 0755 "$INSTALL_DIR"
  sudo_if_needed install -m 0644 "$CERT_DIR/ca.cer" "$INSTALL_DIR/client-ca.cer"
  sudo_if_needed install -m 0644 "$CERT_DIR/client.cer" "$INSTALL_DIR/client.cer"
  sudo_if_needed install -m 0600 -o "$owner" "$CERT_DIR/client.key" "$INSTALL_DIR/client.key"
  echo "installed the client certificate in $INSTALL_DIR" >&2
}

cached_files_sound || make_all
installed_files_match || install_client_files
# The HTTPS listeners' test certificates, signed by the same CA.
cd "$ROOT" && "$KAFKA_DIR/http_certs.sh"
