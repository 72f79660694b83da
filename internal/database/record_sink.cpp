#include "internal/database/record_sink.h"

namespace riskd::database {

void RecordSink::Flush() {
  logs::Logger& logger = logs::ServiceLogger();
  for (Held& record : held_) logger.Write(record.caller, record.level, std::move(record.message));
  held_.clear();
}

}  // namespace riskd::database
