/*
 * Joins the build's own constants with what each C library reports at run time into one line.
 */
#include "internal/cli/version_text.h"

#include <libpq-fe.h>
#include <librdkafka/rdkafka.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <string>

#include "internal/cli/build_info.h"

namespace riskd::cli {
namespace {

// libpq packs its version as major * 10000 + minor (since PostgreSQL 10).
std::string LibpqVersion() {
  // For example, 150010 gives 15 and 10, shown as 15.10.
  const int packed = PQlibVersion();
  return std::to_string(packed / 10000) + "." + std::to_string(packed % 10000);
}

}  // namespace

std::string VersionLine() {
  std::string line = "riskd ";
  line += kVersion;
  line += " (";
  // A build without a commit drops the hash and its comma, so the parenthesis opens directly with
  // "built".
  if (kGitCommit[0] != '\0') {
    line += kGitCommit;
    line += ", ";
  }
  line += "built ";
  line += kBuildDate;
  line += ") librdkafka ";
  line += rd_kafka_version_str();
  line += ", SQLite ";
  line += sqlite3_libversion();
  line += ", libpq ";
  line += LibpqVersion();
  line += ", OpenSSL ";
  line += OpenSSL_version(OPENSSL_VERSION_STRING);
  return line;
}

}  // namespace riskd::cli
