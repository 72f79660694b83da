// downloadConfigFile: fetches the configuration file over HTTP(S).
//
// One GET. Connecting gives up after 30 s and a TLS handshake after 10 s; a
// transfer slower than 1 byte/s for 30 s is given up, and so is a download
// (redirects included) not finished after 5 minutes, so that start-up
// always ends. A body larger than the limit of a configuration file (1 MiB)
// is refused as soon as it is announced or passes the limit. HTTPS servers
// are checked against the system's trusted certificates. Proxies come from
// HTTP_PROXY / HTTPS_PROXY / NO_PROXY (or their lower-case forms), chosen
// for each request by its scheme; localhost and loopback addresses are never
// proxied. Redirects are followed; the tenth in a row is refused. Only an
// answer with a 2xx status is a configuration file.
//
// Error texts name the method, the quoted address (its password shown as
// "***") and the cause:
//   Get "http://host/config.yaml": stopped after 10 redirects
//   Get "": unsupported protocol scheme ""
//   Get "http://ops:***@host/config.yaml": unexpected status code 401
//   Get "http://host/config.yaml": stalled: less than 1 byte/s for 30 s
//   Get "http://host/config.yaml": not finished within 300 s, the limit of a
//       configuration download
//   Get "http://host/config.yaml": body larger than 1048576 bytes, the limit
//       of a configuration file
// A failure to store the body gives the failed file operation instead.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace riskd::config {

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds tls_handshake_timeout = std::chrono::seconds(10);
  // Less than 1 byte/s for this long (whole seconds, at least one) is a
  // stall.
  std::chrono::seconds stall_timeout = std::chrono::seconds(30);
  // The whole download, every redirect included.
  std::chrono::milliseconds total_timeout = std::chrono::minutes(5);
};

// Downloads `url` to `folder`/config.yaml, creating `folder` when missing.
// The body gets the name config.yaml only once it is complete (AtomicFile):
// a failed or killed download leaves no file behind and an existing
// config.yaml as it was. Logs "Downloading
// configuration file.", then, once a 2xx answer has come, "Creating
// configuration file." and "Writing configuration file.".
// REQUIRES: called before other threads use libcurl (it may initialise it).
Status DownloadConfigFileTo(std::string_view url, const std::string& folder,
                            const DownloadOptions& options);

// DownloadConfigFileTo(url, "./config", DownloadOptions{}).
Status downloadConfigFile(std::string_view url);

}  // namespace riskd::config
