#include "internal/config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace riskd::config {
namespace {

std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kAlphabet[random() % (sizeof kAlphabet - 1)];
  return suffix;
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const std::string& folder, std::string_view name) {
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return ErrnoError("mkdir", folder, errno);
  const std::string final_path = folder + "/" + std::string(name);
  // The leading dot and the suffix keep the temporary name out of every
  // search for the final one; O_EXCL never takes over someone else's file.
  for (int attempt = 0;; ++attempt) {
    std::string temp_path = folder + "/." + std::string(name) + ".download-" + RandomSuffix();
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return AtomicFile(UniqueFd(fd), std::move(temp_path), final_path);
    if (errno != EEXIST || attempt == 100) return ErrnoError("open", temp_path, errno);
  }
}

AtomicFile::AtomicFile(UniqueFd fd, std::string temp_path, std::string final_path)
    : fd_(std::move(fd)), temp_path_(std::move(temp_path)), final_path_(std::move(final_path)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      temp_path_(std::exchange(other.temp_path_, std::string())),
      final_path_(std::move(other.final_path_)) {}

AtomicFile::~AtomicFile() {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Status AtomicFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", temp_path_, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

Status AtomicFile::Commit() {
  if (::fsync(fd_.get()) != 0) return ErrnoError("sync", temp_path_, errno);
  if (::close(fd_.release()) != 0) return ErrnoError("close", temp_path_, errno);
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    return ErrnoError("rename", temp_path_ + " " + final_path_, errno);
  }
  temp_path_.clear();
  return Status();
}

}  // namespace riskd::config
