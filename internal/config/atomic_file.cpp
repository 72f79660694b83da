#include "internal/config/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>

namespace riskd::config {
namespace {

constexpr int kMaxNameAttempts = 100;

std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kAlphabet[random() % (sizeof kAlphabet - 1)];
  return suffix;
}

// The leading dot and the suffix keep a temporary name out of every search
// for the final one.
std::string TempPrefix(std::string_view name) { return "." + std::string(name) + ".download-"; }

// Calls `make` with fresh temporary paths until one is free. `make` returns
// true when it took the path, false with errno set otherwise.
Status TryTempNames(const std::string& folder, std::string_view name, const char* operation,
                    const std::function<bool(const std::string&)>& make, std::string& taken) {
  for (int attempt = 0;; ++attempt) {
    std::string path = folder + "/" + TempPrefix(name) + RandomSuffix();
    if (make(path)) {
      taken = std::move(path);
      return Status();
    }
    if (errno != EEXIST || attempt == kMaxNameAttempts) return ErrnoError(operation, path, errno);
  }
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Temporaries of `name` in `folder` whose writer was killed before it could
// remove them. Best effort: a folder that cannot be listed has none we could
// remove either.
void RemoveStaleTemporaries(const std::string& folder, std::string_view name) {
  std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
  if (!dir) return;
  const std::string prefix = TempPrefix(name);
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::string_view(entry->d_name).starts_with(prefix)) {
      ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

// The file systems that cannot make unnamed files answer O_TMPFILE with one
// of these.
bool LacksTmpFile(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// An unnamed file is named through its /proc link (LinkUnnamed); without
// /proc it could never be named.
bool CanNameUnnamedFiles() { return ::access("/proc/self/fd", F_OK) == 0; }

}  // namespace

Result<AtomicFile> AtomicFile::Create(const std::string& folder, std::string_view name, Kind kind) {
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    return ErrnoError("mkdir", folder, errno);
  RemoveStaleTemporaries(folder, name);
  if (kind == Kind::kUnnamedFirst && CanNameUnnamedFiles()) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return AtomicFile(UniqueFd(fd), folder, std::string(name), "");
    if (!LacksTmpFile(errno)) return ErrnoError("open", folder, errno);
  }
  int fd = -1;
  std::string temp_path;
  const auto open_new = [&fd](const std::string& path) {
    // O_EXCL never takes over someone else's file.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd >= 0;
  };
  Status opened = TryTempNames(folder, name, "open", open_new, temp_path);
  if (!opened.ok()) return opened;
  return AtomicFile(UniqueFd(fd), folder, std::string(name), std::move(temp_path));
}

AtomicFile::AtomicFile(UniqueFd fd, std::string folder, std::string name, std::string temp_path)
    : fd_(std::move(fd)),
      folder_(std::move(folder)),
      name_(std::move(name)),
      final_path_(folder_ + "/" + name_),
      temp_path_(std::move(temp_path)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      final_path_(std::move(other.final_path_)),
      temp_path_(std::exchange(other.temp_path_, std::string())) {}

AtomicFile::~AtomicFile() {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Status AtomicFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", temp_path_.empty() ? folder_ : temp_path_, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

Status AtomicFile::LinkUnnamed() {
  // linkat with AT_EMPTY_PATH needs a privilege; the descriptor's /proc link
  // does the same for anyone.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  const auto link_to = [&self](const std::string& path) {
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  };
  return TryTempNames(folder_, name_, "link", link_to, temp_path_);
}

Status AtomicFile::Commit() {
  const std::string& written = temp_path_.empty() ? folder_ : temp_path_;
  if (::fsync(fd_.get()) != 0) return ErrnoError("sync", written, errno);
  // A name, then a rename over the final one: linkat cannot replace a file.
  if (temp_path_.empty()) {
    Status linked = LinkUnnamed();
    if (!linked.ok()) return linked;
  }
  if (::close(fd_.release()) != 0) return ErrnoError("close", temp_path_, errno);
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    return ErrnoError("rename", temp_path_ + " " + final_path_, errno);
  }
  temp_path_.clear();
  return Status();
}

}  // namespace riskd::config
