/*
 * Lifts the soft RLIMIT_NOFILE to the hard limit, which needs no privilege, provided the hard
 * limit covers the need.
 */
#include "tests/support/own_descriptor_limit.h"

namespace riskd::testing {

bool RaiseOwnDescriptorLimit(rlim_t needed) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < needed) return false;
  files.rlim_cur = files.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

}  // namespace riskd::testing
