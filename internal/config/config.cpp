#include "internal/config/config.h"

#include <cstdio>
#include <cstdlib>

#include "internal/config/config_file.h"
#include "internal/config/config_store.h"
#include "internal/config/download.h"
#include "internal/config/file_exists.h"
#include "internal/config/setting_keys.h"
#include "internal/logs/logger.h"

namespace riskd::config {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/config";

constexpr char kConfigPath[] = "./config/config.yaml";

// Written once by InitConfig before any other thread exists, then only read.
const ConfigStore* g_store = nullptr;

// Start-up cannot go on: the text on standard error, status 2, and nothing
// on standard output.
[[noreturn]] void Stop(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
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

}  // namespace

void InitConfig() {
  Result<bool> exists = fileExists(kConfigPath);
  if (!exists.ok()) Stop(exists.status().text());
  if (!exists.value()) {
    const char* url = std::getenv("CONFIG_URL");
    Status downloaded = downloadConfigFile(url != nullptr ? url : "");
    if (!downloaded.ok()) Stop(downloaded.text());
  }
  Result<ConfigStore> store = LoadConfig();
  if (!store.ok()) {
    Stop("Fatal Error. Could not locate the config file: " + store.status().text() + " \n");
  }
  g_store = new ConfigStore(std::move(store.value()));  // lives as long as the process
}

void CheckSettingShapes() {
  if (g_store == nullptr) return;
  for (std::string_view key : kSingleValueKeys) {
    if (const Status shape = g_store->CheckSingleValue(key); !shape.ok()) LOG_FATAL(shape);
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
