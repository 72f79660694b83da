/*
 * Turns the process's own counts into Prometheus text on request. The hot-path cells stay the
 * source: a scrape compares them with what was already passed on and adds the growth to
 * prometheus-cpp counters and histograms, while queue depth, readiness, partition offsets and
 * process figures are set as gauges. State registers the families and remembers what has been
 * carried between scrapes, so its mutex must cover the whole update. Series for HTTP status codes,
 * partitions and certificates are made as they appear.
 */
#include "internal/ops/exposition.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal/metrics/consumer_progress.h"
#include "internal/metrics/service_metrics.h"
#include "internal/ops/process_stats.h"

namespace riskd::ops {
namespace {

using metrics::HttpMetrics;
using prometheus::Family;

// A cell of ours and the prometheus-cpp counter it is carried into.
class CarriedCounter {
 public:
  // Keeps references to both sides, so the cell and the prometheus-cpp counter must outlive this
  // object. The first Carry passes on everything counted since the process started, because last_
  // begins at 0.
  CarriedCounter(const metrics::Counter& cell, prometheus::Counter& out) : cell_(cell), out_(out) {}
  // A prometheus-cpp counter takes increments, not totals, so only the growth since the last call
  // is added: a cell read as 5 and then as 8 adds 5, then 3. Calls must not overlap, or both would
  // add the same growth.
  void Carry() {
    const uint64_t now = cell_.Value();
    if (now > last_) out_.Increment(static_cast<double>(now - last_));
    last_ = now;
  }

 private:
  const metrics::Counter& cell_;
  prometheus::Counter& out_;
  uint64_t last_ = 0;
};

// A histogram of ours carried into prometheus-cpp's, its unit scaled
// (nanoseconds to seconds).
class CarriedHistogram {
 public:
  // last_ gets one entry more than there are bounds, for the open bucket, to line up with the
  // buckets Take returns.
  CarriedHistogram(const metrics::Histogram& cell, Family<prometheus::Histogram>& family,
                   const prometheus::Labels& labels, double scale)
      : cell_(cell),
        out_(family.Add(labels, Boundaries(cell, scale))),
        scale_(scale),
        last_(cell.upper_bounds().size() + 1, 0) {}

  // Passes on the growth of each bucket and of the sum. An observation caught halfway, in its
  // bucket but not yet in the sum, evens out at the next call, since each figure is compared with
  // its own last value.
  void Carry() {
    const metrics::Histogram::Counts now = cell_.Take();
    std::vector<double> gained(now.buckets.size());
    for (size_t i = 0; i < now.buckets.size(); ++i) {
      gained[i] = static_cast<double>(now.buckets[i] - last_[i]);
    }
    // ObserveMultiple wants one increment per bucket, not cumulative, the open bucket included;
    // another length makes it throw. The sum is subtracted as whole numbers and scaled afterwards,
    // so rounding does not build up in last_sum_.
    out_.ObserveMultiple(gained, static_cast<double>(now.sum - last_sum_) * scale_);
    last_ = now.buckets;
    last_sum_ = now.sum;
  }

 private:
  static prometheus::Histogram::BucketBoundaries Boundaries(const metrics::Histogram& cell,
                                                             double scale) {
    prometheus::Histogram::BucketBoundaries bounds;
    // Scaled like the sum, so that bounds and sum share a unit: 100,000 ns becomes 0.0001 s. The
    // open bucket has no entry here, as prometheus-cpp adds it by itself.
    for (const uint64_t b : cell.upper_bounds()) bounds.push_back(static_cast<double>(b) * scale);
    return bounds;
  }

