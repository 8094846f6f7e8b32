// The category of the focused application, worked out from its canonical id: one decides whether
// voice commands apply, the other travels as "category" with polish and smart requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/processes.hpp"

namespace fenlo::dictation::context {

enum class AppCategory : std::uint8_t { kSlack, kTerminal, kBrowser, kTextEditor, kGeneral };
enum class RequestCategory : std::uint8_t { kChat, kEmail, kCode, kOther };

std::string_view name(AppCategory c);      // "slack", ...
std::string_view log_form(AppCategory c);  // "Slack", ...
std::string_view name(RequestCategory c);
std::string_view log_form(RequestCategory c);

AppCategory classify_app_id(const std::optional<std::string>& id);
RequestCategory classify_request_app_id(const std::optional<std::string>& id);

// The canonical id of the foreground application's executable, or none.
std::optional<std::string> focused_app_canonical_id(platform::Applications& apps);
AppCategory classify_focused_app(platform::Applications& apps);
RequestCategory classify_app_name(platform::Applications& apps);

}  // namespace fenlo::dictation::context
