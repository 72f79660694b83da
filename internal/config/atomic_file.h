// AtomicFile: writes a file that gets its final name only once it is whole,
// so readers of the final name see the old file or the new one, never a
// part, and a writer that dies half-way leaves nothing behind.
//
//   Result<AtomicFile> file = AtomicFile::Create("./config", "config.yaml");
//   file.value().Write(bytes);     // as often as needed
//   file.value().Commit();         // fsync, then put it in place of config.yaml
//
// The content is written to an unnamed file (O_TMPFILE), which the kernel
// frees if the process dies, even by SIGKILL; it gets a name only at Commit.
// On a file system without O_TMPFILE (or without /proc, through which the
// unnamed file gets its name) it is written under a hidden temporary
// name, ".<name>.download-<random>", in the same folder instead; such a file
// is removed when its owner dies, and, when the process was killed first, by
// the next Create for the same name.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/unique_fd.h"
#include "internal/status/status.h"

namespace riskd::config {

class AtomicFile {
 public:
  enum class Kind {
    kUnnamedFirst,  // O_TMPFILE where the file system has it, else named
    kNamed,         // always under a temporary name (as without O_TMPFILE)
  };

  // Creates `folder` when missing (mode 0777 before the umask), removes
  // temporaries of `name` that a killed process left there, and starts a
  // fresh file (mode 0666 before the umask). Two processes must not write
  // the same `name` in one folder at once: each would remove the other's
  // named temporary.
  static Result<AtomicFile> Create(const std::string& folder, std::string_view name,
                                   Kind kind = Kind::kUnnamedFirst);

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
  AtomicFile(UniqueFd fd, std::string folder, std::string name, std::string temp_path);

  // Gives the unnamed file a temporary name in its folder.
  Status LinkUnnamed();

  UniqueFd fd_;
  std::string folder_;
  std::string name_;
  std::string final_path_;
  std::string temp_path_;  // empty while unnamed, once renamed, or moved from
};

}  // namespace riskd::config
