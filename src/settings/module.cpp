/*
 * Connects the settings commands to the bridge and tells the windows about changes. Handlers pass
 * their arguments to commands_, which works on the same store that the constructor observes. When
 * the store announces a change, the observer emits the new settings as JSON, built from the same
 * text form that the replies use.
 */
#include "settings/module.hpp"
#include "bridge/replies.hpp"

namespace fenlo::settings {

using bridge::Call;
using bridge::json_array;
using bridge::reply_of;
using bridge::json;

Module::Module(SettingsStore& store, desktop::AppPtr app) : store_(store), app_(std::move(app)), commands_(store) {
  // The observer keeps its own copy of the app pointer rather than this module's address.
  store_.observe(ChangeStage::Announcement, [app = app_](const SettingsChange& change) {
    (void)app->emit(kSettingsUpdatedEvent, json::parse(settings_to_json_text(change.settings), nullptr, false));
  });
}

void bind_record_readers(bridge::Dispatcher& d) {
  d.bind_record_reader("Snippet", [](const json& value) -> Result<void> {
    // Wrapping the value in an array lets the list reader check a single snippet. The result is
    // dropped, as only its validity matters here.
    auto list = snippets_from_json_value(json::array({value}));
    if (!list) return fail(list.error());
    return {};
  });
}

void Module::register_commands(bridge::Dispatcher& d) {
  // The replies carry floats in the compact text form of the file and the settings-updated
  // event (0.3, not the widened 0.30000001192092896).
  d.bind("get_user_settings", [this](const Call&) -> Result<json> {
    return json::parse(settings_to_json_text(store_.snapshot()));
  });
  d.bind("update_settings", [this](const Call& call) -> Result<json> {
    return reply_of(commands_.update_settings(*call.get("settings")));
  });
  d.bind("reset_settings", [this](const Call&) -> Result<json> {
    auto r = commands_.reset_settings();
    if (!r) return fail(r.error());
    return json::parse(settings_to_json_text(*r));
  });
  d.bind("get_hotkey_options", [](const Call&) -> Result<json> {
    return json_array(SettingsCommands::get_hotkey_options());
  });
  d.bind("get_vocabulary", [this](const Call&) -> Result<json> { return json(commands_.get_vocabulary()); });
  d.bind("set_vocabulary", [this](const Call& call) -> Result<json> {
    return reply_of(commands_.set_vocabulary(call.get("words")->get<std::vector<std::string>>()));
  });
  d.bind("get_snippets", [this](const Call&) -> Result<json> {
    return json_array(commands_.get_snippets());
  });
  d.bind("save_meeting_overlay_position", [this](const Call& call) -> Result<json> {
    return reply_of(commands_.save_meeting_overlay_position(call.get("x")->get<double>(), call.get("y")->get<double>()));
  });
  bind_record_readers(d);
}

}  // namespace fenlo::settings
