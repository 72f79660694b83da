// NameThisThread: the name `top -H`, `ps -L`, /proc/PID/task/TID/comm and
// debuggers show for the calling thread, so that an operator (or the
// benchmark's per-thread table) can tell the store writer from the consumer
// and the HTTP threads. librdkafka names its own threads "rdk:...", and ours
// follow the same form.
#pragma once

#include <pthread.h>

namespace riskd {

// `name` is at most 15 bytes: the kernel keeps no more (a longer one leaves
// the thread's name as it was).
inline void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace riskd