  const metrics::Histogram& cell_;
  prometheus::Histogram& out_;
  const double scale_;
  std::vector<uint64_t> last_;
  uint64_t last_sum_ = 0;
};

constexpr double kSecondsPerNanosecond = 1e-9;

// The registry owns the family, so the returned reference is good for as long as the registry
// lives.
template <typename T>
Family<T>& Make(prometheus::detail::Builder<T> builder, prometheus::Registry& registry,
                const char* name, const char* help) {
  return builder.Name(name).Help(help).Register(registry);
}

}  // namespace

// Members are initialised in the order they are declared here, so the registry has to stay above
// the references that the constructor draws from it. Those references and the carried objects
// point into the registry and are of no use without it.
struct Exposition::State {
  State();

  void CarryHttpAnswers();
  void SetPartitions(const metrics::ConsumerProgress::Snapshot& consumer);
  void SetProcess();

  std::mutex mutex;  // one scrape at a time; guards everything below
  prometheus::Registry registry;
  std::vector<CarriedCounter> counters;
  std::vector<CarriedHistogram> histograms;

  Family<prometheus::Counter>& http_requests;
  // Made the first time a route answers a status.
  std::array<std::array<std::unique_ptr<CarriedCounter>, HttpMetrics::kStatusCount>,
             metrics::kHttpRouteCount>
      http_answers;

  prometheus::Gauge& writer_queue_depth;
  prometheus::Gauge& events_held;
  prometheus::Gauge& open_connections;
  prometheus::Gauge& store_usable;
  prometheus::Gauge& ready;
  prometheus::Gauge& assigned_partitions;
  prometheus::Gauge& rebuilding_partitions;

  // One child per held partition whose value is known; remade each scrape.
  Family<prometheus::Gauge>& position;
  Family<prometheus::Gauge>& high_watermark;
  Family<prometheus::Gauge>& committed;
  Family<prometheus::Gauge>& lag;
  // Which children the last scrape made, with the family each belongs to, since a child can be
  // removed only through its own family.
  std::vector<std::pair<Family<prometheus::Gauge>*, prometheus::Gauge*>> partition_children;

  prometheus::Counter& cpu_seconds;
  // The CPU total already added to cpu_seconds, kept because the reading is a total and the
  // counter takes increments.
  double cpu_seconds_carried = 0;
  prometheus::Gauge& resident_bytes;
  prometheus::Gauge& virtual_bytes;
  prometheus::Gauge& start_time;
  prometheus::Gauge& open_fds;
  prometheus::Gauge& max_fds;

