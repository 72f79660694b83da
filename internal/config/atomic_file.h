// AtomicFile: writes a file under a temporary name in its final folder and
// renames it into place only once it is whole, so readers of the final name
// see the old file or the new one, never a part.
//
//   Result<AtomicFile> file = AtomicFile::Create("./config", "config.yaml");
//   file.value().Write(bytes);     // as often as needed
//   file.value().Commit();         // fsync, close, rename over config.yaml
//
// A file that is not committed is removed when its owner dies.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/unique_fd.h"
#include "internal/status/status.h"

namespace riskd::config {

class AtomicFile {
 public:
  // Creates `folder` when missing (mode 0777 before the umask) and a fresh
  // temporary file in it (mode 0666 before the umask).
  static Result<AtomicFile> Create(const std::string& folder, std::string_view name);

  ~AtomicFile();
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  Status Write(std::string_view bytes);
  // Makes the content durable and puts it in place. REQUIRES: called once.
  Status Commit();

  const std::string& final_path() const { return final_path_; }

 private:
  AtomicFile(UniqueFd fd, std::string temp_path, std::string final_path);

  UniqueFd fd_;
  std::string temp_path_;  // empty once renamed or moved from
  std::string final_path_;
};

}  // namespace riskd::config
