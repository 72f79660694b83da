/*
 * Creates the contexts with their work guards up front, hands them out in turn, and runs each on a
 * detached thread.
 */
#include "internal/rest/io_threads.h"

#include <exception>
#include <string>
#include <thread>

#include "internal/rest/error_log.h"
#include "internal/threads/thread_name.h"

namespace riskd::rest {
namespace {

void RunIo(boost::asio::io_context& io) {
  NameThisThread("riskd:http");
  for (;;) {
    try {
      // After a handler throws, run() may be called again without restart(), and goes on with the
      // work still queued.
      io.run();
      return;
    } catch (const std::exception& e) {
      WriteErrorLine(std::string("http: ") + e.what());
    }
  }
}

}  // namespace

IoThreads::IoThreads(int count) {
  for (int i = 0; i < count; ++i) {
    // Hint 1: each context is run by exactly one thread.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    keep_running_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

boost::asio::any_io_executor IoThreads::Next() {
  boost::asio::io_context& io = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return io.get_executor();
}

void IoThreads::Start() {
  for (auto& io : contexts_) {
    // The thread keeps a plain reference, so this object must outlive it.
    std::thread([&io = *io] { RunIo(io); }).detach();
  }
}

}  // namespace riskd::rest
