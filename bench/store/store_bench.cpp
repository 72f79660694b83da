// store_bench: how the store's design compares with the obvious ones, as
// ratios measured in one run on one machine.
//
//   store_bench [working directory [writes|reads]]
// The working directory defaults to the current one; both parts run unless
// one is named (for profiling one of them).
//
// Writes:
//   writer   the store writer (queue, group commit, no savepoint per event,
//            existence test, insert or update), log threshold "warn"
//   naive    one event at a time: counting read, then BEGIN, INSERT/UPDATE,
//            COMMIT, statements prepared per call, no index
//   ceiling  every event as a plain INSERT in one big transaction, one
//            prepared statement (same table and index as the writer)
// Reads: CheckIfUserExists + GetUser on 1,000,000 rows, with the index and
// without it. The writer and ceiling figures are the best of three rounds.
#include <unistd.h>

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

#include "internal/database/sqlite/connection.h"
#include "internal/database/sqlite/open_store_connection.h"
#include "internal/database/sqlite/queries.h"
#include "internal/database/sqlite/read_side.h"
#include "internal/database/sqlite/statement.h"
#include "internal/database/writer.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void Check(const Status& status, const char* what) {
  if (!status.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, status.text().c_str());
    std::exit(1);
  }
}

Connection MustOpen(const std::string& path) {
  Result<Connection> opened = OpenStoreConnection(path);
  Check(opened.status(), path.c_str());
  return std::move(opened.value());
}

Statement MustPrepare(Connection& connection, std::string_view sql) {
  Result<Statement> prepared = Statement::Prepare(connection.get(), sql);
  Check(prepared.status(), std::string(sql).c_str());
  return std::move(prepared.value());
}

// A stream of events where every user is first inserted, then updated.
std::vector<structs::Message> Events(int count, int users) {
  std::vector<structs::Message> events(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    events[i].UserID = "user-" + std::to_string(i % users);
    events[i].RiskLevel = i % 5;
    events[i].Timestamp = "2020-03-01T12:00:00." + std::to_string(i % 1000) + "Z";
    events[i].offset = i;
  }
  return events;
}

std::string FreshFile(const std::string& name) {
  std::filesystem::remove(name);
  std::filesystem::remove(name + "-journal");
  return name;
}

// Events are moved in, as the pump hands them over.
double WriterRate(std::vector<structs::Message> events) {
  const std::string path = FreshFile("writer.db");
  Writer writer(path);
  writer.engine().CreateSchema();
  std::atomic<size_t> done{0};
  const size_t count = events.size();
  const Clock::time_point start = Clock::now();
  writer.Start({.done = [&](std::span<const structs::Message> batch) {
    done.fetch_add(batch.size(), std::memory_order_relaxed);
  }});
  for (structs::Message& message : events) writer.Submit(std::move(message));
  while (done.load() < count) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return static_cast<double>(count) / Seconds(start);
}

// The design without a writer: each event asks, then writes in a
// transaction of its own, preparing every statement for the call.
double NaiveRate(const std::vector<structs::Message>& events) {
  Connection connection = MustOpen(FreshFile("naive.db"));
  Check(connection.Exec(kCreateUsersTable), "schema");
  const Clock::time_point start = Clock::now();
  for (const structs::Message& m : events) {
    Statement count = MustPrepare(connection, kCountUserRows);
    const Param id[] = {m.UserID};
    Check(count.Bind(id), "bind");
    const bool exists = count.Step().value() && count.ColumnInt64(0) != 0;
    Check(connection.Exec("BEGIN"), "begin");
    if (exists) {
      Statement update = MustPrepare(connection, kUpdateUser);
      const Param params[] = {m.Timestamp, m.RiskLevel, m.UserID};
      Check(update.Bind(params), "bind");
      Check(update.Run(), "update");
    } else {
      Statement insert = MustPrepare(connection, kInsertUser);
      const Param params[] = {m.UserID, m.Timestamp, m.Timestamp, m.RiskLevel};
      Check(insert.Bind(params), "bind");
      Check(insert.Run(), "insert");
    }
    Check(connection.Exec("COMMIT"), "commit");
  }
  return static_cast<double>(events.size()) / Seconds(start);
}

