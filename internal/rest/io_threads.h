// The I/O threads of the HTTP server: one single-threaded io_context per
// thread. A connection is bound to one of them for its life, so all of its
// handlers run on that one thread, in order, as on a strand, but without
// the locking a strand over a shared io_context costs on every operation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace riskd::rest {

class IoThreads {
 public:
  explicit IoThreads(int count);
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The context of the accept loop.
  boost::asio::io_context& First() { return *contexts_.front(); }

  // The context for the next connection, round-robin.
  // REQUIRES: called from one thread at a time (the accept loop).
  boost::asio::any_io_executor Next();

  // Starts one detached thread per context. They run for the life of the
  // process; an exception that escapes a handler drops that handler's
  // connection, is written to standard error, and the thread runs on.
  void Start();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> keep_running_;  // a context without work would return from run()
  size_t next_ = 0;
};

}  // namespace riskd::rest
