// RiskdProcess: the real riskd binary in a fresh working directory with
// config/config.yaml, data/ and its own events.log, for whole-process tests.
//
//   RiskdProcess riskd(RiskdProcess::Options{});   // kafka at the test broker
//   ASSERT_TRUE(riskd.WaitForHttp());
//   riskd.LogRecords();   // events.log, one JSON object per line
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace riskd::testing {

class RiskdProcess {
 public:
  struct Options {
    // The whole config.yaml; empty: DefaultConfig(). Set write_config false
    // to start without one.
    std::string config_yaml;
    bool write_config = true;
    bool make_data_dir = true;
    std::vector<std::pair<std::string, std::string>> set_env;
    bool start = true;  // false: prepare the directory only, call Start() later
    std::optional<DescriptorLimit> open_file_limit;  // as in ProcessOptions
    int stdout_fd = -1;                              // as in ProcessOptions
    // The port WaitForHttp waits for: the one an http_address in
    // config_yaml names, else riskd's default.
    int http_port = 8080;
  };

  // A config for the test broker's TLS listener at the given log level.
  static std::string DefaultConfig(const std::string& log_level = "info");

  explicit RiskdProcess(const Options& options);
  RiskdProcess() : RiskdProcess(Options{}) {}

  void Start();
  // Waits until Options.http_port accepts a connection (and riskd still runs).
  bool WaitForHttp(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Subprocess& process() { return *process_; }
  const std::string& dir() const { return dir_.path(); }
  std::string Path(const std::string& name) const { return dir_ / name; }

  std::string EventsLog() const;
  // events.log from byte `offset` on: a test that waits in a long log
  // reads only what came after a point it noted (EventsLog().size()).
  std::string EventsLogFrom(size_t offset) const;
  // True once some line of events.log contains `needle`.
  bool WaitForLog(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // True once events.log has not grown for three seconds. The consumer
  // group outlives each riskd: a new one first reads again what the last
  // one finished after its last commit, and tests that must meet only their
  // own events wait for that to pass.
  bool WaitForQuietLog(std::chrono::milliseconds timeout = std::chrono::seconds(180)) const;

 private:
  TempDir dir_;
  Options options_;
  std::unique_ptr<Subprocess> process_;
};

// What a failing test shows of `riskd`: its directory, the end of its
// events.log and of its standard error.
std::string Diagnostics(RiskdProcess& riskd);

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAcceptsConnections(int port);

}  // namespace riskd::testing
