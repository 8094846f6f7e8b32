#include "settings/typescript.hpp"

#include <string_view>

#include <fmt/format.h>

#include "base/strict_json.hpp"
#include "settings/settings.hpp"

namespace fenlo::settings {
namespace {

constexpr std::string_view kHeader = R"TS(// Generated from the core's new settings record: do not edit by hand.
// Regenerate with `cmake --build --preset dev --target generate_ui_bridge_types`.

import type { Settings } from './commands.generated';

/** A new settings record as the core writes it (the core picks its language from the system's). */
export const DEFAULT_SETTINGS: Readonly<Settings> = {
)TS";

}  // namespace

std::string generate_defaults_typescript() {
  std::string out(kHeader);
  // The reply form: floats in their shortest text, as `get_user_settings` sends them.
  const auto record = Json::parse(settings_to_json_text(Settings{}));
  for (const auto& [key, value] : record.items()) out += fmt::format("  {}: {},\n", key, strict_json::dump(value, -1));
  return out + "};\n";
}

}  // namespace fenlo::settings
