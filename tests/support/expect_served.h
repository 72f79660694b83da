// The check that a connection to riskd is still served, for tests that
// load the server in some way and then ask again.
#pragma once

#include <string>

#include "tests/support/raw_http.h"

namespace riskd::testing {

// One request on `connection`, answered 200 with the default record of
// `id` (a user without a row).
void ExpectServed(RawHttpConnection& connection, const std::string& id);

}  // namespace riskd::testing
