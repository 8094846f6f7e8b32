// The tray in the `Core` the program builds: created at its start-up step, answering the two
// commands through the core's dispatcher, following the language setting and the dictation.
#include <gtest/gtest.h>

#include "support/fake_core.hpp"
#include "dictation/app.hpp"
#include "meeting/capture/module.hpp"
#include "meeting/recording/module.hpp"
#include "tray/module.hpp"

namespace fenlo::tray {
namespace {

using desktop::json;

// The cast is unchecked: M must be the class of the module registered under that name. A missing
// name throws, which fails the test at once, as there is no reference to hand back.
template <typename M>
M& module_named(test::FakeCore& fake, std::string_view name) {
  for (auto* module : fake.core.modules()) {
    if (module->name() == name) return *static_cast<M*>(module);
  }
  throw std::logic_error("no such module");
}
Module& tray_module(test::FakeCore& fake) { return module_named<Module>(fake, "tray"); }

TEST(TrayModule, CreatedAtStartAndServedByTheCoresDispatcher) {
  test::FakeCore fake;
  EXPECT_FALSE(fake.app->tray_config()) << "no tray before the start-up step";
  ASSERT_TRUE(fake.core.start());
  auto tray = fake.app->tray_config();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_EQ(tray->tooltip, "Fenlo");

  auto now = now_ms(fake.clock());
  // A null reply is the command's success. The start is 600'000 ms after the fake clock's time,
  // which gives 10 min, and the label is read only after the app's pending work has run.
  ASSERT_EQ(fake.call("set_tray_next_meeting", {{"id", "n1"}, {"title", "Planning"}, {"startMs", now + 600'000}}),
            json(nullptr));
  fake.app->run_pending();
  EXPECT_EQ(fake.app->tray_config()->menu.at(0).label, "Starts in 10 min");

  // Three elements where the array form needs five: the reader's own message comes back behind the
  // names of the argument and the command.
  auto bad = fake.call("set_tray_today_meetings", {{"meetings", json::array({json::array({"a", "T", now})})}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `meetings` for command `set_tray_today_meetings`: invalid length 3, expected "
                         "struct TodayMeetingInput with 5 elements");
}

TEST(TrayModule, MicrophoneChosenInTheTrayReachesTheMeetingCapture) {
  test::FakeCore fake;
  // The device is there before the start, and its menu item is mic- followed by its name. The item
  // mic-__default__ clears the choice, so the capture then holds no name at all.
  fake.audio_host->set_input_devices({std::make_shared<platform::fake::AudioDevice>("Headset")});
  ASSERT_TRUE(fake.core.start());
  auto& capture = module_named<meeting::capture::Module>(fake, "capture");
  fake.app->choose_tray_item("mic-Headset");
  EXPECT_EQ(capture.state().mic_name->get(), "Headset");
  fake.app->choose_tray_item("mic-__default__");
  EXPECT_EQ(capture.state().mic_name->get(), std::nullopt);
}

TEST(TrayModule, StartUpGoesOnWithoutATray) {
  test::FakeCore fake;
  // The tray cannot be created, yet start succeeds; the meeting record does not depend on the tray
  // existing.
  fake.app->fail_op("tray", "create", "no indicator service");
  ASSERT_TRUE(fake.core.start());
  EXPECT_FALSE(fake.app->tray_config());
  // The commands still keep what the interface hands over.
  ASSERT_TRUE(fake.call("set_tray_next_meeting", {{"id", "n1"}, {"title", "Planning"}, {"startMs", 5}}));
  EXPECT_EQ(tray_module(fake).tray().meetings().find_tray_meeting("n1"), (TrayMeetings::Slot{5, std::nullopt}));
}

TEST(TrayModule, FollowsTheLanguageSettingAndTheDictation) {
  test::FakeCore fake;
  ASSERT_TRUE(fake.core.start());
  ASSERT_TRUE(fake.call("update_settings", {{"settings", {{"language", "de"}}}}));
  fake.app->run_pending();
  EXPECT_EQ(fake.app->tray_config()->menu.at(0).label, "Heute keine Meetings");

  // The dictation shows its phase in the tray.
  ASSERT_NE(fake.core.dictation(), nullptr);
  auto& manager = fake.core.dictation()->records().manager;
  // The dictation state is set on the session's own sequence. The call waits for the lambda, so
  // the state is in place before the display is told to show it below.
  fake.core.dictation()->session().wait_on_sequence(
      [&manager] { manager.set_dictation_state(dictation::DictationState::Listening); });
  tray_module(fake).dictation_display().set_tray_state(app::TrayState::Recording);
  fake.app->run_pending();
  EXPECT_EQ(fake.app->tray_config()->tooltip, "Aufnahme läuft... 00:00");
}

TEST(TrayModule, MeetingItemFollowsTheRecordingOfTheProgramsOwnSlot) {
  test::FakeCore fake;
  ASSERT_TRUE(fake.core.start());
  auto& recording = module_named<meeting::recording::Module>(fake, "meeting/recording");
  // Runs the pending work before reading the menu, or a refresh just asked for might not show. The
  // fallback text makes a missing item fail the comparison with a readable value.
  auto toggle_label = [&] {
    fake.app->run_pending();
    const auto tray = fake.app->tray_config();
    for (const auto& item : tray->menu) {
      if (item.id == "toggle-meeting-recording") return item.label;
    }
    return std::string("(no meeting item)");
  };
  EXPECT_EQ(toggle_label(), "Record");
  // The test changes the slot directly, so it refreshes the tray itself; the label can only follow
  // if the tray reads the same slot that the recording module owns.
  ASSERT_TRUE(recording.slot().begin_recording_session({.title = "Call"}));
  tray_module(fake).tray().refresh_tray();
  EXPECT_EQ(toggle_label(), "Stop recording");
  ASSERT_TRUE(recording.slot().end_recording_session());
  tray_module(fake).tray().refresh_tray();
  EXPECT_EQ(toggle_label(), "Record");
}

}  // namespace
}  // namespace fenlo::tray
