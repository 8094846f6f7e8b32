// The values of a new settings record as TypeScript, written beside the interface's generated
// contract: the interface's test replies and fallbacks start from the core's own values, so the
// two cannot drift apart.
#pragma once

#include <string>

namespace fenlo::settings {

// The text of `ui/src/bridge/defaults.generated.ts`.
std::string generate_defaults_typescript();

}  // namespace fenlo::settings
