// The test process's own descriptor limit, for tests that hold thousands
// of connections (riskd inherits it).
#pragma once

#include <sys/resource.h>

namespace riskd::testing {

// Raises this process's soft descriptor limit to the hard one. False when
// even that is below `needed`.
bool RaiseOwnDescriptorLimit(rlim_t needed);

}  // namespace riskd::testing
