#include "internal/rest/descriptor_reserve.h"

#include <dirent.h>
#include <sys/resource.h>

namespace riskd::rest {

std::optional<size_t> CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  size_t entries = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++entries;
  }
  ::closedir(dir);
  // The directory's own descriptor was among them.
  return entries > 0 ? entries - 1 : 0;
}

size_t OpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  return files.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(-1) : files.rlim_cur;
}

DescriptorReserve::DescriptorReserve(size_t limit, size_t reserve, CountOpen count_open,
                                     std::chrono::milliseconds recount_after)
    : limit_(limit),
      reserve_(reserve),
      count_open_(std::move(count_open)),
      recount_after_(recount_after) {}

bool DescriptorReserve::RoomForConnection() {
  const size_t connections = connections_.load();
  const auto now = std::chrono::steady_clock::now();
  const bool recent = counted_at_ && now - *counted_at_ < recount_after_;
  // The others may have grown since they were counted, by up to a reserve
  // before the next count: far from the edge they cannot reach into it.
  if (recent && connections + others_ + 2 * reserve_ < limit_) return true;
  const std::optional<size_t> open = count_open_();
  if (!open) return false;
  counted_at_ = now;
  open_ = *open;
  others_ = open_ > connections ? open_ - connections : 0;
  return open_ + 1 + reserve_ <= limit_;
}

}  // namespace riskd::rest
