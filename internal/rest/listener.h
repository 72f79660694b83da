// The listening socket of the HTTP server and its accept loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "internal/rest/accept_retry.h"
#include "internal/rest/listen_address.h"
#include "internal/status/status.h"

namespace riskd::rest {

class Listener {
 public:
  // Names the executor each accepted connection is bound to.
  using PickExecutor = std::function<boost::asio::any_io_executor()>;
  // Gets each accepted connection, already set up.
  using OnConnection = std::function<void(boost::asio::ip::tcp::socket)>;
  // Asked before each accept: false keeps connections waiting in the listen
  // queue for now (descriptor_reserve.h).
  using RoomForConnection = std::function<bool()>;

  // Binds `address`. Without a host, its port on every local address: one
  // IPv6 socket that also takes IPv4 connections, or an IPv4 socket where
  // the host has no IPv6; with one, the first address the host name gives.
  // The error's text names the step and the system's error, as in
  // "listen tcp :8080: bind: address already in use".
  // The accept loop runs on `io`.
  static Result<std::unique_ptr<Listener>> Open(boost::asio::io_context& io,
                                                const ListenAddress& address,
                                                PickExecutor pick_executor,
                                                OnConnection on_connection,
                                                RoomForConnection room_for_connection);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts the accept loop on the io_context given to Open. Every accepted
  // connection gets TCP keep-alive (15 s idle and interval), no Nagle and the
  // executor pick_executor names. While room_for_connection says no, the
  // loop asks again every 100 ms instead of accepting.
  // Temporary failures are retried (accept_retry.h), each with a line on
  // standard error; any other failure ends the loop and is handed to the
  // future. REQUIRES: called once, before the io_context runs.
  std::future<Status> Start();

  // Stops accepting: the listening socket is closed (new connections are
  // refused), connections already accepted go on, and the future of Start
  // becomes ok. Any thread.
  void Close();

 private:
  Listener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
           PickExecutor pick_executor, OnConnection on_connection,
           RoomForConnection room_for_connection);

  void DoAccept();
  // The accept loop's end after Close.
  void Closed();
  void RetryAfter(std::chrono::milliseconds wait);
  void OnAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);

  // Constant after construction.
  const PickExecutor pick_executor_;
  const OnConnection on_connection_;
  const RoomForConnection room_for_connection_;
  std::string address_text_;  // "[::]:8080", for error texts

  // Only one accept or retry wait is pending at a time, so these are used
  // by one handler at a time and need no lock.
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  AcceptBackoff backoff_;
  std::promise<Status> failure_;
  bool closing_ = false;  // set by Close, on the acceptor's executor
};

}  // namespace riskd::rest
