// The logging facade: one spdlog logger per target, named after the module
// ("fenlo_lib::meeting::commands"), every message through the redacting sink set up at start.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace fenlo {

// The logger of one target; created on first use with the process's sinks.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace fenlo
