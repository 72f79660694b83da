// Exposition: the text /metrics answers, in Prometheus's text format.
//
// The service counts in its own cells (metrics/service_metrics.h), which
// cost one relaxed atomic per update; prometheus-cpp's registry, families
// and text serializer make the exposition. Each scrape carries what the
// cells gained since the last one over into prometheus-cpp's counters and
// histograms, sets the gauges, and serializes the registry. Label children
// are made once (a route and status the first time it is answered, a
// partition while it is held), never on the hot path.
//
// Thread safety: Scrape may be called from any thread; scrapes take turns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/ops/readiness.h"

namespace riskd::ops {

class Exposition {
 public:
  struct Sources {
    std::function<size_t()> writer_queue_depth;
    std::function<size_t()> events_held;
    std::function<Readiness()> readiness;
  };
  // The not-after time of each listener's served TLS certificate, by
  // listener ("http", "ops"); none when no listener speaks TLS, and then
  // the gauge is not shown at all.
  using CertificateEnds = std::function<std::vector<std::pair<std::string, double>>()>;

  // Content-Type of the text format.
  static constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

  explicit Exposition(Sources sources, CertificateEnds certificate_ends = nullptr);
  ~Exposition();
  Exposition(const Exposition&) = delete;
  Exposition& operator=(const Exposition&) = delete;

  std::string Scrape();

 private:
  struct State;  // prometheus-cpp's objects and what was carried over
  const Sources sources_;
  const CertificateEnds certificate_ends_;
  const std::unique_ptr<State> state_;
};

}  // namespace riskd::ops
