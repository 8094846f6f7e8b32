/*
 * Attaches the code that answers the interface's commands to the dispatcher, under each command's
 * name. bind_modules is the way in: it binds the record readers first, then calls the bind
 * function of each module whose pointer is set. The bodies are lambdas that read their arguments
 * from the Call, run the module and turn the outcome into JSON or into the failure's own error.
 * They hold references to the modules, not copies, so a module must stay alive as long as its
 * commands can be called.
 */
#include "command_bodies.hpp"

#include <fmt/format.h>

#include "audio/recorder.hpp"
#include "base/log.hpp"
#include "platform/shell.hpp"

namespace fenlo::commands {
namespace {

// A Windows Settings URI, handed to the shell to open; it is not a file path.
constexpr std::string_view kMicrophoneSettingsPage = "ms-settings:privacy-microphone";

// Makes a body that ignores its call and gives the same answer each time. The lambda keeps its own
// copy of `value`, so nothing outside it has to stay alive.
Body constant(json value) {
  return [value](const Call&) -> Result<json> { return value; };
}

}  // namespace

void bind_inline_commands(Dispatcher& d, CommandState& state) {
  d.bind("log_frontend", [](const Call& call) -> Result<json> {
    auto log = logger("frontend");
    std::string level = call.string("level");
    // A call without a source is logged with empty brackets, as "[] message".
    std::string text = fmt::format("[{}] {}", call.optional_string("source").value_or(""), call.string("message"));
    if (level == "error") {
      // The text is passed as an argument and not as the format string, so braces in a frontend
      // message are printed and not parsed.
      log->error("{}", text);
    } else if (level == "warn") {
      log->warn("{}", text);
    } else {
      // An unknown level, a misspelt one included, is logged as info instead of failing the call.
      log->info("{}", text);
    }
    return nullptr;
  });
  d.bind("set_connectivity_online", [&state](const Call& call) -> Result<json> {
    state.connectivity_online.store(call.get("online")->get<bool>());
    return nullptr;
  });
  d.bind("check_accessibility_permission", constant(true));
  d.bind("check_screen_capture_permission", constant(true));
  d.bind("request_screen_capture_access", constant(true));
  // Null is the success reply; nothing is opened.
  d.bind("open_accessibility_settings", constant(nullptr));
  d.bind("open_screen_capture_settings", constant(nullptr));
  d.bind("dismiss_meeting_prompt", [&state](const Call&) -> Result<json> {
    // Dismissing twice leaves the flag set and succeeds both times.
    state.meeting_prompt_dismissed.exchange(true);
    return nullptr;
  });
}

void bind_window_commands(Dispatcher& d, WindowContext& windows) {
  d.bind("show_main_window", [&windows](const Call& call) -> Result<json> {
    if (auto r = ensure_main_window_at_route(windows, call.string("route")); !r) return fail(r.error());
    return nullptr;
  });
  d.bind("focus_main_window", [&windows](const Call&) -> Result<json> {
    if (auto r = focus_main_window_body(windows); !r) return fail(r.error());
    return nullptr;
  });
  d.bind("hide_tray_popup", [&windows](const Call& call) -> Result<json> {
    if (auto r = hide_tray_popup_body(windows, call.window()); !r) return fail(r.error());
    return nullptr;
  });
  d.bind("end_meeting_account_change", [&windows](const Call& call) -> Result<json> {
    // The calling window is the condition for clearing, and the reply is null whether or not
    // anything was cleared.
    windows.state.account_change_owner.clear_if(call.window());
    return nullptr;
  });
}

void bind_diagnostic_commands(Dispatcher& d, DiagnosticLog& log) {
  d.bind("take_crash_reports", [&log](const Call&) -> Result<json> { return json(log.take_crash_reports()); });
}

void bind_platform_commands(Dispatcher& d, platform::Platform& platform) {
  d.bind("check_microphone_permission", [&platform](const Call&) -> Result<json> {
    // The same check as request_microphone_access, answered here as a word and there as a boolean;
    // the interface has to read the two differently.
    return platform::is_microphone_access_allowed(platform) ? "authorized" : "denied";
  });
  // Nothing is asked of the system: the answer is the consent store's, at once.
  d.bind("request_microphone_access", [&platform](const Call&) -> Result<json> {
    return platform::is_microphone_access_allowed(platform);
  });
  d.bind("open_microphone_settings", [&platform](const Call&) -> Result<json> {
    platform::open_with_shell(platform, std::string(kMicrophoneSettingsPage));
    return nullptr;
  });
  d.bind("set_title_bar_colors", [&platform](const Call& call) -> Result<json> {
    // Stays empty when the calling window is not found or gives no native handle. The colors are
    // still passed on then, with no window.
    std::optional<platform::NativeWindow> native;
    if (auto window = call.app().get_window(call.window())) {
      if (auto handle = window->native_handle()) native = *handle;
    }
    platform::set_title_bar_colors(platform, native, call.string("background"), call.get("dark")->get<bool>());
    return nullptr;
  });
}

void bind_audio_commands(Dispatcher& d, audio_host::Host& host) {
  d.bind("list_audio_devices", [&host](const Call&) -> Result<json> {
    json out = json::array();
    // Each bare name is wrapped in an AudioDevice so that the reply lists records in the settings'
    // JSON form, not plain strings.
    for (auto& name : audio::list_input_devices(host)) out.push_back(settings::to_json(settings::AudioDevice{name}));
    return out;
  });
}

void bind_history_commands(Dispatcher& d, history::HistoryStore& history) {
  d.bind("get_dictation_history", [&history](const Call& call) -> Result<json> {
    std::optional<std::uint64_t> limit;
    // An absent limit and a null one both leave `limit` empty, while 0 is passed on as 0.
    if (const json* v = call.get("limit"); v && !v->is_null()) limit = v->get<std::uint64_t>();
    json out = json::array();
    for (const auto& entry : history.get_dictation_history(limit)) out.push_back(history::to_json(entry));
    return out;
  });
  d.bind("delete_history_entry", [&history](const Call& call) -> Result<json> {
    if (auto r = history.delete_history_entry(call.string("id")); !r) return fail(r.error());
    return nullptr;
  });
  d.bind("clear_dictation_history", [&history](const Call&) -> Result<json> {
    if (auto r = history.clear_dictation_history(); !r) return fail(r.error());
    return nullptr;
  });
  d.bind("get_cumulative_stats", [&history](const Call&) -> Result<json> {
    return history::to_json(history.get_cumulative_stats());
  });
}

// Whole settings are read straight from `store`, but changed through `commands`. Synced snippets
// and those waiting for upload go through `snippets` instead, while get_snippets reads from
// `commands`.
void bind_settings_commands(Dispatcher& d, settings::SettingsStore& store, settings::SettingsCommands& commands,
                            snippets::Snippets& snippets) {
  // The replies carry floats in the compact text form of the file and the settings-updated
  // event (0.3, not the widened 0.30000001192092896).
  d.bind("get_user_settings", [&store](const Call&) -> Result<json> {
    // A JSON number is held as a double, so a float has to pass through its short text first:
    // parsing "0.3" gives the double nearest to 0.3, where a direct conversion would keep the
    // float's rounding error.
    return json::parse(settings::settings_to_json_text(store.snapshot()));
  });
  d.bind("update_settings", [&commands](const Call& call) -> Result<json> {
    if (auto r = commands.update_settings(*call.get("settings")); !r) return fail(r.error());
    return nullptr;
  });
  d.bind("reset_settings", [&commands](const Call&) -> Result<json> {
    auto r = commands.reset_settings();
    if (!r) return fail(r.error());
    // The reply is what the reset returned, in the form get_user_settings uses, so no second call
    // is needed to learn the new values.
    return json::parse(settings::settings_to_json_text(*r));
  });
  d.bind("update_hotkey", [&commands](const Call& call) -> Result<json> {
    if (auto r = commands.update_hotkey(call.string("newHotkey")); !r) return fail(r.error());
    return nullptr;
  });
  d.bind("get_hotkey_options", [](const Call&) -> Result<json> {
    json out = json::array();
    for (const auto& option : settings::SettingsCommands::get_hotkey_options()) out.push_back(settings::to_json(option));
    return out;
  });
  d.bind("get_vocabulary", [&commands](const Call&) -> Result<json> { return json(commands.get_vocabulary()); });
  d.bind("set_vocabulary", [&commands](const Call& call) -> Result<json> {
    if (auto r = commands.set_vocabulary(call.get("words")->get<std::vector<std::string>>()); !r) return fail(r.error());
    return nullptr;
  });
  d.bind("get_snippets", [&commands](const Call&) -> Result<json> {
    json out = json::array();
    for (const auto& s : commands.get_snippets()) out.push_back(settings::to_json(s));
    return out;
  });
  d.bind("set_synced_snippets", [&snippets](const Call& call) -> Result<json> {
    // A list that does not parse fails the command here, before `snippets` is touched.
    auto list = settings::snippets_from_json_value(*call.get("snippets"));
    if (!list) return fail(list.error());
    if (auto r = snippets.set_synced_snippets(std::move(*list)); !r) return fail(r.error());
    return nullptr;
  });
  d.bind("pending_snippet_upload", [&snippets](const Call&) -> Result<json> {
    json out = json::array();
    for (const auto& s : snippets.pending_snippet_upload()) out.push_back(settings::to_json(s));
    return out;
  });
  d.bind("save_meeting_overlay_position", [&commands](const Call& call) -> Result<json> {
    // Whole numbers are accepted too: get<double> converts a JSON integer such as 40 to 40.0.
    auto r = commands.save_meeting_overlay_position(call.get("x")->get<double>(), call.get("y")->get<double>());
    if (!r) return fail(r.error());
    return nullptr;
  });
}

void bind_dictation_context_commands(Dispatcher& d, dictation::DictationContextRecords& records) {
  d.bind("clear_user_session_state", [&records](const Call&) -> Result<json> {
    dictation::clear_user_session_state(records);
    return nullptr;
  });
}

// The readers only judge a value: they return success or the error text, and what was parsed on
// the way is dropped.
void bind_record_readers(Dispatcher& d) {
  d.bind_record_reader("Snippet", [](const json& value) -> Result<void> {
    // The snippet parser takes a list, so the single value is wrapped as a list of one. This way
    // the reader and set_synced_snippets accept the same snippets.
    auto list = settings::snippets_from_json_value(json::array({value}));
    if (!list) return fail(list.error());
    return {};
  });
  d.bind_record_reader("RestartReason", [](const json& value) -> Result<void> {
    if (!value.is_string()) {
      // The value is shown as its JSON text, so 5 gives "invalid type: 5, expected enum
      // RestartReason"; an object is shown only as "map".
      return fail(fmt::format("invalid type: {}, expected enum RestartReason", value.is_object() ? "map" : value.dump()));
    }
    // get_ref throws on a value of another type, so the string check above has to come first.
    const auto& s = value.get_ref<const std::string&>();
    // The match is exact and case counts: "Restart" is refused as an unknown variant.
    if (s == "restart" || s == "update" || s == "quiet") return {};
    return fail(fmt::format("unknown variant `{}`, expected one of `restart`, `update`, `quiet`", s));
  });
}

void bind_modules(Dispatcher& d, const Modules& m) {
  bind_record_readers(d);
  if (m.state) bind_inline_commands(d, *m.state);
  if (m.windows) bind_window_commands(d, *m.windows);
  if (m.diagnostic_log) bind_diagnostic_commands(d, *m.diagnostic_log);
  if (m.platform) bind_platform_commands(d, *m.platform);
  if (m.audio_host) bind_audio_commands(d, *m.audio_host);
  // These commands need all three modules; with one of them null, none of the settings commands is
  // bound.
  if (m.settings_store && m.settings && m.snippets) bind_settings_commands(d, *m.settings_store, *m.settings, *m.snippets);
  if (m.api) bind_api_commands(d, *m.api);
  if (m.history) bind_history_commands(d, *m.history);
  if (m.dictation) bind_dictation_commands(d, *m.dictation);
  if (m.dictation_context) bind_dictation_context_commands(d, *m.dictation_context);
}

}  // namespace fenlo::commands
