#include "internal/cli/help_text.h"

#include <algorithm>
#include <string>

#include "internal/service/shutdown.h"

namespace riskd::cli {
namespace {

constexpr KeyHelp kConfigKeys[] = {
    {"kafka_endpoint", "host of the Kafka broker (required)"},
    {"kafka_port", "the broker's TLS port (required)"},
    {"ssl_key_password", "pass phrase of /certs/client.key (required)"},
    {"log_level", "debug, info, warn, error or fatal; else info (required)"},
    {"http_address", ":PORT, HOST:PORT or [V6]:PORT to listen on; default :8080"},
    {"database_url", "libpq URI of a shared store; default data/local.db"},
    {"ops_address", "where /metrics, /healthz and /readyz answer; default none"},
    {"ready_max_lag", "most events behind for /readyz to be 200; default 1000"},
    {"sqlite_journal_mode", "delete (default) or wal, for data/local.db"},
    {"ingest_priority", "low (default) or idle: ingest on spare CPU only"},
    {"http_tls_cert_file", "PEM certificate, then chain: HTTPS on http_address"},
    {"http_tls_key_file", "PEM private key of http_tls_cert_file"},
    {"http_tls_key_password", "pass phrase of an encrypted http_tls_key_file"},
    // The list keys ride on the CA files' lines: only single-value keys
    // have lines of their own.
    {"http_client_ca_file", "client CAs (PEM); http_client_names: names allowed"},
    {"ops_tls_cert_file", "as http_tls_cert_file, for ops_address"},
    {"ops_tls_key_file", "as http_tls_key_file, for ops_address"},
    {"ops_tls_key_password", "as http_tls_key_password, for ops_address"},
    {"ops_client_ca_file", "as http_client_ca_file; ops_client_names likewise"},
};

constexpr std::string_view kIntroduction =
    "Usage: riskd [--help | --version]\n"
    "\n"
    "riskd keeps the latest risk level of every user heard on the Kafka topic\n"
    "ENTITY_RISK_LEVEL (consumer group kafka_scanner_clients, TLS with a client\n"
    "certificate) and answers GET /risk/score/{user_id} on port 8080.\n"
    "\n"
    "Starting it:\n"
    "  Run riskd with no arguments in its working directory, which holds\n"
    "  config/config.yaml and data/. When config/config.yaml is missing it is\n"
    "  downloaded from the address in the environment variable CONFIG_URL.\n"
    "  The store is data/local.db unless database_url names a shared one;\n"
    "  records go to events.log there and to standard output. The Kafka\n"
    "  client certificate is read from /certs/client-ca.cer, /certs/client.cer\n"
    "  and /certs/client.key.\n"
    "\n"
    "Configuration keys (config/config.yaml):\n";

constexpr std::string_view kOptions =
    "\n"
    "Options:\n"
    "  -h, --help     this text\n"
    "  -V, --version  riskd's version and those of the libraries it runs with\n";

std::string Signals() {
  return "\n"
         "Signals:\n"
         "  SIGTERM, SIGINT  stop within " +
         std::to_string(service::kShutdownLimit.count()) +
         " s: apply what was read, commit its offsets,\n"
         "                   leave the consumer group, answer the requests read\n"
         "  SIGHUP           reopen events.log (after log rotation) and read the TLS\n"
         "                   files again (new connections get the new ones)\n";
}

constexpr std::string_view kExitStatuses =
    "\n"
    "Exit statuses:\n"
    "  0  stopped by SIGTERM or SIGINT with every event read applied and committed\n"
    "  1  the HTTP server stopped (a port in use; an address, ready_max_lag,\n"
    "     sqlite_journal_mode or ingest_priority that cannot be used; TLS keys or\n"
    "     files that cannot be used; a key holding a list or a mapping), or a\n"
    "     shutdown step that did not finish in time; the reason is the last log\n"
    "     record\n"
    "  2  start-up failed (configuration, log file, Kafka consumer), a task failed,\n"
    "     or an argument riskd does not take; the reason is on standard error\n";

}  // namespace

std::span<const KeyHelp> ConfigKeys() { return kConfigKeys; }

std::string HelpText() {
  std::string text(kIntroduction);
  size_t width = 0;
  for (const KeyHelp& key : kConfigKeys) width = std::max(width, key.key.size());
  for (const KeyHelp& key : kConfigKeys) {
    text += "  ";
    text += key.key;
    text.append(width + 2 - key.key.size(), ' ');
    text += key.meaning;
    text += '\n';
  }
  text += Signals();
  text += kExitStatuses;
  text += kOptions;
  return text;
}

}  // namespace riskd::cli
