// commit_lock_bench: how long the writer's commits keep readers out while
// it applies groups of updates over random users, and what readers see
// meanwhile.
//
//   commit_lock_bench [working directory [users [events [readers [order [journal]]]]]]
// Defaults: 100,000 users (inserted first), then 1,000,000 events over them,
// submitted as fast as the writer takes them (full groups), with 2 reading
// threads calling FindUser on random users until the last event is
// applied. Log threshold "warn", as the e2e warn run. The order of the
// events' users: "rounds" (event k for user k % users, as the e2e producer
// writes them: a group touches few pages) or "random" (a group touches most
// of the table). The journal: "delete" (the default) or "wal", the file
// switched as riskd's start-up does with sqlite_journal_mode: wal.
//
// Per commit it records the COMMIT statement's time (SQLite's profile
// trace): taking the exclusive lock, writing the journal and the pages,
// ending the journal. A group that outgrows the writer's page cache spills
// dirty pages before its COMMIT, and takes the exclusive lock from then on:
// the spills are counted too (SQLITE_DBSTATUS_CACHE_SPILL).
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/sqlite/journal_mode.h"
#include "internal/database/sqlite/open_store_connection.h"
#include "internal/database/sqlite/read_side.h"
#include "internal/database/writer.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// Built by insertion: GCC 12 warns (-Wrestrict, wrongly) on "u" + to_string.
std::string UserId(int i) {
  std::string id = std::to_string(i);
  id.insert(id.begin(), 'u');
  return id;
}

structs::Message Event(int user, int64_t level, int64_t offset) {
  structs::Message message;
  message.UserID = UserId(user);
  message.RiskLevel = level;
  message.Timestamp = "2020-03-01T12:00:00Z";
  message.offset = offset;
  return message;
}

// Milliseconds of each COMMIT the writer's connection ran.
int TraceCommits(unsigned type, void* commits, void* stmt, void* nanoseconds) {
  if (type == SQLITE_TRACE_PROFILE &&
      std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))) == "COMMIT") {
    static_cast<std::vector<double>*>(commits)->push_back(
        static_cast<double>(*static_cast<sqlite3_int64*>(nanoseconds)) / 1e6);
  }
  return 0;
}

void Run(const std::string& dir, int users, int events, int readers, bool random_order,
         JournalMode journal) {
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/commit_lock.db";
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(path + suffix);
  }
  if (journal == JournalMode::kWal) {
    Result<Connection> start_up = OpenStoreConnection(path);
    if (!start_up.ok() || !SwitchJournalMode(start_up.value(), journal).ok()) std::abort();
  }
  Writer writer(path);
  writer.engine().CreateSchema();
  std::vector<structs::Message> inserts;
  for (int i = 0; i < users; ++i) inserts.push_back(Event(i, 0, -1));
  for (size_t at = 0; at < inserts.size(); at += Writer::kMaxGroup) {
    const size_t n = std::min(Writer::kMaxGroup, inserts.size() - at);
    writer.Apply(std::span(inserts).subspan(at, n), {});
  }
  sqlite3* db = writer.connection().Get().value()->get();
  std::vector<double> commits;
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, TraceCommits, &commits);
  int spills_before = 0;
  int ignored = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_SPILL, &spills_before, &ignored, 0);

  ReadSide reads(path);
  std::atomic<bool> ingesting{true};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(readers));
  std::vector<std::thread> reading;
  for (int r = 0; r < readers; ++r) {
    reading.emplace_back([&, r] {
      std::mt19937 random(static_cast<unsigned>(r + 1));
      std::uniform_int_distribution<int> user(0, users - 1);
      while (ingesting.load(std::memory_order_relaxed)) {
        const Clock::time_point start = Clock::now();
        if (!reads.FindUser(UserId(user(random))).ok()) std::abort();
        latencies[r].push_back(Seconds(start) * 1e3);
      }
    });
  }

  std::atomic<int64_t> applied{0};
  writer.Start({.done = [&](std::span<const structs::Message> batch) {
    applied.fetch_add(static_cast<int64_t>(batch.size()), std::memory_order_relaxed);
  }});
  std::mt19937 random(7);
  std::uniform_int_distribution<int> user(0, users - 1);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < events; ++i) {
    writer.Submit(Event(random_order ? user(random) : i % users, i % 10, i));
  }
  while (applied.load() < events) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double ingest_s = Seconds(start);
  ingesting = false;
  for (std::thread& t : reading) t.join();
  (void)writer.Finish(Clock::now() + std::chrono::seconds(10));

  int spills = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_SPILL, &spills, &ignored, 0);
  std::vector<double> all;
  for (const std::vector<double>& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::printf("ingest: %d events over %d users (%s) in %.1f s, %.0f events/s, %zu commits\n",
              events, users, random_order ? "random" : "rounds", ingest_s, events / ingest_s,
              commits.size());
  std::printf("COMMIT ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f; cache spills %d\n",
              Percentile(commits, 0.5), Percentile(commits, 0.9), Percentile(commits, 0.99),
              Percentile(commits, 1.0), spills - spills_before);
  std::printf("reads (%d threads): %.0f/s, ms p50 %.3f  p99 %.2f  max %.2f\n", readers,
              all.size() / ingest_s, Percentile(all, 0.5), Percentile(all, 0.99),
              Percentile(all, 1.0));
  // The log's largest extent: it is reused from its start once checkpointed,
  // not shrunk, so its size is how far it ever grew.
  std::error_code no_log;
  const auto log_bytes = std::filesystem::file_size(path + "-wal", no_log);
  if (!no_log) std::printf("-wal file: %.1f MiB\n", static_cast<double>(log_bytes) / (1 << 20));
}

}  // namespace
}  // namespace riskd::database

int main(int argc, char** argv) {
  riskd::logs::ServiceLogger().SetDestinationsForTest({}, riskd::logs::LogLevel::kWarning);
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int users = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int events = argc > 3 ? std::atoi(argv[3]) : 1000000;
  const int readers = argc > 4 ? std::atoi(argv[4]) : 2;
  const bool random_order = argc > 5 && std::string_view(argv[5]) == "random";
  const auto journal = riskd::database::ParseJournalMode(argc > 6 ? argv[6] : "");
  if (!journal.ok()) {
    std::fprintf(stderr, "%s\n", journal.status().text().c_str());
    return 2;
  }
  riskd::database::Run(dir, users, events, readers, random_order, journal.value());
}
