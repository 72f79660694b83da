// Every key of config.yaml riskd reads: its name, the shape of value it
// takes and its one-line meaning. The one list of keys: --help prints the
// meanings, the start-up checks find unknown keys and single values in it,
// and a test holds docs/configuration.md to it.
//
// A key that takes one value is read with settingText; a list or a mapping
// in its place ends start-up (config.h, CheckSettings) rather than being
// read as absent: a database_url given as a list would otherwise run on a
// local file unnoticed. A key that takes a list is read with settingList.
#pragma once

#include <string_view>

namespace riskd::config {

enum class SettingShape { kOneValue, kList };

struct SettingKey {
  std::string_view name;
  SettingShape shape;
  // One line of --help; empty for a key another key's line speaks for.
  std::string_view meaning;
};

inline constexpr SettingKey kSettingKeys[] = {
    {"kafka_endpoint", SettingShape::kOneValue,
     "the Kafka brokers: host or host[:port],... (required)"},
    {"kafka_port", SettingShape::kOneValue, "the brokers' TLS port (required)"},
    {"ssl_key_password", SettingShape::kOneValue, "pass phrase of /certs/client.key (required)"},
    {"log_level", SettingShape::kOneValue,
     "debug, info, warn(ing), error or fatal; else info (required)"},
    {"http_address", SettingShape::kOneValue,
     ":PORT, HOST:PORT or [V6]:PORT to listen on; default :8080"},
    {"database_url", SettingShape::kOneValue, "libpq URI of a shared store; default data/local.db"},
    {"ops_address", SettingShape::kOneValue,
     "where /metrics, /healthz and /readyz answer; default none"},
    {"ready_max_lag", SettingShape::kOneValue,
     "most events behind for /readyz to be 200; default 1000"},
    {"sqlite_journal_mode", SettingShape::kOneValue, "delete (default) or wal, for data/local.db"},
    {"ingest_priority", SettingShape::kOneValue,
     "low (default) or idle: ingest on spare CPU only"},
    {"replica", SettingShape::kOneValue,
     "true: read every partition outside the group, answer every user; default false"},
    {"shutdown_drain", SettingShape::kOneValue,
     "seconds served with /readyz 503 after SIGTERM; default 0"},
    {"http_tls_cert_file", SettingShape::kOneValue,
     "PEM certificate, then chain: HTTPS on http_address"},
    {"http_tls_key_file", SettingShape::kOneValue, "PEM private key of http_tls_cert_file"},
    {"http_tls_key_password", SettingShape::kOneValue,
     "pass phrase of an encrypted http_tls_key_file"},
    // The list keys ride on the CA files' lines: only single-value keys
    // have lines of their own.
    {"http_client_ca_file", SettingShape::kOneValue,
     "client CAs (PEM); http_client_names: names allowed"},
    {"http_client_names", SettingShape::kList, ""},
    {"ops_tls_cert_file", SettingShape::kOneValue, "as http_tls_cert_file, for ops_address"},
    {"ops_tls_key_file", SettingShape::kOneValue, "as http_tls_key_file, for ops_address"},
    {"ops_tls_key_password", SettingShape::kOneValue,
     "as http_tls_key_password, for ops_address"},
    {"ops_client_ca_file", SettingShape::kOneValue,
     "as http_client_ca_file; ops_client_names likewise"},
    {"ops_client_names", SettingShape::kList, ""},
};

}  // namespace riskd::config
