#include "internal/config/download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tests/e2e/fixtures/config_server.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace riskd::config {
namespace {

using riskd::testing::ConfigServer;
using riskd::testing::FolderEntries;
using riskd::testing::PathExists;
using riskd::testing::ReadFile;
using riskd::testing::TempDir;
using riskd::testing::WriteFile;

constexpr char kConfig[] = "kafka_endpoint: broker\nkafka_port: 9093\n";

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No proxy settings from the machine running the tests.
ScopedEnv NoProxies() {
  return ScopedEnv({{"http_proxy", nullptr},
                    {"HTTP_PROXY", nullptr},
                    {"https_proxy", nullptr},
                    {"HTTPS_PROXY", nullptr},
                    {"no_proxy", nullptr},
                    {"NO_PROXY", nullptr},
                    {"all_proxy", nullptr},
                    {"ALL_PROXY", nullptr}});
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Serve("config.yaml", kConfig); }

  Status Download(const std::string& url) {
    return DownloadConfigFileTo(url, folder(), DownloadOptions{});
  }
  std::string folder() const { return dir_ / "config"; }

  ScopedEnv env_ = NoProxies();
  ConfigServer server_;
  TempDir dir_;
};

TEST_F(DownloadTest, WritesTheBodyToConfigYamlCreatingTheFolder) {
  ::testing::internal::CaptureStderr();
  Status status = Download(server_.Url("/files/config.yaml"));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(ReadFile(folder() + "/config.yaml"), kConfig);
  EXPECT_EQ(FolderEntries(folder()), std::vector<std::string>{"config.yaml"});

  const size_t downloading = logged.find("msg=\"Downloading configuration file.\"");
  const size_t creating = logged.find("msg=\"Creating configuration file.\"");
  const size_t writing = logged.find("msg=\"Writing configuration file.\"");
  ASSERT_NE(writing, std::string::npos) << logged;
  EXPECT_LT(downloading, creating);
  EXPECT_LT(creating, writing);
}

TEST_F(DownloadTest, ReplacesAnExistingFileAndFollowsNineRedirects) {
  ::mkdir(folder().c_str(), 0755);
  WriteFile(folder() + "/config.yaml", "old: 1\n");
  Status status = Download(server_.Url("/redirect/9/config.yaml"));
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(ReadFile(folder() + "/config.yaml"), kConfig);
}

TEST_F(DownloadTest, FailuresLeaveNoFileAndKeepAnOldOne) {
  struct Case {
    std::string path;
    std::string error;          // the whole text, or its start
    bool body_started = false;  // "Creating configuration file." was logged
    DownloadOptions options = {};
  };
  const auto error = [&](const std::string& path, const std::string& cause) {
    return "Get \"" + server_.Url(path) + "\": " + cause;
  };
  const std::string too_large = "body larger than 1048576 bytes, the limit of a configuration file";
  DownloadOptions short_stall;
  short_stall.stall_timeout = std::chrono::seconds(1);
  DownloadOptions short_total;
  short_total.total_timeout = std::chrono::seconds(2);
  const Case cases[] = {
      {"/status/404", error("/status/404", "unexpected status code 404")},
      {"/status/500", error("/status/500", "unexpected status code 500")},
      {"/status/304", error("/status/304", "unexpected status code 304")},
      {"/redirect/10/config.yaml", error("/files/config.yaml", "stopped after 10 redirects")},
      {"/truncated", error("/truncated", ""), true},
      // Refused on its announced length, before a byte of it is stored.
      {"/large/1048577", error("/large/1048577", too_large)},
      {"/large/2147483648", error("/large/2147483648", too_large)},
      {"/endless", error("/endless", too_large), true},
      // libcurl's own bound.
      {"/endless-headers", error("/endless-headers", "Too large response headers")},
      {"/endless-redirect", error("/endless-redirect", too_large)},
      {"/stall", error("/stall", "stalled: less than 1 byte/s for 1 s"), true, short_stall},
      // Never stalls, never ends; the limit counts the redirect's time too.
      {"/redirect-to?url=/trickle",
       error("/trickle", "not finished within 2 s, the limit of a configuration download"), true,
       short_total},
  };
  for (const Case& c : cases) {
    for (bool old_file : {false, true}) {
      TempDir scratch;
      const std::string target = scratch / "config";
      if (old_file) {
        ::mkdir(target.c_str(), 0755);
        WriteFile(target + "/config.yaml", "old: 1\n");
      }
      ::testing::internal::CaptureStderr();
      Status status = DownloadConfigFileTo(server_.Url(c.path), target, c.options);
      const std::string logged = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(status.ok()) << c.path;
      EXPECT_EQ(status.text().rfind(c.error, 0), 0u) << status.text();
      if (old_file) {
        EXPECT_EQ(ReadFile(target + "/config.yaml"), "old: 1\n") << c.path;
        EXPECT_EQ(FolderEntries(target), std::vector<std::string>{"config.yaml"}) << c.path;
      } else {
        EXPECT_TRUE(FolderEntries(target).empty()) << c.path;
      }
      EXPECT_EQ(logged.find("Creating configuration file.") != std::string::npos, c.body_started)
          << c.path;
    }
  }
}

TEST_F(DownloadTest, The10thRedirectIsNamedByTheAddressItPointsTo) {
  Status status = Download(server_.Url("/loop"));
  ASSERT_FALSE(status.ok());
  // 10 requests were made, and the eleventh never.
  EXPECT_EQ(status.text(), "Get \"" + server_.Url("/loop") + "\": stopped after 10 redirects");
  size_t requests = 0;
  for (size_t pos = 0; (pos = server_.RequestLog().find("GET /loop", pos)) != std::string::npos;
       ++pos) {
    ++requests;
  }
  EXPECT_EQ(requests, 10u);
}