double CeilingRate(const std::vector<structs::Message>& events) {
  Connection connection = MustOpen(FreshFile("ceiling.db"));
  Check(connection.Exec(kCreateUsersTable), "schema");
  Check(connection.Exec(kCreateUserIdIndex), "index");
  const Clock::time_point start = Clock::now();
  Check(connection.Exec("BEGIN"), "begin");
  Statement insert = MustPrepare(connection, kInsertUser);
  for (const structs::Message& m : events) {
    const Param params[] = {m.UserID, m.Timestamp, m.Timestamp, m.RiskLevel};
    Check(insert.Bind(params), "bind");
    Check(insert.Run(), "insert");
    insert.Reset();
  }
  Check(connection.Exec("COMMIT"), "commit");
  return static_cast<double>(events.size()) / Seconds(start);
}

// A file of `rows` users, one row each, indexed or not.
std::string LookupFile(const std::string& name, int rows, bool indexed) {
  Connection connection = MustOpen(FreshFile(name));
  Check(connection.Exec(kCreateUsersTable), "schema");
  Check(connection.Exec("BEGIN"), "begin");
  Statement insert = MustPrepare(connection, kInsertUser);
  for (int i = 0; i < rows; ++i) {
    const std::string id = "user-" + std::to_string(i);
    const Param params[] = {id, std::string_view("2020-03-01T12:00:00Z"),
                            std::string_view("2020-03-01T12:00:00Z"), int64_t{i % 5}};
    Check(insert.Bind(params), "bind");
    Check(insert.Run(), "insert");
    insert.Reset();
  }
  Check(connection.Exec("COMMIT"), "commit");
  if (indexed) Check(connection.Exec(kCreateUserIdIndex), "index");
  return name;
}

// Existence test plus read of random known users, per second.
double LookupRate(const std::string& path, int rows, int lookups) {
  ReadSide reads(path);
  std::mt19937 random(42);
  std::uniform_int_distribution<int> pick(0, rows - 1);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < lookups; ++i) {
    const std::string id = "user-" + std::to_string(pick(random));
    if (!reads.CheckIfUserExists(id) || !reads.GetUser(id).ok()) {
      std::fprintf(stderr, "lookup of %s failed\n", id.c_str());
      std::exit(1);
    }
  }
  return lookups / Seconds(start);
}

void Writes() {
  constexpr int kWriterEvents = 200000;
  constexpr int kNaiveEvents = 2000;
  constexpr int kUsers = 20000;
  const std::vector<structs::Message> events = Events(kWriterEvents, kUsers);
  const std::vector<structs::Message> naive_events = Events(kNaiveEvents, kNaiveEvents / 4);
  // Best of three for the fast loops: the machine is shared, and a slower
  // run measures the neighbours rather than the code.
  double writer = 0;
  double ceiling = 0;
  for (int round = 0; round < 3; ++round) {
    writer = std::max(writer, WriterRate(events));
    ceiling = std::max(ceiling, CeilingRate(events));
  }
  const double naive = NaiveRate(naive_events);
  std::printf("writer (group commit, warn)   %12.0f events/s  (%d events)\n", writer,
              kWriterEvents);
  std::printf("naive (a transaction each)    %12.0f events/s  (%d events)\n", naive, kNaiveEvents);
  std::printf("ceiling (one batch, inserts)  %12.0f events/s  (%d events)\n", ceiling,
              kWriterEvents);
  std::printf("ratio writer / naive          %12.1f  (target >= 30)\n", writer / naive);
  std::printf("ratio writer / ceiling        %12.2f  (target >= 0.5)\n", writer / ceiling);
}

void Reads() {
  constexpr int kRows = 1000000;
  const std::string indexed = LookupFile("indexed.db", kRows, true);
  const std::string scanned = LookupFile("scanned.db", kRows, false);
  const double with_index = LookupRate(indexed, kRows, 100000);
  const double without_index = LookupRate(scanned, kRows, 20);
  std::printf("lookups with index            %12.0f /s on %d rows\n", with_index, kRows);
  std::printf("lookups without index         %12.1f /s on %d rows\n", without_index, kRows);
  std::printf("ratio indexed / scan lookups  %12.0f  (target >= 100)\n",
              with_index / without_index);
}

}  // namespace
}  // namespace riskd::database

int main(int argc, char** argv) {
  if (argc > 1 && ::chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::string part = argc > 2 ? argv[2] : "";
  // Level "warn": the writer's info records cost one atomic read each.
  riskd::logs::ServiceLogger().SetDestinationsForTest({}, riskd::logs::LogLevel::kWarning);
  if (part != "reads") riskd::database::Writes();
  if (part != "writes") riskd::database::Reads();
  return 0;
}
