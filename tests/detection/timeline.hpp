// Runs a detection timeline kept as JSON beside the tests: per cycle the time, the windows on
// screen (title, pid, hwnd, flags) or the microphone users, the flags that changed, and the
// events expected from that cycle. Flags keep their value until a later cycle changes them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "detection/actions.hpp"

namespace fenlo::detection::testing {

using nlohmann::json;

inline json load_fixture(const std::string& name) {
  std::ifstream in(std::string(FENLO_DETECTION_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

inline Clock::Instant at_seconds(double s) {
  return Clock::Instant{} + std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

// Events and prompts in the fixture's form: {"emit": name, "payload": {...}} or "overlay".
inline json observable(const std::vector<Action>& actions) {
  json out = json::array();
  for (const auto& a : actions) {
    if (a.kind == Action::Kind::Emit) out.push_back({{"emit", a.text}, {"payload", a.payload}});
    if (a.kind == Action::Kind::ShowOverlay) out.push_back("overlay");
  }
  return out;
}

// Log lines other than heartbeats.
inline json log_lines(const std::vector<Action>& actions) {
  json out = json::array();
  for (const auto& a : actions) {
    if (a.kind == Action::Kind::Log && a.text.find("heartbeat") == std::string::npos) out.push_back(a.text);
  }
  return out;
}

inline void expect_cycle(const json& cycle, const std::vector<Action>& actions, const std::string& where) {
  EXPECT_EQ(observable(actions), cycle.value("expect", json::array())) << where;
  if (cycle.contains("logs")) {
    EXPECT_EQ(log_lines(actions), cycle["logs"]) << where;
  }
}

}  // namespace fenlo::detection::testing
