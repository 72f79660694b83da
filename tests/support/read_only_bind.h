// ReadOnlyBind: a directory made read-only for one test while a process
// keeps files in it open for writing.
//
// The kernel refuses to remount a file system read-only while a file on it
// is open for writing (EBUSY), so a read-only bind mount of the directory is
// laid over the directory itself: every path opened from then on (a new
// database connection, a journal) meets a read-only file system, while
// descriptors opened before still reach the writable one underneath, as when
// a file system turns read-only under a running service. Mounting needs
// privileges; a test that cannot mount skips with the reason.
//
//   ReadOnlyBind read_only(riskd.Path("data"));
//   if (!read_only.mounted()) GTEST_SKIP() << read_only.error();
//   read_only.Remove();   // writable again
#pragma once

#include <string>

namespace riskd::testing {

class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(std::string path);
  // Removes the bind when it is still there.
  ~ReadOnlyBind();
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

  bool mounted() const { return mounted_; }
  // Why mounting failed.
  const std::string& error() const { return error_; }

  // Detaches the read-only bind: the directory is writable again.
  void Remove();

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace riskd::testing
