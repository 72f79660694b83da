/*
 * Mounts a size-limited tmpfs over a directory and moves it between full and free. Fill and Free
 * share one filler file under a fixed name, and Resize changes the limit by a remount. These
 * methods do not look at mounted_, so the caller checks it first: without the mount, Fill would
 * write to the file system underneath.
 */
#include "tests/support/tmpfs_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace riskd::testing {
namespace {
constexpr char kFiller[] = "/filler";
constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV;
}  // namespace

TmpfsMount::TmpfsMount(std::string path, size_t size_bytes) : path_(std::move(path)) {
  const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", kFlags, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = "cannot mount a tmpfs on " + path_ + ": " + std::strerror(errno) +
             " (the test needs CAP_SYS_ADMIN)";
  }
}

TmpfsMount::~TmpfsMount() {
  if (mounted_ && ::umount2(path_.c_str(), MNT_DETACH) != 0) {
    ADD_FAILURE() << "umount " << path_ << ": " << std::strerror(errno);
  }
}

size_t TmpfsMount::Fill() {
  // With O_APPEND a second Fill, after a Resize for example, continues at the end of the same
  // filler; the result counts just the bytes this call added.
  const int fd = ::open((path_ + kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "open filler: " << std::strerror(errno);
    return 0;
  }
  // Page-sized writes first, then single bytes for what a partial page
  // still takes.
  size_t written = 0;
  const std::vector<char> block(4096, 'f');
  for (size_t chunk : {block.size(), size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), chunk);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return written;
}

void TmpfsMount::Free() { ::unlink((path_ + kFiller).c_str()); }

size_t TmpfsMount::Available() const {
  struct statvfs s {};
  if (::statvfs(path_.c_str(), &s) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes: 16 blocks of 4096 bytes give 65536.
  return static_cast<size_t>(s.f_bavail) * s.f_frsize;
}

size_t TmpfsMount::Used() const {
  struct statvfs s {};
  if (::statvfs(path_.c_str(), &s) != 0) return 0;
  return static_cast<size_t>(s.f_blocks - s.f_bfree) * s.f_frsize;
}

bool TmpfsMount::Resize(size_t size_bytes) {
  // A remount replaces the mount flags, so the original ones go again.
  const std::string options = "size=" + std::to_string(size_bytes);
  // A remount finds the file system by its mount point, so source and type may be null.
  if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | kFlags, options.c_str()) == 0) {
    return true;
  }
  ADD_FAILURE() << "resize the tmpfs on " << path_ << " to " << size_bytes
                << " bytes: " << std::strerror(errno);
  return false;
}

}  // namespace riskd::testing
