// The tray's commands: the web interface hands over the next meeting and today's meetings.
#pragma once

#include "bridge/dispatcher.hpp"
#include "tray/controller.hpp"

namespace fenlo::tray {

// Binds the reader of `TodayMeetingInput` (also without a tray: the fuzz target decodes with it).
void bind_record_readers(bridge::Dispatcher& dispatcher);

// Binds `set_tray_next_meeting`, `set_tray_today_meetings` and the reader of `TodayMeetingInput`.
void register_tray_commands(bridge::Dispatcher& dispatcher, TrayController& tray);

}  // namespace fenlo::tray
