// downloadConfigFile: fetches the configuration file over HTTP(S).
//
// One GET, no overall time limit (the body is read to its end however long
// it takes); connecting gives up after 30 s and a TLS handshake after 10 s.
// HTTPS servers are checked against the system's trusted certificates.
// Proxies come from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (or their lower-case
// forms), chosen for each request by its scheme; localhost and loopback
// addresses are never proxied. Redirects are followed; the tenth in a row is
// refused. Only an answer with a 2xx status is a configuration file.
//
// Error texts name the method, the quoted address and the cause:
//   Get "http://host/config.yaml": stopped after 10 redirects
//   Get "": unsupported protocol scheme ""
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
};

// Downloads `url` to `folder`/config.yaml, creating `folder` when missing.
// The body is written under a temporary name in `folder` and renamed over
// config.yaml only once it is complete: a failed download leaves no file
// behind and an existing config.yaml as it was. Logs "Downloading
// configuration file.", then, once a 2xx answer has come, "Creating
// configuration file." and "Writing configuration file.".
// REQUIRES: called before other threads use libcurl (it may initialise it).
Status DownloadConfigFileTo(std::string_view url, const std::string& folder,
                            const DownloadOptions& options);

// DownloadConfigFileTo(url, "./config", DownloadOptions{}).
Status downloadConfigFile(std::string_view url);

}  // namespace riskd::config
