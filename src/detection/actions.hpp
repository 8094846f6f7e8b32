// What one detection cycle asks the outside world to do, in order: log lines, events to every
// window and meeting prompts. The cycles stay pure steps; the loop that runs them carries these
// out, and tests read them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/common.h>

namespace fenlo::detection {

struct Action {
  enum class Kind { Log, Emit, ShowOverlay };
  Kind kind = Kind::Log;
  spdlog::level::level_enum level = spdlog::level::info;  // Log
  std::string text;                                        // Log: the line; Emit: the event
  nlohmann::json payload;                                  // Emit
  friend bool operator==(const Action&, const Action&) = default;
};

inline Action log_action(spdlog::level::level_enum level, std::string text) {
  return {Action::Kind::Log, level, std::move(text), {}};
}
inline Action emit_action(std::string event, nlohmann::json payload) {
  return {Action::Kind::Emit, spdlog::level::info, std::move(event), std::move(payload)};
}
inline Action overlay_action() { return {Action::Kind::ShowOverlay, spdlog::level::info, {}, {}}; }

inline constexpr std::string_view kMeetingDetected = "meeting-detected";
inline constexpr std::string_view kMeetingClosed = "meeting-closed";
inline constexpr std::string_view kMeetingMicActive = "meeting-mic-active";
inline constexpr std::string_view kMeetingMicInactive = "meeting-mic-inactive";

}  // namespace fenlo::detection
