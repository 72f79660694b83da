/*
 * Makes a uniquely named directory under TMPDIR, or /tmp when that is unset, and deletes the whole
 * tree on destruction.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace riskd::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp ? tmp : "/tmp") + "/riskd-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace riskd::testing
