// Log set-up: the second step of start-up.
#pragma once

#include "internal/status/status.h"

namespace riskd::logs {

// Opens events.log in the working directory for appending (created 0666
// before the umask), switches the service logger to JSON records on that
// file then standard output, and sets the threshold from "log_level".
// When the file cannot be opened it writes "Unable to open log file to
// write to: <reason>" on standard error and ends the process with status 2.
// REQUIRES: config::InitConfig has returned; called once, on the main thread.
void InitLogs();

// Opens events.log again by its path (made when missing), so that records
// go to the file now there: after a rotation moved the old one away. Every
// record lands whole in one of the two files. When it cannot be opened,
// records stay on the old file and the reason is the error returned.
// REQUIRES: InitLogs has returned. Any thread.
Status ReopenLogFile();
}  // namespace riskd::logs
