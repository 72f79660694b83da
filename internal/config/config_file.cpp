#include "internal/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "internal/config/unique_fd.h"
#include "internal/logs/record_format.h"

namespace riskd::config {
namespace {

// Only YAML is read; the order is the one the service has always searched.
constexpr std::string_view kFileNames[] = {"config.yaml", "config.yml"};
constexpr std::string_view kBaseName = "config";

std::string FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string clean = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) clean += '/';
    clean += parts[i];
  }
  return clean.empty() ? "." : clean;
}

Result<std::string> ConfigFolder() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return ErrnoError("getwd", ".", errno);
    buffer.resize(buffer.size() * 2);
  }
  return CleanPath(std::string(buffer.data()) + "/config");
}

Result<std::string> FindConfigFile(const std::string& folder) {
  for (std::string_view name : kFileNames) {
    const std::string path = folder + "/" + std::string(name);
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return path;
  }
  return Status::Error("Config File " + logs::QuoteText(kBaseName) + " Not Found in " +
                       logs::QuoteText("[" + folder + "]"));
}

Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it can be
  // refused. It changes nothing for a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return ErrnoError("stat", path, errno);
  if (S_ISDIR(info.st_mode)) return ErrnoError("read", path, EISDIR);
  if (!S_ISREG(info.st_mode)) {
    return Status::Error("read " + path + ": not a regular file (" + FileKind(info.st_mode) + ")");
  }
  auto too_large = [&] { return Status::Error("read " + path + ": " + TooLargeText(limit)); };
  if (static_cast<uintmax_t>(info.st_size) > limit) return too_large();

  // The file may grow after fstat: one byte past the limit is read at most,
  // to tell "exactly the limit" from "more".
  std::string content;
  char buffer[16384];
  for (;;) {
    const size_t room = limit + 1 - content.size();
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, room));
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > limit) return too_large();
  }
}

}  // namespace riskd::config
