// Which commands still answer "not available in this build" on the `Core` the program builds.
// Shrink the list as modules land; never let a command go missing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "dictation/app.hpp"
#include "support/fake_core.hpp"

namespace fenlo::bridge {
namespace {

// Drives the dispatcher of a core built on fakes. It first asks which commands are unavailable and
// expects none, then sends a selection by name and compares their replies with what the fakes were
// set up to give. The call helper makes every command look synchronous by waiting on a future that
// the reply fills. The device list has to be set before the listing command runs, and the session
// text pushed before the clearing one.
TEST(CommandsOfThisBuild, ListsExactlyTheCommandsStillMissingTheirModule) {
  test::FakeCore fake;
  auto unnamed = std::make_shared<platform::fake::AudioDevice>("");
  unnamed->set_name_error("device vanished");
  // The unreadable device sits between two readable ones, so the expected list shows it is skipped
  // and does not end the listing.
  fake.audio_host->set_input_devices({std::make_shared<platform::fake::AudioDevice>("Desk microphone"), unnamed,
                                      std::make_shared<platform::fake::AudioDevice>("Headset")});
  // Kept as a reference so the test can seed the session history directly and look at it again
  // after the command.
  auto& dictation_context = fake.core.dictation()->context_records();
  auto& dispatcher = fake.core.dispatcher();

  EXPECT_EQ(dispatcher.unavailable(),
            (std::vector<std::string>{
            }));

  // The bound ones answer through their modules.
  // Asynchronous commands answer from the core's runtime: each call waits for its reply.
  auto call = [&](std::string name, desktop::json payload) {
    // The reply shares ownership of the promise, so the promise lives as long as the reply does,
    // even if it is answered on another thread.
    auto reply = std::make_shared<std::promise<Result<desktop::json>>>();
    auto answer = reply->get_future();
    desktop::InvokeRequest request{.command = name, .payload = std::move(payload), .window_label = "main",
                                   .reply = desktop::Reply(name, [reply](Result<desktop::json> r) { reply->set_value(r); })};
    EXPECT_TRUE(dispatcher.dispatch_command(request));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    return answer.get();
  };
  auto settings_json = call("get_user_settings", desktop::json::object());
  ASSERT_TRUE(settings_json);
  // A second read gives the same record, so reading the settings does not alter them.
  EXPECT_EQ(*settings_json, *call("get_user_settings", desktop::json::object()));
  EXPECT_EQ(settings_json->begin().key(), "auto_stop_enabled") << "keys keep the record's order";
  // A 32-bit 0.3 widened to double would print as 0.30000001192092896, so the exact text matters
  // here.
  EXPECT_EQ(settings_json->at("vad_sensitivity").dump(), "0.3") << "the compact form of the file and event";
  EXPECT_EQ(call("focus_main_window", desktop::json::object()).error(), "Main window not found");
  EXPECT_EQ(*call("take_crash_reports", desktop::json::object()), desktop::json::array());
  EXPECT_EQ(*call("check_microphone_permission", desktop::json::object()), "authorized");
  // A command with nothing to return answers with JSON null, which still counts as success.
  EXPECT_EQ(*call("open_microphone_settings", desktop::json::object()), nullptr);
  EXPECT_EQ(*call("request_microphone_access", desktop::json::object()), true);
  EXPECT_EQ(call("list_audio_devices", desktop::json::object())->dump(),
            R"([{"name":"Desk microphone"},{"name":"Headset"}])")
      << "a device whose name cannot be read is left out";
  // Without this entry the history would be empty anyway, and the last check would prove nothing
  // about the clearing.
  dictation_context.session_context.push_session_context("earlier words", "other");
  EXPECT_EQ(*call("clear_user_session_state", desktop::json::object()), nullptr);
  EXPECT_TRUE(dictation_context.session_context.session_history_texts().empty());
}

}  // namespace
}  // namespace fenlo::bridge
