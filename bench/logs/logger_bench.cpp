// logger_bench: the store writer's info records, written one Write per
// record against one WriteAll per group of events, to a file and
// /dev/null as riskd's bench runs have them (events.log, standard output).
//
//   logger_bench [working directory [records [group]]]
// Defaults: 400,000 records in groups of 4,096. Alternates the two ways
// over 5 rounds and prints the median records/s of each and their ratio.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/logs/logger.h"

namespace riskd::logs {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using Clock = std::chrono::steady_clock;

std::vector<PendingRecord> Group(int first, int count) {
  std::vector<PendingRecord> records;
  for (int i = first; i < first + count; ++i) {
    records.push_back({RISKD_LOG_CALLER, LogLevel::kInfo,
                       "User u" + std::to_string(i) + " exists in the database. Updating."});
  }
  return records;
}

// Records per second of writing `records` in groups of `group`.
double Rate(Logger& logger, int records, int group, bool together) {
  double seconds = 0;
  for (int first = 0; first < records; first += group) {
    std::vector<PendingRecord> held = Group(first, std::min(group, records - first));
    const Clock::time_point start = Clock::now();
    if (together) {
      logger.WriteAll(held);
    } else {
      for (PendingRecord& r : held) logger.Write(r.caller, r.level, std::move(r.message));
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  return records / seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace riskd::logs

int main(int argc, char** argv) {
  using namespace riskd::logs;
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int records = argc > 2 ? std::atoi(argv[2]) : 400000;
  const int group = argc > 3 ? std::atoi(argv[3]) : 4096;
  const std::string path = dir + "/logger_bench.log";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (file < 0 || null < 0) {
    std::perror(path.c_str());
    return 1;
  }
  Logger logger;
  const int fds[] = {file, null};
  logger.SetDestinationsForTest(fds, LogLevel::kInfo);
  std::vector<double> alone;
  std::vector<double> together;
  for (int round = 0; round < 5; ++round) {
    alone.push_back(Rate(logger, records, group, false));
    together.push_back(Rate(logger, records, group, true));
    if (::ftruncate(file, 0) != 0) std::perror("ftruncate");
  }
  std::printf("info records to a file and /dev/null, groups of %d: one Write each %.0f/s, "
              "WriteAll per group %.0f/s, ratio %.2f (median of 5 rounds)\n",
              group, Median(alone), Median(together), Median(together) / Median(alone));
  ::unlink(path.c_str());
}
