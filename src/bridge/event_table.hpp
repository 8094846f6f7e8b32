// The events the core sends to the web interface, each with the TypeScript type of its payload:
// the other half of the bridge contract beside the command table. The interface's declarations
// are generated from it, so a listener of a name the core does not send, or one that reads a
// payload of another shape, fails to compile there; a test fails when the core sends a name that
// is not declared here.
//
// Every feature owns the list of the events it emits and declares it into one table; the table
// refuses the same name declared twice with different payloads, because the interface could then
// not know which one to expect.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace fenlo::bridge {

struct EventSpec {
  std::string_view name;
  std::string_view payload;  // TypeScript type of the payload; "null" for events without one
  bool operator==(const EventSpec&) const = default;
};

class EventTable {
 public:
  // Adds the events of one feature. Declaring an event again with the same payload is harmless
  // (two features may send the same event); with another payload it is a programming error.
  void declare(EventSpec event);
  void declare(std::span<const EventSpec> events);

  const EventSpec* find(std::string_view name) const;
  bool declares(std::string_view name) const { return find(name) != nullptr; }
  // In the order they were declared.
  std::span<const EventSpec> entries() const { return entries_; }

 private:
  std::vector<EventSpec> entries_;
};

// The events of each feature, until each feature's module declares its own.
std::span<const EventSpec> app_events();
std::span<const EventSpec> settings_events();
std::span<const EventSpec> api_events();
std::span<const EventSpec> history_events();
std::span<const EventSpec> dictation_events();
std::span<const EventSpec> meeting_events();
std::span<const EventSpec> tray_events();
std::span<const EventSpec> updates_events();

// Every feature's list above, in that order.
EventTable event_table();

}  // namespace fenlo::bridge
