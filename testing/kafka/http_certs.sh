#!/usr/bin/env bash
# Makes the certificates the tests of riskd's HTTPS listeners use, signed by
# the test CA certs.sh made, and installs them in $INSTALL_DIR/http (the
# list and the names: tests/support/test_tls.h). Idempotent: when the
# cached files still belong to the current CA and stay valid for a day,
# and match what is installed, nothing changes.
set -euo pipefail
source "$(dirname "$0")/common.sh"

TLS_HEADER=$ROOT/tests/support/test_tls.h
tls_value() { header_value_in "$TLS_HEADER" "$1"; }
HTTP_DIR=$CERT_DIR/http
HTTP_INSTALL_DIR=$(tls_value kTlsDir)
PASSPHRASE=$(tls_value kServerKeyPassphrase)
ALLOWED=$(tls_value kAllowedClientName)
ALLOWED_CN=$(tls_value kAllowedCnClientName)
STRANGER=$(tls_value kStrangerClientName)

CERTS=(server server-b reader reader-cn stranger expired other-ca-reader intermediate-reader
       nul-dns-reader)
FILES=(ca.cer other-ca.cer server.enc.key intermediate-ca.cer intermediate-reader-chain.cer)
for name in "${CERTS[@]}"; do FILES+=("$name.cer" "$name.key"); done

sudo_if_needed() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

cached_files_sound() {
  local f
  for f in "${FILES[@]}" other-ca.key; do [[ -s $HTTP_DIR/$f ]] || return 1; done
  cmp -s "$CERT_DIR/ca.cer" "$HTTP_DIR/ca.cer" || return 1
  for f in server server-b reader reader-cn stranger; do
    openssl verify -CAfile "$HTTP_DIR/ca.cer" "$HTTP_DIR/$f.cer" >/dev/null 2>&1 || return 1
    openssl x509 -checkend 86400 -noout -in "$HTTP_DIR/$f.cer" >/dev/null || return 1
  done
  openssl x509 -checkend 86400 -noout -in "$HTTP_DIR/other-ca-reader.cer" >/dev/null || return 1
  openssl pkey -in "$HTTP_DIR/server.enc.key" -passin "pass:$PASSPHRASE" -noout 2>/dev/null || return 1
}

installed_files_match() {
  local f
  for f in "${FILES[@]}"; do cmp -s "$HTTP_DIR/$f" "$HTTP_INSTALL_DIR/$f" || return 1; done
}

new_key() {  # file: an unencrypted ECDSA P-256 key
  openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"
}

# name subject extensions ca_base: name.key and name.cer, signed by ca_base.cer
issue() {
  new_key "$1.key"
  openssl req -new -sha256 -subj "$2" -key "$1.key" -out "$1.csr"
  printf '%s\n' "$3" >"$1.ext"
  openssl x509 -req -sha256 -days 3650 -in "$1.csr" -CA "$4.cer" -CAkey "$4.key" \
    -CAserial "$4.srl" -CAcreateserial -extfile "$1.ext" -out "$1.cer" 2>/dev/null
}

# A certificate whose validity ended in 2020: x509 -req cannot date one in
# the past, the ca command can.
issue_expired() {  # name subject extensions
  new_key "$1.key"
  openssl req -new -sha256 -subj "$2" -key "$1.key" -out "$1.csr"
  mkdir -p ca-db
  : >ca-db/index.txt
  printf '%s\n' "[ca]" "default_ca=test" "[test]" "database=ca-db/index.txt" \
    "new_certs_dir=ca-db" "serial=ca-db/serial" "default_md=sha256" "policy=any" \
    "unique_subject=no" "[any]" "commonName=optional" >ca.cnf
  printf '%s\n' "$3" >"$1.ext"
  openssl rand -hex 8 >ca-db/serial
  openssl ca -batch -config ca.cnf -cert ca.cer -keyfile ca.key -notext \
    -startdate 20200101000000Z -enddate 20200201000000Z -extfile "$1.ext" \
    -in "$1.csr" -out "$1.cer" 2>/dev/null
}

