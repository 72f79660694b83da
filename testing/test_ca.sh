# The tests' throwaway CA (testing/kafka/certs.sh makes it and caches it in
# $CERT_DIR) and the server certificates it signs for every test server
# that speaks TLS.
# shellcheck shell=bash

CACHE=${RISKD_CACHE:-$HOME/.cache/riskd}
CERT_DIR=$CACHE/certs  # ca.cer, ca.key, and the broker's and client's files

# Clients reach the test servers by IP or as localhost and check the name
# against the certificate, hence both entries. The key is unencrypted
# PKCS#8: the servers start unattended, and Java reads PEM keys only in
# that form.
issue_server_cert() {  # ca_dir key cer: a new key and its certificate, signed by the CA in ca_dir
  local work
  work=$(mktemp -d)
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    "extendedKeyUsage=serverAuth" >"$work/server.ext"
  openssl x509 -req -sha256 -days 3650 -in "$work/server.csr" \
    -CA "$1/ca.cer" -CAkey "$1/ca.key" \
    -CAserial "$work/ca.srl" -CAcreateserial -extfile "$work/server.ext" \
    -out "$work/server.cer" 2>/dev/null
  cp "$work/server.key" "$2"
  cp "$work/server.cer" "$3"
  rm -rf "$work"
}

# True when `cer` is signed by the test CA as it is now, stays valid for
# another day, and `key` is its key.
server_cert_sound() {  # key cer
  [[ -s $1 && -s $2 ]] || return 1
  openssl verify -CAfile "$CERT_DIR/ca.cer" "$2" >/dev/null 2>&1 || return 1
  openssl x509 -checkend 86400 -noout -in "$2" >/dev/null || return 1
  [[ $(openssl x509 -noout -pubkey -in "$2") == $(openssl pkey -pubout -in "$1" 2>/dev/null) ]]
}
