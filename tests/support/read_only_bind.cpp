#include "tests/support/read_only_bind.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace riskd::testing {

ReadOnlyBind::ReadOnlyBind(std::string path) : path_(std::move(path)) {
  if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = "cannot bind " + path_ + " over itself: " + std::strerror(errno) +
             " (the test needs CAP_SYS_ADMIN)";
    return;
  }
  mounted_ = true;
  // A bind mount takes its read-only flag only from a remount of its own.
  if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    error_ = "cannot make the bind of " + path_ + " read-only: " + std::strerror(errno);
    Remove();
  }
}

ReadOnlyBind::~ReadOnlyBind() { Remove(); }

void ReadOnlyBind::Remove() {
  if (!mounted_) return;
  mounted_ = false;
  if (::umount2(path_.c_str(), MNT_DETACH) != 0) {
    ADD_FAILURE() << "umount " << path_ << ": " << std::strerror(errno);
  }
}

}  // namespace riskd::testing
