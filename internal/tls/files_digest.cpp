/*
 * Hashes three files in a fixed order into one SHA-256, each as its byte count, a colon and its
 * bytes. FilesDigest gives up with an empty string at the first step that fails.
 */
#include "internal/tls/files_digest.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>

#include "internal/tls/openssl_handles.h"

namespace riskd::tls {
namespace {

bool AddFile(EVP_MD_CTX* digest, const std::string& path) {
  std::string bytes;
  if (!path.empty()) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) return false;
  }
  // Files "ab" and "c" go in as 2:ab1:c, but "a" and "bc" as 1:a2:bc; an empty path adds just 0:.
  const std::string length = std::to_string(bytes.size()) + ":";
  return EVP_DigestUpdate(digest, length.data(), length.size()) == 1 &&
         EVP_DigestUpdate(digest, bytes.data(), bytes.size()) == 1;
}

}  // namespace

std::string FilesDigest(const TlsSettings& settings) {
  UniqueMdContext digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return "";
  for (const std::string* path :
       {&settings.cert_file, &settings.key_file, &settings.client_ca_file}) {
    if (!AddFile(digest.get(), *path)) return "";
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), out, &length) != 1) return "";
  // These are raw bytes that may include zeros, so the length is passed.
  return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace riskd::tls
