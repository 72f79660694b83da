// Small file helpers for tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace riskd::testing {

std::string ReadFile(const std::string& path);  // empty when missing
void WriteFile(const std::string& path, const std::string& content);
bool PathExists(const std::string& path);
// The names in `folder`, sorted, hidden ones included; none when it is missing.
std::vector<std::string> FolderEntries(const std::string& folder);
std::vector<std::string> Lines(const std::string& text);
// How many times `needle` occurs in `text`, overlapping ones included.
size_t Count(const std::string& text, const std::string& needle);

// The built riskd binary and the source tree.
inline std::string RiskdBinary() { return RISKD_BINARY; }
inline std::string SourceDir() { return RISKD_SOURCE_DIR; }

}  // namespace riskd::testing
