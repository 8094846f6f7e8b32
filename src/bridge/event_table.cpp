/*
 * Gathers the name and TypeScript payload type of each event the core can send into one table.
 * Constant arrays per feature are exposed as spans, `event_table()` walks those spans in a fixed
 * order, and `declare` admits an entry only after `find` has looked for its name among the ones
 * already held. Entries therefore stay unique by name and keep the order of their first
 * declaration.
 */
#include "bridge/event_table.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace fenlo::bridge {

void EventTable::declare(EventSpec event) {
  if (const auto* known = find(event.name)) {
    // Payloads are compared as text, not as types: `Settings | null` and `null | Settings` count
    // as different and throw, although TypeScript treats them as equal.
    if (known->payload == event.payload) return;
    throw std::logic_error(fmt::format("event {} declared with payload {} and with payload {}", event.name,
                                       known->payload, event.payload));
  }
  // Only the string views are stored, so the text behind them must outlive the table; the literals
  // below do. Growing the vector can move its entries, which invalidates pointers from `find` and
  // spans from `entries()` taken earlier.
  entries_.push_back(event);
}

// Stops at the first conflict by letting the exception through; events added before it stay in the
// table.
void EventTable::declare(std::span<const EventSpec> events) {
  for (const auto& event : events) declare(event);
}

const EventSpec* EventTable::find(std::string_view name) const {
  auto it = std::ranges::find(entries_, name, &EventSpec::name);
  return it == entries_.end() ? nullptr : &*it;
}

namespace {

// Payload types name records of the generated declarations (see record_types.hpp).
constexpr EventSpec kAppEvents[] = {
    {"fenlo://main-focus-changed", "boolean"},
    // Also sent by the meeting overlay to the main window.
    {"app://navigate", "AppNavigation"},
    {"app-quit-requested", "number"},
    {"app-quit-cancelled", "number"},
};

constexpr EventSpec kSettingsEvents[] = {
    {"settings-updated", "Settings"},
    {"meeting-prompt-cleared", "null"},
};

constexpr EventSpec kApiEvents[] = {
    {"auth-callback-url", "string"},
};

constexpr EventSpec kHistoryEvents[] = {
    {"dictation-history-changed", "null"},
};

constexpr EventSpec kDictationEvents[] = {
    {"dictation-state-changed", "DictationStatus"},
    {"dictation-complete", "DictationResult"},
    {"smart-mode-result", "SmartModeResult"},
    {"dictation-injection-error", "InjectionErrorNotice"},
    // The hotkey setting the user should hold longer.
    {"dictation-tap-alert", "string"},
    {"dictation-offline-alert", "null"},
    {"dictation-error", "DictationError"},
    {"dictation-busy", "null"},
    {"dictation-timing", "DictationTimings"},
};

constexpr EventSpec kMeetingEvents[] = {
    {"meeting-view://refresh", "null"},
    {"meeting-recording-started", "MeetingRecordingStarted"},
    {"meeting-recording-stopped", "MeetingRecordingStopped"},
    {"meeting-recording-interrupted", "MeetingRecordingInterrupted"},
    {"meeting-safeguards", "SafeguardWarning | null"},
    {"meeting-auto-stopped", "MeetingAutoStopped"},
    {"meeting-audio-sources-changed", "MeetingSystemAudio"},
    // To the meeting overlay only, when it appears or disappears.
    {"meeting-hover", "boolean"},
    {"meeting-transcript-state", "MeetingTranscriptState"},
    {"meeting-detected", "MeetingDetection"},
    {"meeting-mic-active", "MeetingMicActive"},
    {"meeting-mic-inactive", "Record<string, never>"},
    {"meeting-closed", "MeetingClosed"},
};

constexpr EventSpec kTrayEvents[] = {
    {"tray://start-recording", "TrayStartRecording | null"},
    {"tray://stop-recording", "null"},
};

constexpr EventSpec kUpdatesEvents[] = {
    {"app-update-progress", "AppUpdateProgress"},
    {"app-update-blocked", "null"},
};

}  // namespace

std::span<const EventSpec> app_events() { return kAppEvents; }
std::span<const EventSpec> settings_events() { return kSettingsEvents; }
std::span<const EventSpec> api_events() { return kApiEvents; }
std::span<const EventSpec> history_events() { return kHistoryEvents; }
std::span<const EventSpec> dictation_events() { return kDictationEvents; }
std::span<const EventSpec> meeting_events() { return kMeetingEvents; }
std::span<const EventSpec> tray_events() { return kTrayEvents; }
std::span<const EventSpec> updates_events() { return kUpdatesEvents; }

// Builds a new table on each call. The list order decides the positions: four app events, two of
// settings and one of api come first, so `dictation-history-changed` lands at index 7.
EventTable event_table() {
  EventTable table;
  for (auto events : {app_events(), settings_events(), api_events(), history_events(), dictation_events(),
                      meeting_events(), tray_events(), updates_events()}) {
    table.declare(events);
  }
  return table;
}

}  // namespace fenlo::bridge
