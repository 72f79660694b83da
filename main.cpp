// riskd: keeps the latest risk level of every user heard on Kafka and
// answers GET /risk/score/{user_id} on port 8080.
//
// Start-up runs in a fixed order on the main thread; the main thread then
// becomes the message pump between the consumer and the store writer, and
// after a SIGTERM or SIGINT finishes the shutdown (internal/service).
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/cli/command_line.h"
#include "internal/config/config.h"
#include "internal/connector/bootstrap_servers.h"
#include "internal/connector/connector.h"
#include "internal/connector/read_mode.h"
#include "internal/database/database.h"
#include "internal/logs/init_logs.h"
#include "internal/logs/logger.h"
#include "internal/ops/ops.h"
#include "internal/rest/rest.h"
#include "internal/service/shutdown.h"
#include "internal/service/shutdown_drain.h"
#include "internal/threads/ingest_priority.h"
#include "internal/tls/served_tls.h"

namespace {

constexpr std::string_view kLogPackage = "main";

using riskd::logs::LogLevel;

// A failure a task does not handle ends the whole process: its text on
// standard error, then status 2. No other task is told. A task that returns
// has finished its part (the consumer, once reading has stopped).
template <typename Body>
std::thread StartTask(const char* name, Body body) {
  return std::thread([name, body]() mutable {
    try {
      body();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\ntask %s failed\n", e.what(), name);
    } catch (...) {
      std::fprintf(stderr, "unknown failure\ntask %s failed\n", name);
    }
    std::_Exit(2);
  });
}

// Connections, the store's files and Kafka's sockets share one descriptor
// limit; the soft one is often far below what the system allows. Returns the
// limit in force.
rlim_t raiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur < files.rlim_max) {
    const rlim_t before = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return before;
  }
  return files.rlim_cur;
}

// Room for a few dozen events between the consumer and the pump. With room
// for one, every event woke the pump and the pump's next take slept: a
// context switch on each side per event, which cost more than the pump's
// own work and held the ingest to about two thirds of what the broker
// delivers (bench: ./dev bench sqlite, CPU by thread). With room for a
// batch the pump takes in one wake-up what came while it slept. Still a
// bound: a slow store writer holds the pump, and the pump the consumer.
constexpr size_t kIntakeCapacity = 64;
// 64 events of most of a megabyte each would be a lot to hold twice over
// (the queue, and what the pump took from it while it waits for the store
// writer's queue): with the writer's queue and group this keeps the events
// held between Kafka and the store within 64 MiB, whatever their size.
constexpr size_t kIntakeBytes = size_t{4} << 20;
// After a small batch the pump pauses briefly before its next take, so that
// the next one is larger. Taking whatever was there at once, it woke for
// every few events under load, and each wake-up cost a context switch on
// both sides (the consumer's notify and the pump's sleep): 0.24 switches and
// 1.3 us of the pump's CPU per event, 0.22 and 2.2 us of the consumer's.
// Pausing, a sleep that burns no CPU, it takes about 20 events per wake-up
// at full speed: 0.02 switches per event on each side (./dev bench sqlite,
// CPU by thread). The events of a batch are handed on before the pause, so
// an event alone is never held back; one that follows within the pause
// waits at most its length.
constexpr size_t kSmallBatch = 16;
constexpr std::chrono::microseconds kGatherPause{100};

// Hands every event read to the store writer, in order, until the consumer
// says reading has stopped (a shutdown). Its record of each event is kept
// (Logger::Defer) rather than written at once, since two writes per event
// were most of the pump's cost at info: it leaves with the next record
// anyone writes, at the latest the store writer's record of the same event.
void runPump(riskd::connector::IntakeQueue& intake) {
  std::vector<std::optional<riskd::structs::Message>> taken;
  for (;;) {
    intake.TakeUpTo(kIntakeCapacity, taken);
    for (std::optional<riskd::structs::Message>& message : taken) {
      if (!message) {
        riskd::logs::ServiceLogger().FlushDeferred();
        return;
      }
      LOG_DEFERRED(LogLevel::kInfo, "Message received: ", *message);
      riskd::database::InsertRiskLevel(std::move(*message));
    }
    if (taken.size() < kSmallBatch) std::this_thread::sleep_for(kGatherPause);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: --version and --help answer without reading a
  // configuration or touching the working directory. SIGPIPE still has its
  // default here, so `riskd --help | head` ends quietly.
  if (const std::optional<int> status = riskd::cli::HandleArguments(argc, argv)) return *status;
  // A write to a socket or pipe whose reader is gone then fails with EPIPE
  // where it is made, instead of ending the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  const rlim_t open_file_limit = raiseOpenFileLimit();
  riskd::config::InitConfig();
  riskd::logs::InitLogs();
  riskd::config::CheckSettings();
  // Brokers riskd cannot name end start-up here, before the store is
  // touched, rather than as a consumer retrying port 0 for ever.
  (void)riskd::connector::ConfiguredBootstrapServers();
  LOG_MESSAGE(LogLevel::kInfo, "Open file limit: ", open_file_limit, ".");
  // Before any ingest thread starts, and before the store is touched.
  const riskd::Result<riskd::IngestPriority> ingest_priority =
      riskd::ParseIngestPriority(riskd::config::settingText("ingest_priority"));
  if (!ingest_priority.ok()) LOG_FATAL(ingest_priority.status());
  riskd::SetIngestPriority(ingest_priority.value());
  const riskd::Result<riskd::connector::ReadMode> read_mode = riskd::connector::ParseReadMode(
      riskd::config::settingText("replica"), !riskd::config::settingText("database_url").empty());
  if (!read_mode.ok()) LOG_FATAL(read_mode.status());
  riskd::connector::SetReadMode(read_mode.value());
  // Before the store is touched: bad TLS files end start-up at once.
  riskd::tls::ServedTls& tls = riskd::tls::ServedTls::Load();
  const riskd::Result<std::chrono::seconds> drain =
      riskd::service::ParseShutdownDrain(riskd::config::settingText("shutdown_drain"));
  if (!drain.ok()) LOG_FATAL(drain.status());
  riskd::service::HandleSignals([&tls] { tls.Reload(); }, drain.value());
  tls.StartExpiryWatch();
  riskd::database::ConnectDatabase();
  riskd::database::StartWriter({.done = riskd::connector::EventsDone,
                                .given_up = riskd::connector::EventsGivenUp,
                                .still_assigned = riskd::connector::StillAssigned});

  const riskd::rest::ExtraServer* ops = riskd::ops::Start(tls);  // null without ops_address

  riskd::connector::IntakeQueue intake(kIntakeCapacity, kIntakeBytes, &riskd::structs::HeldBytes);
  StartTask("consumer", [&intake] {
    riskd::connector::Read(intake, riskd::database::Positions());
  }).detach();
  StartTask("http server", [ops, &tls] { riskd::rest::Start(ops, tls.http()); }).detach();

  // The HTTP threads are started: from here on the main thread is the pump,
  // part of the ingest, and yields to them.
  riskd::LowerThisThreadForIngest();
  try {
    runPump(intake);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\ntask main failed\n", e.what());
    std::_Exit(2);
  }
  riskd::service::FinishShutdown();
}
