// Ingest threads (the consumer with librdkafka's threads, the pump, the
// store writer) run at a lower scheduling weight than the HTTP threads, so
// that when both want a CPU a risk check goes first and the ingest takes
// what is left. A raised niceness is a weight, not a ban: a busy HTTP side
// slows the ingest but never stops it (ingest while queried at full speed,
// ./dev bench openloop). Raising one's own niceness needs no privilege and
// works under a container's CPU quota alike.
#pragma once

namespace riskd {

// How many nice steps the ingest threads sit above the process's own. Each
// step is about 1.25 times less CPU weight under the kernel's fair
// scheduler.
inline constexpr int kIngestNiceSteps = 5;

// The niceness an ingest thread takes, given the one it has: kIngestNiceSteps
// higher, never past 19, the weakest the kernel has. Relative, so that a
// riskd an operator started niced keeps its ingest below its HTTP threads.
int IngestNice(int current);

// Lowers the calling thread's weight to IngestNice of its current one; a
// refusal (a sandbox that forbids the call) is logged and the thread runs
// on as it was. Threads it starts afterwards inherit the new niceness: so
// librdkafka's threads, which the consumer starts, follow it.
void LowerThisThreadForIngest();

// The calling thread's niceness.
int ThisThreadNice();

}  // namespace riskd
