// The TLS of both listeners for the life of the process: loaded at start,
// reloaded on SIGHUP, watched for expiry once a day.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/tls/listener_tls.h"

namespace riskd::tls {

class ServedTls {
 public:
  // Reads the http_* keys, and the ops_* keys when `ops_address` is set,
  // and loads their files; a fault is fatal (a fatal record naming the key
  // and the reason, exit status 1). Logs each served certificate. With
  // neither listener on TLS it writes nothing. Starts no thread.
  // REQUIRES: called once, on the main thread, after CheckSettingShapes.
  static ServedTls& Load();

  // With a listener on TLS, starts the thread that warns once a day of
  // certificates close to their end. REQUIRES: the service's signals are
  // blocked (service/shutdown.h), so that the thread never takes one.
  void StartExpiryWatch() const;

  // Null for a listener that serves plain HTTP.
  const ListenerTls* http() const { return http_.get(); }
  const ListenerTls* ops() const { return ops_.get(); }

  // Reloads every listener's files (ListenerTls::Reload). Called by the
  // thread that takes SIGHUP.
  void Reload();

  // The served certificates' ends, by listener, for /metrics. Any thread.
  std::vector<std::pair<std::string, double>> ExpiryTimestamps() const;

 private:
  ServedTls() = default;
  [[noreturn]] void WatchExpiry() const;

  std::unique_ptr<ListenerTls> http_;
  std::unique_ptr<ListenerTls> ops_;
};

}  // namespace riskd::tls
