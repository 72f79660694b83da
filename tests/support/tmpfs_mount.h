// TmpfsMount: a small tmpfs mounted over a directory for one test, to make a
// file system run full on demand. Mounting needs privileges; a test that
// cannot mount skips with the reason.
//
//   TmpfsMount data(riskd.Path("data"), 1 << 20);
//   if (!data.mounted()) GTEST_SKIP() << data.error();
//   data.Fill();    // a filler file takes every free byte
//   data.Free();    // the filler is gone again
//   data.Resize(data.Used() + (64 << 10));   // room for 64 KiB more
#pragma once

#include <cstddef>
#include <string>

namespace riskd::testing {

class TmpfsMount {
 public:
  // Mounts a tmpfs of `size_bytes` over the existing directory `path`.
  TmpfsMount(std::string path, size_t size_bytes);
  // Detaches the mount, also while a process still has files open in it.
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why mounting failed.
  const std::string& error() const { return error_; }

  // Writes a filler file until the file system refuses more bytes.
  // Returns the number of bytes written.
  size_t Fill();
  // Removes the filler file.
  void Free();
  // Bytes still free for an unprivileged writer.
  size_t Available() const;
  // Bytes the files on it take.
  size_t Used() const;
  // Gives the file system a new size, in place: files stay, open ones
  // too. False when the kernel refused (below what the files take).
  bool Resize(size_t size_bytes);

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace riskd::testing
