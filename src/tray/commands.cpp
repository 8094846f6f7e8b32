/*
 * Connects the dispatcher to the tray controller: the handlers decode the call's arguments, pass
 * them on and answer with JSON null. Decoding errors of the meeting list are returned before the
 * tray is touched.
 */
#include "tray/commands.hpp"

namespace fenlo::tray {
namespace {

std::optional<std::string> optional_string(const bridge::Call& call, std::string_view key) {
  // A missing key and an explicit null count alike as no value.
  const auto* v = call.get(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> optional_i64(const bridge::Call& call, std::string_view key) {
  const auto* v = call.get(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->get<std::int64_t>();
}

}  // namespace

void bind_record_readers(bridge::Dispatcher& dispatcher) {
  dispatcher.bind_record_reader("TodayMeetingInput", [](const bridge::json& value) -> Result<void> {
    // The parsed meeting is thrown away; the reader reports just whether the value decodes.
    if (auto read = today_meeting_from_json(value); !read) return fail(read.error());
    return {};
  });
}

void register_tray_commands(bridge::Dispatcher& dispatcher, TrayController& tray) {
  // Also binds the record reader, so a caller of this function need not do so itself.
  bind_record_readers(dispatcher);
  // The handlers keep a reference to `tray`, which must outlive their use by the dispatcher.
  dispatcher.bind("set_tray_next_meeting", [&tray](const bridge::Call& call) -> Result<bridge::json> {
    tray.store_tray_next_meeting(optional_string(call, "id"), optional_string(call, "title"),
                                 optional_i64(call, "startMs"), optional_i64(call, "endMs"),
                                 optional_string(call, "platform"));
    return nullptr;
  });
  dispatcher.bind("set_tray_today_meetings", [&tray](const bridge::Call& call) -> Result<bridge::json> {
    const auto* list = call.get("meetings");
    // A missing list is passed on as JSON null, which leaves the verdict to the parser.
    auto meetings = today_meetings_from_json(list ? *list : bridge::json(nullptr));
    if (!meetings) return fail(meetings.error());
    tray.store_tray_today_meetings(std::move(*meetings));
    return nullptr;
  });
}

}  // namespace fenlo::tray
