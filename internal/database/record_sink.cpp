#include "internal/database/record_sink.h"

namespace riskd::database {

void RecordSink::Flush() {
  logs::ServiceLogger().WriteAll(held_);
  held_.clear();
}

}  // namespace riskd::database
