// Which commands still answer "not available in this build" once every module of this build is
// bound as the program binds it. Shrink the list as modules land; never let a command go missing.
#include <gtest/gtest.h>

#include "command_bodies.hpp"
#include "dictation/app.hpp"
#include "api/commands.hpp"
#include "desktop/headless/headless.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "platform/fake/fake_platform.hpp"
#include "settings/settings_fakes.hpp"

namespace fenlo::dictation {
// No monitor is known: the overlay is never shown here.
struct FixedMonitorsForBuild final : MonitorSource {
  std::optional<MonitorInfo> monitor_of(desktop::Window&) override { return std::nullopt; }
  std::optional<MonitorInfo> primary_monitor() override { return std::nullopt; }
};
}  // namespace fenlo::dictation

namespace fenlo::commands {
namespace {

struct NoAccount final : snippets::HistoryAccount {
  std::optional<std::string> current_history_account() override { return std::nullopt; }
};

TEST(CommandsOfThisBuild, ListsExactlyTheCommandsStillMissingTheirModule) {
  FakeClock clock;
  settings::testing::StoreFixture store;
  settings::testing::Peers peers;
  settings::SettingsCommands settings_commands{store.store, peers.refs()};
  NoAccount account;
  snippets::Snippets snippets{store.store, account};
  platform::fake::FakePlatform platform;
  platform::fake::AudioHost audio_host;
  auto unnamed = std::make_shared<platform::fake::AudioDevice>("");
  unnamed->set_name_error("device vanished");
  audio_host.set_input_devices({std::make_shared<platform::fake::AudioDevice>("Desk microphone"), unnamed,
                                std::make_shared<platform::fake::AudioDevice>("Headset")});
  DiagnosticLog diagnostic(store.folder.path(), clock);
  auto app = desktop::headless::HeadlessApp::create({}, {}, clock);
  WindowState window_state;
  NoForeground foreground;
  WindowContext windows{*app, window_state, foreground};
  CommandState state;
  ApiConnection api_connection;
  ApiProxy api_proxy(api_connection);
  NoHistoryAccount no_history;
  ApiServices api{api_connection, api_proxy, no_history, foreground};

  persist::FileWriter writer;
  history::HistoryStore history({.writer = writer,
                                 .clock = clock,
                                 .settings = &store.store,
                                 .data_folder = [&store] {
                                   return std::optional<std::filesystem::path>(store.folder.path());
                                 }});

  Runtime runtime(nullptr, app.get(), clock);
  auto microphone_host = std::make_shared<platform::fake::AudioHost>();
  audio::AudioRecorder recorder(microphone_host, std::make_shared<FakeClock>(), nullptr);
  dictation::VoiceActivityDetector voice_activity;
  dictation::FixedMonitorsForBuild monitors;
  dictation::DictationOverlay overlay(*app, window_state, monitors);
  dictation::NoTray tray;
  shell::RestartReservation restart;
  dictation::DictationApp dictation_app({.app = *app,
                                         .runtime = runtime,
                                         .clock = clock,
                                         .platform = platform,
                                         .recorder = recorder,
                                         .voice_activity = voice_activity,
                                         .settings = store.store,
                                         .api = api_connection,
                                         .snippets = snippets,
                                         .history = history,
                                         .overlay = overlay,
                                         .tray = tray,
                                         .restart = restart,
                                         .connectivity_online = state.connectivity_online});
  auto& dictation_context = dictation_app.context_records();

  Dispatcher dispatcher(app, nullptr);
  bind_modules(dispatcher, {.state = &state,
                            .windows = &windows,
                            .diagnostic_log = &diagnostic,
                            .platform = &platform,
                            .audio_host = &audio_host,
                            .settings_store = &store.store,
                            .settings = &settings_commands,
                            .snippets = &snippets,
                            .api = &api,
                            .history = &history,
                            .dictation = &dictation_app.commands(),
                            .dictation_context = &dictation_context});
  EXPECT_EQ(dispatcher.unavailable(),
            (std::vector<std::string>{
                "set_tray_next_meeting",
                "set_tray_today_meetings",
                "quit_app",
                "acknowledge_app_quit",
                "complete_app_quit",
                "restart_app",
                "is_app_update_safe",
                "download_app_update",
                "start_meeting_recording",
                "stop_meeting_recording",
                "is_meeting_recording",
                "get_current_meeting_session",
                "is_latest_stopped_meeting",
                "set_meeting_notes",
                "set_meeting_mic",
                "get_meeting_audio_level",
                "get_meeting_system_audio",
                "set_meeting_system_audio",
                "get_meeting_capture_health",
                "get_current_transcript",
                "get_current_partial_transcript",
                "get_current_committed_segments",
                "get_current_committed_transcript",
                "get_recording_safeguards",
                "keep_meeting_recording",
                "recording_warning_presented",
                "show_meeting_overlay",
                "show_meeting_overlay_in_place",
                "hide_meeting_overlay",
                "resize_meeting_overlay",
                "show_meeting_view",
                "hide_meeting_view",
                "get_meeting_recordings",
                "upload_meeting_recording",
                "wait_for_meeting_uploads",
                "set_meeting_folder",
                "delete_meeting_recording",
                "reveal_meeting_recording",
                "pending_automatic_recordings",
                "complete_automatic_recording",
                "begin_meeting_account_change",
                "list_meeting_applications",
                "get_meeting_application",
                "get_app_icon",
            }));

  // The bound ones answer through their modules.
  std::vector<Result<desktop::json>> replies;
  auto call = [&](std::string name, desktop::json payload) {
    desktop::InvokeRequest request{.command = name, .payload = std::move(payload), .window_label = "main",
                                   .reply = desktop::Reply(name, [&](Result<desktop::json> r) { replies.push_back(r); })};
    EXPECT_TRUE(dispatcher.dispatch_command(request));
    return replies.back();
  };
  auto settings_json = call("get_user_settings", desktop::json::object());
  ASSERT_TRUE(settings_json);
  EXPECT_EQ(*settings_json, *call("get_user_settings", desktop::json::object()));
  EXPECT_EQ(settings_json->begin().key(), "auto_stop_enabled") << "keys keep the record's order";
  EXPECT_EQ(settings_json->at("vad_sensitivity").dump(), "0.3") << "the compact form of the file and event";
  EXPECT_EQ(call("focus_main_window", desktop::json::object()).error(), "Main window not found");
  EXPECT_EQ(*call("take_crash_reports", desktop::json::object()), desktop::json::array());
  EXPECT_EQ(*call("check_microphone_permission", desktop::json::object()), "authorized");
  EXPECT_EQ(*call("open_microphone_settings", desktop::json::object()), nullptr);
  EXPECT_EQ(*call("request_microphone_access", desktop::json::object()), true);
  EXPECT_EQ(call("list_audio_devices", desktop::json::object())->dump(),
            R"([{"name":"Desk microphone"},{"name":"Headset"}])")
      << "a device whose name cannot be read is left out";
  dictation_context.session_context.push_session_context("earlier words", "other");
  EXPECT_EQ(*call("clear_user_session_state", desktop::json::object()), nullptr);
  EXPECT_TRUE(dictation_context.session_context.session_history_texts().empty());
}

}  // namespace
}  // namespace fenlo::commands
