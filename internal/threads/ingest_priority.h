// Ingest threads (the consumer with librdkafka's threads, the pump, the
// store writer) run at a lower scheduling weight than the HTTP threads, so
// that when both want a CPU a risk check goes first and the ingest takes
// what is left. A raised niceness is a weight, not a ban: a busy HTTP side
// slows the ingest but never stops it (ingest while queried at full speed,
// ./dev bench openloop). Raising one's own niceness needs no privilege and
// works under a container's CPU quota alike.
//
// `ingest_priority: idle` goes further: the ingest threads take the kernel's
// SCHED_IDLE policy and run only on CPU the other threads of their
// scheduling group (cgroup) leave over. A waking HTTP thread then takes the
// CPU from them at once, where a niced ingest may still finish its time
// slice first; the price is an ingest that any busy thread of that group,
// riskd's own or, in a group shared with other services, theirs, can hold
// back for as long as it stays busy. Also without privilege, and one-way: leaving
// SCHED_IDLE needs CAP_SYS_NICE or a raised RLIMIT_NICE.
#pragma once

#include <string_view>

#include "internal/status/status.h"

namespace riskd {

enum class IngestPriority {
  kLow,   // kIngestNiceSteps above the HTTP threads (the default)
  kIdle,  // SCHED_IDLE
};

// The priority `ingest_priority` names: no value or "low" kLow, "idle"
// kIdle, letter case aside. Anything else is an error that names the key
// and what it accepts.
Result<IngestPriority> ParseIngestPriority(std::string_view text);

// The priority LowerThisThreadForIngest gives; kLow until set. Set it once
// at start, before any ingest thread starts.
void SetIngestPriority(IngestPriority priority);

// How many nice steps the ingest threads sit above the process's own. Each
// step is about 1.25 times less CPU weight under the kernel's fair
// scheduler.
inline constexpr int kIngestNiceSteps = 5;

// The niceness an ingest thread takes, given the one it has: kIngestNiceSteps
// higher, never past 19, the weakest the kernel has. Relative, so that a
// riskd an operator started niced keeps its ingest below its HTTP threads.
int IngestNice(int current);

// Lowers the calling thread to the set priority: IngestNice of its current
// niceness, or SCHED_IDLE. A refusal (a sandbox that forbids the call) is
// logged; a refused SCHED_IDLE falls back to the niceness, a refused
// niceness leaves the thread as it was. Threads it starts afterwards
// inherit what it took: so librdkafka's threads, which the consumer starts,
// follow it.
void LowerThisThreadForIngest();

// The calling thread's niceness.
int ThisThreadNice();

}  // namespace riskd
