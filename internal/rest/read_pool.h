// ReadPool: threads for the store reads that may have to wait for the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace riskd::rest {

// Jobs that read the store and may wait up to its busy timeout for the
// file's lock, run off the I/O threads so that the wait stalls no
// connection. A thread takes a share of the jobs waiting at that moment (so
// the other threads get work too) and runs them inside one read transaction
// (database::ReadTogether): when the lock comes free, a backlog is answered
// under one lock instead of taking it once per request.
//
// Thread safety: Post may be called from any thread.
class ReadPool {
 public:
  using Job = std::function<void()>;

  explicit ReadPool(int threads);
  // Runs the jobs already posted, then joins the threads.
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  void Post(Job job);

 private:
  void Run();
  void RunUnderOneLock(std::vector<Job>& share);
  // REQUIRES: mutex_ is held and jobs_ is not empty.
  std::vector<Job> TakeShare();

  // Constant after construction.
  const size_t thread_count_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;   // protected by mutex_
  bool stopping_ = false;  // protected by mutex_

  std::vector<std::thread> threads_;
};

}  // namespace riskd::rest
