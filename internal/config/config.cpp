// Placeholder until the configuration bootstrap lands.
#include "internal/config/config.h"

namespace riskd::config {
void InitConfig() {}
std::string settingText(std::string_view) { return ""; }
}  // namespace riskd::config
