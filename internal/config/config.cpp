#include "internal/config/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/config/config_file.h"
#include "internal/config/config_store.h"
#include "internal/config/download.h"
#include "internal/config/file_exists.h"
#include "internal/config/nearest_key.h"
#include "internal/config/setting_keys.h"
#include "internal/logs/logger.h"

namespace riskd::config {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/config";
using logs::LogLevel;

constexpr char kConfigPath[] = "./config/config.yaml";

// Written once by InitConfig before any other thread exists, then only read.
const ConfigStore* g_store = nullptr;

void WriteReason(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
}

// Start-up cannot go on: the text on standard error, status 2, and nothing
// on standard output.
[[noreturn]] void Stop(const std::string& text) {
  WriteReason(text);
  std::exit(2);
}

Result<ConfigStore> LoadConfig() {
  Result<std::string> folder = ConfigFolder();
  if (!folder.ok()) return folder.status();
  Result<std::string> path = FindConfigFile(folder.value());
  if (!path.ok()) return path.status();
  Result<std::string> content = ReadWholeFile(path.value());
  if (!content.ok()) return content.status();
  Result<ConfigStore> store = ConfigStore::Parse(content.value());
  if (!store.ok()) return Status::Error("While parsing config: " + store.status().text());
  return store;
}

// A misspelt key is otherwise read as absent, and riskd runs on the
// default unawares.
void WarnUnknownKeys(const ConfigStore& store) {
  std::vector<std::string_view> known;
  for (const SettingKey& key : kSettingKeys) known.push_back(key.name);
  for (const std::string& key : store.Keys()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    if (const std::optional<std::string_view> near = NearestKey(key, known)) {
      LOG_MESSAGE(LogLevel::kWarning, "Unknown key ", key,
                  " in the configuration, ignored; did you mean ", *near, "?");
    } else {
      LOG_MESSAGE(LogLevel::kWarning, "Unknown key ", key, " in the configuration, ignored.");
    }
  }
}

// Without a file and without an address, the client's own error (an empty
// address has no scheme) does not say what is missing.
void ExplainNoConfiguration() {
  const Result<std::string> folder = ConfigFolder();
  LOG_MESSAGE(LogLevel::kError, "No configuration: ", folder.ok() ? folder.value() : "./config",
              " holds no config.yaml and CONFIG_URL is not set.");
}

}  // namespace

void InitConfig() {
  Result<bool> exists = fileExists(kConfigPath);
  if (!exists.ok()) Stop(exists.status().text());
  if (!exists.value()) {
    const char* url = std::getenv("CONFIG_URL");
    Status downloaded = downloadConfigFile(url != nullptr ? url : "");
    if (!downloaded.ok()) {
      WriteReason(downloaded.text());
      if (url == nullptr || *url == '\0') ExplainNoConfiguration();
      std::exit(2);
    }
  }
  Result<ConfigStore> store = LoadConfig();
  if (!store.ok()) {
    Stop("Fatal Error. Could not locate the config file: " + store.status().text() + " \n");
  }
  g_store = new ConfigStore(std::move(store.value()));  // lives as long as the process
}

void CheckSettings() {
  if (g_store == nullptr) return;
  WarnUnknownKeys(*g_store);
  for (const SettingKey& key : kSettingKeys) {
    if (key.shape != SettingShape::kOneValue) continue;
    if (const Status shape = g_store->CheckSingleValue(key.name); !shape.ok()) LOG_FATAL(shape);
  }
}

std::string settingText(std::string_view key) {
  return g_store != nullptr ? g_store->Text(key) : std::string();
}

Result<std::vector<std::string>> settingList(std::string_view key) {
  if (g_store == nullptr) return std::vector<std::string>();
  return g_store->List(key);
}

}  // namespace riskd::config
