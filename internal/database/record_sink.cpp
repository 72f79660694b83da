/*
 * Empties a holding sink into the service logger and the store's counters, passing all records in
 * one call.
 */
#include "internal/database/record_sink.h"

#include "internal/metrics/service_metrics.h"

namespace riskd::database {

void RecordSink::Flush() {
  logs::ServiceLogger().WriteAll(held_);
  held_.clear();
  AddApplied(held_inserted_, held_updated_);
  // Zeroed so that a second Flush counts nothing twice.
  held_inserted_ = held_updated_ = 0;
}

void RecordSink::AddApplied(uint64_t inserted, uint64_t updated) {
  metrics::StoreMetrics& store = metrics::Service().store;
  if (inserted != 0) store.inserted.Add(inserted);
  if (updated != 0) store.updated.Add(updated);
}

}  // namespace riskd::database