# The bytes of a text as hex.
hex_of() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# A subjectAltName extension line holding one DNS name whose bytes are the
# hex $1 (any byte, NUL included, which the openssl command would refuse in
# a DNS: entry). Names under 126 bytes.
dns_name_der() {  # hex
  local length=$((${#1} / 2))
  printf 'subjectAltName=DER:30%02x82%02x%s\n' $((length + 2)) "$length" "$1"
}

make_all() {
  local work
  work=$(mktemp -d)
  trap 'cd "$ROOT"; rm -rf "$work"' RETURN
  cd "$work"
  cp "$CERT_DIR/ca.cer" "$CERT_DIR/ca.key" .

  local server_ext client_ext
  server_ext=$(printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "extendedKeyUsage=serverAuth")
  client_ext="extendedKeyUsage=clientAuth"
  issue server "/CN=localhost" "$server_ext" ca
  issue server-b "/CN=localhost" "$server_ext" ca
  openssl pkey -in server.key -aes-256-cbc -passout "pass:$PASSPHRASE" -out server.enc.key
  issue reader "/CN=reader-cn-not-used" "$(printf '%s\n' "subjectAltName=DNS:$ALLOWED" "$client_ext")" ca
  issue reader-cn "/CN=$ALLOWED_CN" "$client_ext" ca
  issue stranger "/CN=$ALLOWED_CN" "$(printf '%s\n' "subjectAltName=DNS:$STRANGER" "$client_ext")" ca
  issue_expired expired "/CN=$ALLOWED" "$(printf '%s\n' "subjectAltName=DNS:$ALLOWED" "$client_ext")"

  new_key other-ca.key
  openssl req -x509 -new -sha256 -days 3650 -subj "/CN=riskd other test CA" -key other-ca.key \
    -out other-ca.cer
  issue other-ca-reader "/CN=$ALLOWED" "$(printf '%s\n' "subjectAltName=DNS:$ALLOWED" "$client_ext")" other-ca

  # An intermediate CA the test CA signed, and a client it signed; the chain
  # file is what the client sends: its certificate, then the intermediate.
  issue intermediate-ca "/CN=riskd intermediate test CA" \
    "$(printf '%s\n' "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign")" ca
  issue intermediate-reader "/CN=$ALLOWED" \
    "$(printf '%s\n' "subjectAltName=DNS:$ALLOWED" "$client_ext")" intermediate-ca
  cat intermediate-reader.cer intermediate-ca.cer >intermediate-reader-chain.cer
  # The allowed DNS name with a NUL byte and more after it, and an allowed CN.
  issue nul-dns-reader "/CN=$ALLOWED_CN" \
    "$(printf '%s\n' "$(dns_name_der "$(hex_of "$ALLOWED")00$(hex_of .evil)")" "$client_ext")" ca

  mkdir -p "$HTTP_DIR"
  chmod 700 "$HTTP_DIR"
  cp "${FILES[@]}" other-ca.key "$HTTP_DIR/"
  echo "made the HTTPS test certificates in $HTTP_DIR" >&2
}

install_files() {
  local owner f
  owner=$(id -u)
  sudo_if_needed install -d -m 0755 "$HTTP_INSTALL_DIR"
  for f in "${FILES[@]}"; do
    if [[ $f == *.key ]]; then
      sudo_if_needed install -m 0600 -o "$owner" "$HTTP_DIR/$f" "$HTTP_INSTALL_DIR/$f"
    else
      sudo_if_needed install -m 0644 "$HTTP_DIR/$f" "$HTTP_INSTALL_DIR/$f"
    fi
  done
  echo "installed the HTTPS test certificates in $HTTP_INSTALL_DIR" >&2
}

cached_files_sound || make_all
installed_files_match || install_files
