// A feature as a plugin: one object per room that binds that room's commands, takes its step of
// the start-up order, stops what it started and names the events it emits. `Core` holds the
// list of modules; its order is the start-up order.
#pragma once

#include <string_view>
#include <vector>

#include "bridge/dispatcher.hpp"

namespace fenlo::bridge {

class Module {
 public:
  virtual ~Module() = default;

  virtual std::string_view name() const = 0;
  // This room's commands, nobody else's.
  virtual void register_commands(bridge::Dispatcher&) {}
  // Its step of the setup sequence, on the main thread; it handles its own failures.
  virtual void start() {}
  // Called in the reverse order, before the runtime goes down; nothing may start a task after.
  virtual void stop() {}
  // The events this module sends to the windows.
  virtual std::vector<std::string_view> events() const { return {}; }
};

}  // namespace fenlo::bridge
