/*
 * Returns the logger registered under a name, first cloning the default one, sinks and level
 * included, if none exists.
 */
#include "log.hpp"

#include <string>

namespace fenlo {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

}  // namespace fenlo
