// Log set-up: the second step of start-up.
#pragma once

namespace riskd::logs {

// Opens events.log in the working directory for appending (created 0666
// before the umask), switches the service logger to JSON records on that
// file then standard output, and sets the threshold from "log_level".
// When the file cannot be opened it writes "Unable to open log file to
// write to: <reason>" on standard error and ends the process with status 2.
// REQUIRES: config::InitConfig has returned; called once, on the main thread.
void InitLogs();

}  // namespace riskd::logs
