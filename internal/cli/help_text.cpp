/*
 * Puts the help text together from fixed blocks and two parts worked out at run time: the table of
 * configuration keys and the shutdown limit in the signals section. The blocks are joined as they
 * are, so the blank lines between sections come from each block's own leading newline. Parts of
 * the result are checked by tests against the key table and docs/operating.md, so a change of
 * wording or layout here can call for one there.
 */
#include "internal/cli/help_text.h"

#include <algorithm>
#include <string>

#include "internal/config/setting_keys.h"
#include "internal/service/shutdown.h"

namespace riskd::cli {
namespace {

// Must end with the heading's newline: the key lines are appended straight after it, and the test
// looks for each one behind a line break.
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
         "  SIGTERM, SIGINT  after shutdown_drain seconds of serving with /readyz 503,\n"
         "                   stop within " +
         std::to_string(service::kShutdownLimit.count()) +
         " s: apply what was read, commit its offsets,\n"
         "                   leave the consumer group, answer the requests read\n"
         "  SIGHUP           reopen events.log (after log rotation) and read the TLS\n"
         "                   files again (new connections get the new ones)\n";
}

// docs/operating.md quotes this block word for word. The test cuts it from the heading to the next
// blank line, so it can hold no blank line itself, and the newline that opens kOptions is what
// ends it.
constexpr std::string_view kExitStatuses =
    "\n"
    "Exit statuses:\n"
    "  0  stopped by SIGTERM or SIGINT with every event read applied and committed\n"
    "  1  the HTTP server stopped (a port in use; an address, ready_max_lag,\n"
    "     sqlite_journal_mode, ingest_priority, replica or shutdown_drain that\n"
    "     cannot be used; TLS keys or files that cannot be used; a key holding a\n"
    "     list or a mapping), a database_url whose pooler shares server sessions,\n"
    "     or a shutdown step that did not finish in time; the reason is the last\n"
    "     log record\n"
    "  2  start-up failed (configuration, kafka_endpoint or kafka_port missing or\n"
    "     unusable, log file, Kafka consumer), a task failed, or an argument riskd\n"
    "     does not take; the reason is on standard error\n";

}  // namespace

std::string HelpText() {
  std::string text(kIntroduction);
  // Width of the longest key that gets a line; keys without a meaning are left out so that they
  // cannot widen the column.
  size_t width = 0;
  for (const config::SettingKey& key : config::kSettingKeys) {
    if (!key.meaning.empty()) width = std::max(width, key.name.size());
  }
  for (const config::SettingKey& key : config::kSettingKeys) {
    // A key without a meaning gets no line here, but the test still wants its name somewhere in
    // the text, so another key's meaning or a fixed block has to mention it.
    if (key.meaning.empty()) continue;
    text += "  ";
    text += key.name;
    // Pads to two blanks past the longest key: with a width of 16, a key of 10 letters gets 8
    // blanks. The subtraction cannot wrap, since width is the maximum over these same keys.
    text.append(width + 2 - key.name.size(), ' ');
    text += key.meaning;
    text += '\n';
  }
  text += Signals();
  text += kExitStatuses;
  text += kOptions;
  return text;
}

}  // namespace riskd::cli
