#include "tests/support/riskd_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/files.h"
#include "tests/support/test_broker.h"

namespace riskd::testing {

std::string RiskdProcess::DefaultConfig(const std::string& log_level) {
  return std::string("kafka_endpoint: \"") + kBrokerHost + "\"\n" +
         "kafka_port: " + std::to_string(kBrokerSslPort) + "\n" + "ssl_key_password: \"" +
         kClientKeyPassphrase + "\"\n" + "log_level: \"" + log_level + "\"\n";
}

RiskdProcess::RiskdProcess(const Options& options) : options_(options) {
  if (options_.write_config) {
    ::mkdir((dir_ / "config").c_str(), 0755);
    WriteFile(dir_ / "config/config.yaml",
              options_.config_yaml.empty() ? DefaultConfig() : options_.config_yaml);
  }
  if (options_.make_data_dir) ::mkdir((dir_ / "data").c_str(), 0755);
  if (options_.start) Start();
}

void RiskdProcess::Start() {
  ProcessOptions p;
  p.argv = {RiskdBinary()};
  p.cwd = dir_.path();
  p.set_env = options_.set_env;
  p.unset_env = {"CONFIG_URL"};
  p.open_file_limit = options_.open_file_limit;
  p.stdout_fd = options_.stdout_fd;
  process_ = std::make_unique<Subprocess>(p);
}

bool PortAcceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool RiskdProcess::WaitForHttp(std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] { return process_->Running() && PortAcceptsConnections(options_.http_port); }, timeout);
}

std::string RiskdProcess::EventsLog() const { return ReadFile(dir_ / "events.log"); }

std::string RiskdProcess::EventsLogFrom(size_t offset) const {
  std::ifstream in(dir_ / "events.log", std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool RiskdProcess::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return EventsLog().find(needle) != std::string::npos; }, timeout);
}

bool RiskdProcess::WaitForQuietLog(std::chrono::milliseconds timeout) const {
  // The file's size, not its text: the log of a long ingest runs to tens
  // of megabytes, too much to read every 20 ms.
  const auto log_size = [&] {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(Path("events.log"), error);
    return error ? uintmax_t{0} : size;
  };
  uintmax_t last_size = log_size();
  auto changed = std::chrono::steady_clock::now();
  return WaitUntil(
      [&] {
        const uintmax_t size = log_size();
        if (size != last_size) {
          last_size = size;
          changed = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - changed >= std::chrono::seconds(3);
      },
      timeout);
}

std::string Diagnostics(RiskdProcess& riskd) {
  const std::string log = riskd.EventsLog();
  const std::string err = riskd.process().Stderr();
  return "\n" + riskd.dir() + " events.log (last 4000 bytes):\n" +
         log.substr(log.size() > 4000 ? log.size() - 4000 : 0) + "\nstderr (last 2000 bytes):\n" +
         err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
}

}  // namespace riskd::testing