TEST_F(DownloadTest, ABodyOfExactlyTheLimitIsAConfigurationFile) {
  Status status = Download(server_.Url("/large/1048576"));
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_EQ(ReadFile(folder() + "/config.yaml"), std::string(1048576, '#'));
}

TEST_F(DownloadTest, AnEmptySuccessfulAnswerIsAnEmptyFile) {
  Status status = Download(server_.Url("/status/204"));
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_TRUE(PathExists(folder() + "/config.yaml"));
  EXPECT_EQ(ReadFile(folder() + "/config.yaml"), "");
}

TEST_F(DownloadTest, OnlyHttpAndHttpsAreFetched) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Get \"\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1/config.yaml",
       "Get \"ftp://127.0.0.1/config.yaml\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"127.0.0.1/config.yaml", "Get \"127.0.0.1/config.yaml\": unsupported protocol scheme \"\""},
      {server_.Url("/redirect-to?url=file:///etc/passwd"),
       "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const auto& [url, error] : cases) {
    Status status = Download(url);
    ASSERT_FALSE(status.ok()) << url;
    EXPECT_EQ(status.text(), error);
  }
  EXPECT_TRUE(FolderEntries(folder()).empty());
}

TEST_F(DownloadTest, ConnectionFailuresNameTheAddress) {
  Status status = Download("http://127.0.0.1:1/config.yaml");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text().rfind("Get \"http://127.0.0.1:1/config.yaml\": ", 0), 0u)
      << status.text();
}

TEST_F(DownloadTest, AFolderThatCannotBeMadeIsTheError) {
  WriteFile(dir_ / "file", "");
  Status status = DownloadConfigFileTo(server_.Url("/files/config.yaml"), dir_ / "file/config",
                                       DownloadOptions{});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.text(), "mkdir " + (dir_ / "file/config") + ": Not a directory");
}

TEST_F(DownloadTest, ProxiesComeFromTheEnvironment) {
  // The server answers requests sent to it as a proxy; the host name does
  // not resolve, so only a proxied request succeeds.
  const std::string url = "http://config.invalid/files/config.yaml";
  for (const char* variable : {"http_proxy", "HTTP_PROXY"}) {
    ScopedEnv proxy({{variable, server_.Origin().c_str()}});
    Status status = Download(url);
    ASSERT_TRUE(status.ok()) << variable << ": " << status.text();
    EXPECT_EQ(ReadFile(folder() + "/config.yaml"), kConfig);
    EXPECT_NE(server_.RequestLog().find("GET " + url), std::string::npos);
  }
  for (const char* variable : {"no_proxy", "NO_PROXY"}) {
    ScopedEnv proxy({{"http_proxy", server_.Origin().c_str()}, {variable, "example.com,.invalid"}});
    Status status = Download(url);
    ASSERT_FALSE(status.ok()) << variable;
    EXPECT_EQ(status.text().rfind("Get \"" + url + "\": ", 0), 0u) << status.text();
  }
}

TEST_F(DownloadTest, LoopbackAddressesAreNeverProxied) {
  ScopedEnv proxy({{"http_proxy", "http://127.0.0.1:1"}});
  Status status = Download(server_.Url("/files/config.yaml"));
  ASSERT_TRUE(status.ok()) << status.text();
}

TEST_F(DownloadTest, APasswordInTheAddressIsNeverShown) {
  const auto with_password = [](const std::string& url) {
    return std::string(url).insert(url.find("//") + 2, "ops:s3cret@");
  };
  const std::string cases[] = {
      with_password(server_.Url("/status/401")),
      with_password(server_.Url("/loop")),
      server_.Url("/redirect-to?url=ftp://ops:s3cret@127.0.0.1/config.yaml"),
      "http://ops:s3cret@127.0.0.1:1/config.yaml",     // nothing listens
      "http://ops:s3cret@127.0.0.1:port/config.yaml",  // not an address libcurl takes
      "ftp://ops:s3cret@127.0.0.1/config.yaml",
  };
  for (const std::string& url : cases) {
    ::testing::internal::CaptureStderr();
    Status status = Download(url);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(status.ok()) << url;
    EXPECT_EQ(status.text().rfind("Get \"", 0), 0u) << status.text();
    EXPECT_NE(status.text().find("ops:***@127.0.0.1"), std::string::npos) << status.text();
    EXPECT_EQ(status.text().find("s3cret"), std::string::npos) << status.text();
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
  }
}

// A server that accepts connections and never says a word.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(DownloadTest, AServerThatAcceptsAndNeverAnswersIsGivenUp) {
  SilentListener listener;
  const std::string address = "127.0.0.1:" + std::to_string(listener.port()) + "/config.yaml";
  DownloadOptions short_handshake;
  short_handshake.tls_handshake_timeout = std::chrono::seconds(1);
  DownloadOptions short_stall;
  short_stall.stall_timeout = std::chrono::seconds(1);
  struct Case {
    std::string url;
    DownloadOptions options;
    std::string cause;
  };
  const Case cases[] = {
      {"https://" + address, short_handshake, "net/http: TLS handshake timeout"},
      {"http://" + address, short_stall, "stalled: less than 1 byte/s for 1 s"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    Status status = DownloadConfigFileTo(c.url, folder(), c.options);
    ASSERT_FALSE(status.ok()) << c.url;
    EXPECT_EQ(status.text(), "Get \"" + c.url + "\": " + c.cause);
    // Well before the 30 s connect limit, which also covers the handshake.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(FolderEntries(folder()).empty());
  }
}

}  // namespace
}  // namespace riskd::config
