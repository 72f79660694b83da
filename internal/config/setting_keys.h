// The keys of config.yaml the service reads, by the shape of value each
// takes. A key that holds a list or a mapping where one value is expected
// ends start-up (config.h, CheckSettingShapes) rather than being read as
// absent: a database_url given as a list would otherwise run on a local
// file unnoticed.
//
// A key read with settingText belongs in kSingleValueKeys. A key that takes
// a list is read with an accessor of its own and is left out.
#pragma once

#include <string_view>

namespace riskd::config {

inline constexpr std::string_view kSingleValueKeys[] = {
    "kafka_endpoint",        "kafka_port",          "ssl_key_password",   "log_level",
    "http_address",          "database_url",        "ops_address",        "sqlite_journal_mode",
    "ready_max_lag",         "ingest_priority",     "http_tls_cert_file", "http_tls_key_file",
    "http_tls_key_password", "http_client_ca_file", "ops_tls_cert_file",  "ops_tls_key_file",
    "ops_tls_key_password",  "ops_client_ca_file",
};

}  // namespace riskd::config