  // Made at the first scrape that has a certificate to show.
  Family<prometheus::Gauge>* certificate_expiry = nullptr;
  void SetCertificateExpiry(const std::vector<std::pair<std::string, double>>& ends);
};

// Families without labels get their single child at once through Add({}), so they show from the
// first scrape. The request and partition families are kept as families, because their label
// values are known only later. The body then pairs the service's cells with their counterparts.
Exposition::State::State()
    : http_requests(Make(prometheus::BuildCounter(), registry, "riskd_http_requests_total",
                         "HTTP requests answered, by route and status code.")),
      writer_queue_depth(Make(prometheus::BuildGauge(), registry, "riskd_store_writer_queue_depth",
                              "Events waiting for the store writer.")
                             .Add({})),
      events_held(Make(prometheus::BuildGauge(), registry, "riskd_store_events_held",
                       "Events read whose outcome is not final: the store writer's queue and "
                       "the group it is applying.")
                      .Add({})),
      open_connections(Make(prometheus::BuildGauge(), registry, "riskd_http_open_connections",
                            "HTTP connections open on every listener.")
                           .Add({})),
      store_usable(Make(prometheus::BuildGauge(), registry, "riskd_store_usable",
                        "1 when the store was read at the last check and the writer meets no "
                        "store-wide failure, else 0.")
                       .Add({})),
      ready(Make(prometheus::BuildGauge(), registry, "riskd_ready",
                 "1 when /readyz answers 200, else 0.")
                .Add({})),
      assigned_partitions(Make(prometheus::BuildGauge(), registry,
                               "riskd_kafka_assigned_partitions",
                               "Partitions of ENTITY_RISK_LEVEL this instance holds.")
                              .Add({})),
      rebuilding_partitions(Make(prometheus::BuildGauge(), registry,
                                 "riskd_store_rebuilding_partitions",
                                 "Held partitions being read again from far behind into the "
                                 "store (a new, lost, restored or corrupt store).")
                                .Add({})),
      position(Make(prometheus::BuildGauge(), registry, "riskd_kafka_partition_position",
                    "Next offset the consumer hands to riskd, by held partition.")),
      high_watermark(Make(prometheus::BuildGauge(), registry,
                          "riskd_kafka_partition_high_watermark",
                          "Offset the next record produced to the partition gets, as of the "
                          "last fetch.")),
      committed(Make(prometheus::BuildGauge(), registry, "riskd_kafka_partition_committed_offset",
                     "Offset the consumer group last committed, by held partition.")),
      lag(Make(prometheus::BuildGauge(), registry, "riskd_kafka_partition_lag",
               "Events of the partition not yet applied: the high watermark less the first "
               "offset whose outcome is not final.")),
      cpu_seconds(Make(prometheus::BuildCounter(), registry, "process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.")
                      .Add({})),
      resident_bytes(Make(prometheus::BuildGauge(), registry, "process_resident_memory_bytes",
                          "Resident memory size in bytes.")
                         .Add({})),
      virtual_bytes(Make(prometheus::BuildGauge(), registry, "process_virtual_memory_bytes",
                         "Virtual memory size in bytes.")
                        .Add({})),
      start_time(Make(prometheus::BuildGauge(), registry, "process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.")
                     .Add({})),
      open_fds(Make(prometheus::BuildGauge(), registry, "process_open_fds",
                    "Number of open file descriptors.")
                   .Add({})),
      max_fds(Make(prometheus::BuildGauge(), registry, "process_max_fds",
                   "Maximum number of open file descriptors.")
                  .Add({})) {
  // These cells live as long as the process, so the references stored below cannot dangle.
  metrics::ServiceMetrics& cells = metrics::Service();
  const auto counter = [this](const metrics::Counter& cell, const char* name, const char* help) {
    counters.emplace_back(cell, Make(prometheus::BuildCounter(), registry, name, help).Add({}));
  };
  counter(cells.ingest.records_read, "riskd_kafka_records_read_total",
          "Records read from ENTITY_RISK_LEVEL, whether they decode or not.");
  counter(cells.ingest.decode_failures, "riskd_kafka_decode_failures_total",
          "Records that were not a risk event, logged and dropped.");
  counter(cells.ingest.read_errors, "riskd_kafka_read_errors_total",
          "Errors the Kafka consumer reported in place of a record.");
  counter(cells.ingest.unreadable_offsets, "riskd_kafka_unreadable_offsets_total",
          "Offsets the store's positions needed that the topic no longer held when they were "
          "to be read (deleted before they were applied): events lost to the store.");
  counter(cells.store.write_retries, "riskd_store_write_retries_total",
          "Store writes that met a store-wide failure and were tried again later.");
  counter(cells.store.read_failures, "riskd_store_read_failures_total",
          "Store reads for a request that failed (answered 503).");

  // One family with three children, so that summing over the outcome label gives all events whose
  // outcome is final.
  Family<prometheus::Counter>& applied =
      Make(prometheus::BuildCounter(), registry, "riskd_store_events_applied_total",
           "Events whose outcome is final, by outcome: inserted (a new user), updated, or "
           "failed (refused by the store on its own values, logged and dropped).");
  counters.emplace_back(cells.store.inserted, applied.Add({{"outcome", "inserted"}}));
  counters.emplace_back(cells.store.updated, applied.Add({{"outcome", "updated"}}));
  counters.emplace_back(cells.store.failed_write, applied.Add({{"outcome", "failed"}}));

  // Scale 1.0, as group sizes are already in the unit shown; the durations are converted from
  // nanoseconds.
  histograms.emplace_back(cells.store.group_size,
                          Make(prometheus::BuildHistogram(), registry, "riskd_store_group_size",
                               "Events the store writer applied as one group (transaction)."),
                          prometheus::Labels{}, 1.0);
  histograms.emplace_back(
      cells.store.commit_duration,
      Make(prometheus::BuildHistogram(), registry, "riskd_store_commit_duration_seconds",
           "Time from a group's first statement to its final outcome, for the attempt that "
           "got there."),
      prometheus::Labels{}, kSecondsPerNanosecond);
  histograms.emplace_back(
      cells.http.batch_ids,
      Make(prometheus::BuildHistogram(), registry, "riskd_http_batch_user_ids",
           "User ids asked for by each POST /risk/scores request that was answered."),
      prometheus::Labels{}, 1.0);
  Family<prometheus::Histogram>& durations =
      Make(prometheus::BuildHistogram(), registry, "riskd_http_request_duration_seconds",
           "Time from a request's first byte to the last byte of its answer, by route.");
  // Relies on the HttpRoute values running from 0 to kHttpRouteCount - 1 without gaps, as they
  // also index the cells. Unlike the status counters, every route's duration histogram exists from
  // the start, even with no requests.
  for (size_t r = 0; r < metrics::kHttpRouteCount; ++r) {
    const auto route = static_cast<metrics::HttpRoute>(r);
    histograms.emplace_back(cells.http.routes[r].duration, durations,
                            prometheus::Labels{{"route", std::string(HttpRouteLabel(route))}},
                            kSecondsPerNanosecond);
  }
}

// Walks all 6 * 500 cells but makes a series only for a route and status that has occurred, which
// keeps some three thousand zero series out of the output. Once made, a series stays.
void Exposition::State::CarryHttpAnswers() {
  const HttpMetrics& http = metrics::Service().http;
  for (size_t r = 0; r < metrics::kHttpRouteCount; ++r) {
    for (size_t s = 0; s < HttpMetrics::kStatusCount; ++s) {
      std::unique_ptr<CarriedCounter>& carried = http_answers[r][s];
      const metrics::Counter& cell = http.routes[r].answers[s];
      if (!carried) {
        if (cell.Value() == 0) continue;
        const auto route = static_cast<metrics::HttpRoute>(r);
        // The index becomes the code again: s = 104 gives "204". The new object starts from 0, so
        // the Carry below passes on all answers counted before the series existed.
        carried = std::make_unique<CarriedCounter>(
            cell, http_requests.Add({{"route", std::string(HttpRouteLabel(route))},
                                     {"code", std::to_string(HttpMetrics::kFirstStatus + s)}}));
      }
      carried->Carry();
    }
  }
}

// Rebuilds the per-partition series from the snapshot instead of updating them, so a partition
// this instance gave up disappears rather than staying at its last value.
void Exposition::State::SetPartitions(const metrics::ConsumerProgress::Snapshot& consumer) {
  for (auto& [family, child] : partition_children) family->Remove(child);
  // Remove destroyed the children, so these pointers must go before new ones are collected.
  partition_children.clear();
  // A negative value leaves the series out of this scrape, where a number would look like a real
  // offset. An unknown lag is passed as -1 to take the same way out.
  const auto set = [this](Family<prometheus::Gauge>& family, int32_t partition, int64_t value) {
    if (value < 0) return;  // not known yet
    prometheus::Gauge& child = family.Add({{"partition", std::to_string(partition)}});
    child.Set(static_cast<double>(value));
    partition_children.emplace_back(&family, &child);
  };
  for (const metrics::PartitionOffsets& p : consumer.partitions) {
    set(position, p.partition, p.position);
    set(high_watermark, p.partition, p.high_watermark);
    set(committed, p.partition, p.committed);
    set(lag, p.partition, p.Lag().value_or(-1));
  }
  // Taken from the assignment, not from the series made above, so it does not depend on which
  // offsets are known.
  assigned_partitions.Set(static_cast<double>(consumer.assignment.size()));
  rebuilding_partitions.Set(static_cast<double>(
      metrics::Service().ingest.rebuilding_partitions.load(std::memory_order_relaxed)));
}

void Exposition::State::SetProcess() {
  const std::optional<ProcessStats> stats = ReadProcessStats();
  // Without a reading the process series keep the values of the last scrape that had one.
  if (!stats) return;
  // A counter cannot go down, so a reading that is not above the carried total adds nothing and
  // leaves it as it was. Readings of 1.5 and then 2.0 add 1.5, then 0.5.
  if (stats->cpu_seconds > cpu_seconds_carried) {
    cpu_seconds.Increment(stats->cpu_seconds - cpu_seconds_carried);
    cpu_seconds_carried = stats->cpu_seconds;
  }
  resident_bytes.Set(stats->resident_bytes);
  virtual_bytes.Set(stats->virtual_bytes);
  start_time.Set(stats->start_time_seconds);
  // The descriptor count can be missing on its own; the gauge then keeps its earlier value.
  if (stats->open_fds) open_fds.Set(*stats->open_fds);
  max_fds.Set(stats->max_fds);
}

void Exposition::State::SetCertificateExpiry(
    const std::vector<std::pair<std::string, double>>& ends) {
  // Returning before the family is made keeps it out of the output while there is no certificate
  // to show.
  if (ends.empty()) return;
  if (certificate_expiry == nullptr) {
    certificate_expiry = &Make(prometheus::BuildGauge(), registry,
                               "riskd_tls_certificate_expiry_timestamp_seconds",
                               "Not-after time of the TLS certificate a listener serves, in "
                               "seconds since the epoch, by listener.");
  }
  for (const auto& [listener, end] : ends) {
    // Add returns the existing child when the labels are already there, so later scrapes update
    // the same series. A listener that drops out of `ends` keeps its last value.
    certificate_expiry->Add({{"listener", listener}}).Set(end);
  }
}

Exposition::Exposition(Sources sources, CertificateEnds certificate_ends)
    : sources_(std::move(sources)),
      certificate_ends_(std::move(certificate_ends)),
      state_(std::make_unique<State>()) {}

// Defined here because destroying state_ needs the complete State, which this source file defines.
Exposition::~Exposition() = default;

std::string Exposition::Scrape() {
  // Both snapshots are taken before the lock, so other scrapes are not held up while they are
  // gathered. They can be slightly older than the cells carried below.
  const Readiness readiness = sources_.readiness();
  const metrics::ConsumerProgress::Snapshot consumer = metrics::Consumer().Take();
  // Held until the text is built. Two scrapes interleaving in Carry could both see a cell at 8
  // against a last value of 5 and add 3 twice, and one could remove partition series while the
  // other collects them.
  std::lock_guard lock(state_->mutex);
  for (CarriedCounter& c : state_->counters) c.Carry();
  for (CarriedHistogram& h : state_->histograms) h.Carry();
  state_->CarryHttpAnswers();
  state_->SetPartitions(consumer);
  state_->SetProcess();
  state_->writer_queue_depth.Set(static_cast<double>(sources_.writer_queue_depth()));
  state_->events_held.Set(static_cast<double>(sources_.events_held()));
  state_->open_connections.Set(
      static_cast<double>(metrics::Service().http.open_connections.Value()));
  state_->store_usable.Set(readiness.store_usable ? 1 : 0);
  state_->ready.Set(readiness.ready() ? 1 : 0);
  // The callback is optional; without it no certificate series is made.
  if (certificate_ends_) state_->SetCertificateExpiry(certificate_ends_());
  std::ostringstream text;
  // Collect runs last, so the text holds everything set above.
  prometheus::TextSerializer().Serialize(text, state_->registry.Collect());
  return text.str();
}

}  // namespace riskd::ops
